/*
 * Loads secrets from disk and hands them out only after the file and its contents pass every
 * check. Read and ReadSecret both go through ReadPrivateFile, which checks permissions and size
 * before reading; Read then passes the text to Parse, while ReadSecret expects a single word. The
 * first problem ends the work with a message in *error and no partial result.
 */
#include "dispatcher/auth/QORMsgKeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Accepts a null error for callers that want no message. Returning false lets a check fail and
// report in one expression.
bool Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

std::string Octal(mode_t mode) {
    // Four octal digits and the terminator fit, as the mask limits the value to 7777.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Reads the whole file after checking, on the opened descriptor, that it is
// a regular file only its owner may read or write.
bool ReadPrivateFile(const std::string& path, const std::string& what, std::string& text,
                     std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Fail(error, "cannot open the " + what + " " + path + ": " + std::strerror(errno));
    struct stat info {};
    // Asking the descriptor rather than the path means the file checked is the one read, even if
    // the path is replaced meanwhile.
    bool ok = ::fstat(fd, &info) == 0;
    if (!ok) {
        Fail(error, "cannot read the " + what + " " + path + ": " + std::strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
        ok = Fail(error, "the " + what + " " + path + " is not a regular file");
    } else if (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        ok = Fail(error, "the " + what + " " + path + " may be read or changed by others (mode " +
                             Octal(info.st_mode) + "); allow its owner only: chmod 600 " + path);
    } else if (static_cast<std::size_t>(info.st_size) > QORMsgKeyFile::kMaxFileBytes) {
        ok = Fail(error, "the " + what + " " + path + " is larger than " +
                             std::to_string(QORMsgKeyFile::kMaxFileBytes) + " bytes");
    }
    if (ok) {
        text.clear();
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A signal may interrupt the read before any data arrives; that is no error, so it is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = Fail(error,
                          "cannot read the " + what + " " + path + ": " + std::strerror(errno));
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            // The file can grow after fstat, so the limit is checked again on what was really
            // read. At most one buffer goes beyond it.
            if (text.size() > QORMsgKeyFile::kMaxFileBytes) {
                ok = Fail(error, "the " + what + " " + path + " is larger than " +
                                     std::to_string(QORMsgKeyFile::kMaxFileBytes) + " bytes");
                break;
            }
        }
    }
    ::close(fd);
    // After a failure text may hold part of the file; callers must not use it unless this is true.
    return ok;
}

// Counting '\r' as blank lets files with CRLF line ends work.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool IsVisibleAscii(std::string_view s) {
    for (char c : s) {
        // Bytes above 0x7f fail whether char is signed or not: they are either negative or greater
        // than 0x7e.
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<QORMsgToken::Key>> QORMsgKeyFile::Parse(const std::string& text,
                                                                  const std::string& path,
                                                                  std::string* error) {
    std::vector<QORMsgToken::Key> keys;
    // Runs parallel to keys, giving the line each came from for the duplicate message.
    std::vector<std::size_t> lineOf;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at the end of the text; start then passes the size
        // and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string_view line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') continue;
        const std::string where = path + " line " + std::to_string(lineNumber) + ": ";
        // Blanks at the ends are trimmed by now, so this catches blanks inside the line, such as a
        // comment written after a key.
        if (!IsVisibleAscii(line)) {
            Fail(error, where + "a key is one word of visible ASCII characters (no blanks)");
            return std::nullopt;
        }
        if (line.size() < QORMsgToken::kMinKeyBytes) {
            Fail(error, where + "a key needs at least " +
                            std::to_string(QORMsgToken::kMinKeyBytes) +
                            " characters, this one has " + std::to_string(line.size()) +
                            " (qor-msgdispatcher new-key makes one)");
            return std::nullopt;
        }
        QORMsgToken::Key key = QORMsgToken::MakeKey(std::string(line));
        // Ids must be unique because a token names its key by id alone, and Verify could not tell
        // two such keys apart.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].id == key.id) {
                Fail(error, where + "the same key as line " + std::to_string(lineOf[i]));
                return std::nullopt;
            }
        }
        // Tested before adding, so the 64th key is accepted and the 65th fails.
        if (keys.size() == kMaxKeys) {
            Fail(error, where + "more than " + std::to_string(kMaxKeys) + " keys");
            return std::nullopt;
        }
        keys.push_back(std::move(key));
        lineOf.push_back(lineNumber);
    }
    // An empty list must not get out as success: QORMsgAuthorizer takes no keys to mean that
    // tokens are off.
    if (keys.empty()) {
        Fail(error, path + ": no key in the file (qor-msgdispatcher new-key makes one)");
        return std::nullopt;
    }
    return keys;
}

std::optional<std::vector<QORMsgToken::Key>> QORMsgKeyFile::Read(const std::string& path,
                                                                 std::string* error) {
    std::string text;
    if (!ReadPrivateFile(path, "key file", text, error)) return std::nullopt;
    return Parse(text, path, error);
}

std::optional<std::string> QORMsgKeyFile::ReadSecret(const std::string& path,
                                                     const std::string& what, std::string* error) {
    std::string text;
    if (!ReadPrivateFile(path, what, text, error)) return std::nullopt;
    const std::string_view secret = Trim(text);
    // Trim works on the whole file, so a second word or line leaves a blank or newline inside and
    // fails the visibility check.
    if (secret.size() < QORMsgToken::kMinKeyBytes / 2 || !IsVisibleAscii(secret)) {
        Fail(error, "the " + what + " " + path + " must hold one word of at least " +
                        std::to_string(QORMsgToken::kMinKeyBytes / 2) +
                        " visible ASCII characters");
        return std::nullopt;
    }
    // Copied because the view points into text, which ends with this function.
    return std::string(secret);
}
