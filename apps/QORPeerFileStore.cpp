/*
 * Stores received data as new files in one folder that is held open by descriptor. Open must
 * succeed before Save: it keeps the descriptor through which files are created and removed, and a
 * path that serves to build Save's answer. Save cuts the sender's name down with SafeName, looks
 * for a free name, writes and closes, and removes the file again when writing or closing fails.
 * FolderNameFor stands apart and turns a peer name into one path component.
 */
#include "apps/QORPeerFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::optional<std::string> QORPeerFileStore::SafeName(std::string_view senderName,
                                                      std::string* reason) {
    const std::size_t slash = senderName.rfind('/');
    const std::string_view base =
        slash == std::string_view::npos ? senderName : senderName.substr(slash + 1);
    if (base.empty()) {
        *reason = "the file name is empty";
        return std::nullopt;
    }
    if (base == "." || base == "..") {
        *reason = "the file name is \".\" or \"..\"";
        return std::nullopt;
    }
    // openat takes a C string, which ends at the first NUL, so the file would get a shorter name
    // than the one answered.
    if (base.find('\0') != std::string_view::npos) {
        *reason = "the file name holds a NUL byte";
        return std::nullopt;
    }
    return std::string(base);
}

std::string QORPeerFileStore::FolderNameFor(std::string_view peerName) {
    static const char kHex[] = "0123456789ABCDEF";
    if (peerName.empty()) return "%";
    if (peerName == ".") return "%2E";
    if (peerName == "..") return "%2E%2E";
    std::string name;
    for (const char c : peerName) {
        const unsigned char b = static_cast<unsigned char>(c);
        // '%' is not among the bytes kept, so it becomes %25 and different peers get different
        // names: "a/b" gives "a%2Fb", while a peer really called "a%2Fb" gives "a%252Fb".
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
            b == '-' || b == '.' || b == '_' || b >= 0x80) {
            name += c;
        } else {
            name += '%';
            name += kHex[b >> 4];
            name += kHex[b & 0x0F];
        }
    }
    return name;
}

QORPeerFileStore::~QORPeerFileStore() {
    if (folderFd_ >= 0) ::close(folderFd_);
}

bool QORPeerFileStore::Open(const std::string& folder, std::string* error, bool makeParent) {
    if (folder.empty()) {
        *error = "the folder name is empty";
        return false;
    }
    if (makeParent) {
        const std::size_t slash = folder.find_last_of('/');
        const std::string parent = slash == std::string::npos ? "" : folder.substr(0, slash);
        if (!parent.empty() && ::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot make folder " + parent + ": " + std::strerror(errno);
            return false;
        }
    }
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot make folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    // mkdir answers EEXIST for a plain file too; O_DIRECTORY makes the open fail then.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    // The former folder is let go once the new one is open, so a failed Open leaves the store as
    // it was.
    if (folderFd_ >= 0) ::close(folderFd_);
    folderFd_ = fd;
    // Absolute, so that the saved paths a peer prints stay true wherever
    // their reader runs.
    folder_ = folder;
    if (folder_[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) folder_ = std::string(cwd) + "/" + folder_;
    }
    return true;
}

std::optional<std::string> QORPeerFileStore::Save(std::string_view senderName, const char* data,
                                                  std::size_t length, std::string* error) {
    if (folderFd_ < 0) {
        *error = "no folder for received files";
        return std::nullopt;
    }
    auto base = SafeName(senderName, error);
    if (!base) return std::nullopt;

    std::string name = *base;
    int fd = -1;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        // For "a.txt" the tries are "a.txt", "a.txt.1" and so on up to "a.txt.999". An error other
        // than a taken name ends the search at once.
        if (attempt > 0) name = *base + "." + std::to_string(attempt);
        // O_EXCL with O_NOFOLLOW: never through a link planted in the folder,
        // never over a file that is there already.
        fd = ::openat(folderFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        *error = "cannot create " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::size_t written = 0;
    // write may take only part of the data, so the loop goes on from there. A length of 0 skips it
    // and leaves an empty file.
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + name + ": " + std::strerror(errno);
            ::close(fd);
            ::unlinkat(folderFd_, name.c_str(), 0);
            return std::nullopt;
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write as late as close, so success is answered only after
    // it.
    if (::close(fd) != 0) {
        *error = "cannot write " + name + ": " + std::strerror(errno);
        ::unlinkat(folderFd_, name.c_str(), 0);
        return std::nullopt;
    }
    std::string path = folder_;
    // path is not empty here: Open refuses an empty folder name, and Save stops early without an
    // open folder.
    if (path.back() != '/') path += '/';
    return path + name;
}
