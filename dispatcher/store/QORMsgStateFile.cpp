/*
 * Turns the saved mailboxes into one checksummed byte string and back, and moves that string to
 * and from disk. Write encodes everything in memory, fills a temporary file beside the target and
 * renames it into place, so a failure before the rename leaves the old file as it was. Read loads
 * the whole file and hands it to Decode, which checks the size, magic and checksum before it
 * parses a field. Encode and Decode must agree on field order and widths, as the format carries no
 * field tags.
 */
#include "dispatcher/store/QORMsgStateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

constexpr char kMagic[8] = {'Q', 'O', 'R', 'M', 'S', 'G', 'D', '1'};
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kVersionWithoutIds = 1;

// Each byte is XORed in and then multiplied, modulo 2^64, so the order of bytes matters too. It
// detects accidental damage; it is no cryptographic hash.
std::uint64_t Fnv1a(const char* data, std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Low byte first whatever the host's byte order: 258 in 4 bytes becomes 02 01 00 00. Bits above
// the given width are dropped silently.
void PutU(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads from a byte string, refusing to go past its end.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // On failure neither `v` nor the position changes. `bytes` must be at most 8, or the shift
    // would exceed the width of `v`.
    bool U(std::uint64_t& v, int bytes) {
        if (Left() < static_cast<std::size_t>(bytes)) return false;
        v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i]))
                 << (8 * i);
        pos_ += bytes;
        return true;
    }
    bool Bytes(std::string& out, std::uint64_t n) {
        // `n` comes from the file, so it is compared with what is left; a sum such as pos_ + n
        // could wrap round and pass.
        if (Left() < n) return false;
        out.assign(bytes_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    std::size_t Left() const { return bytes_.size() - pos_; }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// Reads errno, so callers use it before close or unlink, either of which may overwrite the value.
std::string Errno(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::string QORMsgStateFile::Encode(const std::vector<QORMsgStore::Saved>& boxes) {
    std::string out(kMagic, sizeof kMagic);
    PutU(out, kVersion, 4);
    PutU(out, boxes.size(), 8);
    for (const auto& box : boxes) {
        PutU(out, box.name.size(), 4);
        out += box.name;
        PutU(out, box.member ? 1 : 0, 1);
        PutU(out, box.nextId, 8);
        PutU(out, box.firstId, 8);
        PutU(out, box.messages.size(), 8);
        for (const std::string& m : box.messages) {
            PutU(out, m.size(), 8);
            out += m;
        }
    }
    // The hash is computed before PutU appends to `out`, so it covers all the bytes ahead of it
    // and not itself.
    PutU(out, Fnv1a(out.data(), out.size()), 8);
    return out;
}

bool QORMsgStateFile::Decode(const std::string& bytes, std::vector<QORMsgStore::Saved>& boxes,
                             std::string* error) {
    // Clears `boxes`, so a caller never sees the mailboxes parsed before the error.
    auto fail = [&](const char* why) {
        if (error) *error = why;
        boxes.clear();
        return false;
    };
    boxes.clear();
    // The smallest file is 28 bytes: magic 8, version 4, count 8, checksum 8. This keeps the
    // subtraction below from wrapping and lets the reads of checksum, version and count go
    // unchecked.
    if (bytes.size() < sizeof kMagic + 4 + 8 + 8 ||
        std::memcmp(bytes.data(), kMagic, sizeof kMagic))
        return fail("not a dispatcher state file (bad magic)");
    const std::size_t bodySize = bytes.size() - 8;
    Reader sum(std::string_view(bytes).substr(bodySize));
    std::uint64_t stored = 0;
    sum.U(stored, 8);
    if (stored != Fnv1a(bytes.data(), bodySize)) return fail("checksum mismatch (file damaged)");

    // This reader ends where the checksum begins, so no length in the body can reach into it.
    Reader in(std::string_view(bytes).substr(sizeof kMagic, bodySize - sizeof kMagic));
    std::uint64_t version = 0, count = 0;
    in.U(version, 4);
    if (version != kVersion && version != kVersionWithoutIds)
        return fail("unsupported state file version");
    // Without ids, nextId and firstId keep their default 0, which stands for not known.
    const bool hasIds = version >= kVersion;
    in.U(count, 8);
    // Each mailbox takes at least 13 bytes (29 with ids): a bound on the
    // count before reserving.
    if (count > in.Left() / (hasIds ? 29 : 13)) return fail("mailbox count larger than the file");
    boxes.reserve(count);
    for (std::uint64_t b = 0; b < count; ++b) {
        QORMsgStore::Saved box;
        std::uint64_t nameLen = 0, member = 0, messages = 0;
        if (!in.U(nameLen, 4) || !in.Bytes(box.name, nameLen))
            return fail("truncated mailbox name");
        if (!in.U(member, 1) || member > 1) return fail("bad member flag");
        box.member = member == 1;
        if (hasIds && (!in.U(box.nextId, 8) || !in.U(box.firstId, 8)))
            return fail("truncated message ids");
        // Each message needs at least its 8-byte length, so 20 bytes left allow a count of 2 at
        // most. Dividing avoids the overflow that multiplying the count by 8 could cause.
        if (!in.U(messages, 8) || messages > in.Left() / 8)
            return fail("message count larger than the file");
        box.messages.reserve(messages);
        for (std::uint64_t m = 0; m < messages; ++m) {
            std::uint64_t len = 0;
            std::string msg;
            if (!in.U(len, 8) || !in.Bytes(msg, len)) return fail("truncated message");
            box.messages.push_back(std::move(msg));
        }
        boxes.push_back(std::move(box));
    }
    // The mailboxes must fill the body exactly; leftovers mean that the count and the content
    // disagree.
    if (in.Left() != 0) return fail("trailing bytes after the last mailbox");
    return true;
}

bool QORMsgStateFile::CheckWritable(const std::string& path, std::string* error) {
    struct stat info;
    // A path that does not exist passes, because stat fails and the first save creates it. Another
    // kind of file, such as a device, is refused, since the rename in Write would try to replace
    // it.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (error) *error = "the state file " + path + " is not a regular file";
        return false;
    }
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = Errno("the state file cannot be saved: cannot create", tmp);
        return false;
    }
    ::close(fd);
    ::unlink(tmp.c_str());
    return true;
}

bool QORMsgStateFile::Write(const std::string& path, const std::vector<QORMsgStore::Saved>& boxes,
                            std::string* error) {
    const std::string bytes = Encode(boxes);
    const std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = Errno("cannot create", tmp);
        return false;
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from `done`; a call interrupted
    // by a signal is repeated.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = Errno("cannot write", tmp);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so a crash leaves the old file or the new
    // one, never a half-written one under the real name.
    if (::fsync(fd) != 0) {
        if (error) *error = Errno("cannot flush", tmp);
        ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    }
    ::close(fd);
    // Both names are in one directory, hence normally on one file system, where rename replaces
    // the target atomically.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = Errno("cannot rename onto", path);
        ::unlink(tmp.c_str());
        return false;
    }
    const std::size_t slash = path.find_last_of('/');
    // The slash is kept so that "/state" gives "/" and not an empty name; a bare "state" gives
    // ".".
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);  // best effort: makes the rename itself durable
        ::close(dfd);
    }
    return true;
}

bool QORMsgStateFile::Read(const std::string& path, std::vector<QORMsgStore::Saved>& boxes,
                           bool* found, std::string* error) {
    boxes.clear();
    if (found) *found = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as a first start; other errors, such as denied permission,
        // fail, so that saved messages are not taken for absent.
        if (errno == ENOENT) return true;
        if (error) *error = Errno("cannot open", path);
        return false;
    }
    // Set before reading, so a damaged file returns false with `*found` true.
    if (found) *found = true;
    std::string content;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = Errno("cannot read", path);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string why;
    if (!Decode(content, boxes, &why)) {
        if (error) *error = "state file " + path + ": " + why;
        return false;
    }
    return true;
}
