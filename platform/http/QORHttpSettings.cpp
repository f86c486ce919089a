// QORHttpSettings.cpp - process-wide HTTP client settings.
#include "platform/http/QORHttpSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace {

// Parses a whole decimal integer within [low, high]; "" when it did, else why.
std::string ParseInteger(const char* text, long long low, long long high, long long* out) {
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // The first test catches text without digits, the second anything left over: "10s" stops at
    // the "s" and is refused.
    if (end == text || *end != '\0') return std::string("not a number: ") + text;
    if (errno == ERANGE || v < low || v > high)
        return std::string("out of range (") + std::to_string(low) + ".." + std::to_string(high) +
               "): " + text;
    *out = v;
    return {};
}

// "" when `token` may go into a header field as it stands, else why.
std::string CheckToken(const std::string& token) {
    if (token.size() > QORHttpSettings::kMaxBearerTokenBytes)
        return "the token is longer than " + std::to_string(QORHttpSettings::kMaxBearerTokenBytes) +
               " bytes";
    for (char c : token) {
        // Bytes from 0x80 up are refused whether char is signed (negative, so below 0x21) or
        // unsigned (above 0x7e).
        if (c < 0x21 || c > 0x7e)
            return "the token holds a blank, a line end or another byte that is not visible ASCII";
    }
    return {};
}

struct EnvironmentSettings {
    QORHttpSettings settings;
    std::string error;
    std::string warning;
};

EnvironmentSettings ReadEnvironment() {
    EnvironmentSettings env;
    auto text = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        return (v && *v) ? v : nullptr;
    };
    auto note = [&](const char* name, const std::string& why) {
        if (!why.empty() && env.error.empty()) env.error = std::string(name) + ": " + why;
    };
    if (const char* v = text("QOR_HTTP_CA_FILE")) env.settings.caFile = v;
    if (const char* v = text("QOR_HTTP_CLIENT_CERT")) env.settings.clientCert = v;
    if (const char* v = text("QOR_HTTP_CLIENT_KEY")) env.settings.clientKey = v;
    if (const char* v = text("QOR_HTTP_AUTHORIZATION_FILE")) {
        note("QOR_HTTP_AUTHORIZATION_FILE",
             QORHttpSettings::ReadTokenFile(v, &env.settings.bearerToken));
        env.settings.bearerTokenFile = v;
        if (const std::string why = QORHttpSettings::TokenFileWarning(v); !why.empty())
            env.warning = "QOR_HTTP_AUTHORIZATION_FILE: " + why;
    }
    long long n = 0;
    if (const char* v = text("QOR_HTTP_CONNECT_TIMEOUT_MS")) {
        const std::string why = ParseInteger(v, 1, 2147483647, &n);
        note("QOR_HTTP_CONNECT_TIMEOUT_MS", why);
        if (why.empty()) env.settings.connectTimeoutMs = static_cast<long>(n);
    }
    if (const char* v = text("QOR_HTTP_TIMEOUT_MS")) {
        const std::string why = ParseInteger(v, 1, 2147483647, &n);
        note("QOR_HTTP_TIMEOUT_MS", why);
        if (why.empty()) env.settings.timeoutMs = static_cast<long>(n);
    }
    if (const char* v = text("QOR_HTTP_ATTEMPT_TIMEOUT_MS")) {
        const std::string why = ParseInteger(v, 1, 2147483647, &n);
        note("QOR_HTTP_ATTEMPT_TIMEOUT_MS", why);
        if (why.empty()) env.settings.attemptTimeoutMs = static_cast<long>(n);
    }
    if (const char* v = text("QOR_HTTP_MAX_ANSWER_BYTES")) {
        const std::string why = ParseInteger(v, 0, QORHttpSettings::kLargestMaxAnswerBytes, &n);
        note("QOR_HTTP_MAX_ANSWER_BYTES", why);
        if (why.empty()) env.settings.maxAnswerBytes = n;
    }
    return env;
}

// The environment is read once, on first use of any setting.
const EnvironmentSettings& Environment() {
    // A local static is initialised once even when threads race to it. Later changes to the
    // environment or the token file are not seen, and Reset() returns to this snapshot.
    static const EnvironmentSettings env = ReadEnvironment();
    return env;
}

// The settings in force and their error; `mu` guards both, so that they change together.
struct Current {
    std::mutex mu;
    QORHttpSettings settings;
    std::string error;
};

Current& InForce() {
    // The initialiser needs no lock, because other threads wait for it to finish before they can
    // see the pointer.
    static Current* current = [] {
        auto* c = new Current;  // never destroyed: clients may post during exit
        c->settings = Environment().settings;
        c->error = Environment().error;
        return c;
    }();
    return *current;
}

// What a token file held when it was last read, and when that was (its
// modification time and size then). Few paths are ever watched: one per
// process, in practice.
struct WatchedFile {
    std::filesystem::file_time_type modified{};
    std::uintmax_t size = 0;
    bool read = false;
    std::string token;
};
constexpr std::size_t kMaxWatchedFiles = 16;

std::mutex& WatchedMutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: clients may post during exit
    return *m;
}
std::map<std::string, WatchedFile>& Watched() {
    static auto* files = new std::map<std::string, WatchedFile>;
    return *files;
}

}  // namespace

std::string QORHttpSettings::BearerTokenNow() const {
    if (bearerTokenFile.empty()) return bearerToken;
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(bearerTokenFile, ec);
    const auto size = ec ? 0 : std::filesystem::file_size(bearerTokenFile, ec);
    std::lock_guard lock(WatchedMutex());
    auto& files = Watched();
    auto it = files.find(bearerTokenFile);
    if (it == files.end()) {
        if (files.size() >= kMaxWatchedFiles) files.erase(files.begin());
        it = files.emplace(bearerTokenFile, WatchedFile{}).first;
        it->second.token = bearerToken;  // what was read when the setting was made
    }
    WatchedFile& w = it->second;
    if (!ec && (!w.read || w.modified != modified || w.size != size)) {
        std::string token;
        // A file that cannot be read now (gone, or being written) is looked
        // at again on the next request; the last good token goes meanwhile.
        if (ReadTokenFile(bearerTokenFile, &token).empty()) {
            w.token = std::move(token);
            w.modified = modified;
            w.size = size;
            w.read = true;
        }
    }
    return w.token;
}

std::string QORHttpSettings::Check() const {
    if (connectTimeoutMs <= 0) return "connectTimeoutMs must be > 0";
    if (timeoutMs <= 0) return "timeoutMs must be > 0";
    if (attemptTimeoutMs <= 0) return "attemptTimeoutMs must be > 0";
    if (maxAnswerBytes < 0 || maxAnswerBytes > kLargestMaxAnswerBytes)
        return "maxAnswerBytes must be within 0.." + std::to_string(kLargestMaxAnswerBytes);
    if (std::string why = CheckToken(bearerToken); !why.empty()) return "bearerToken: " + why;
    return {};
}

std::string QORHttpSettings::ReadTokenFile(const std::string& path, std::string* token) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + path + ": " + std::strerror(errno);
    std::string text;
    char buffer[1024];
    // The last, short block makes read() fail yet still delivers bytes, hence the gcount() test. A
    // 1500-byte file gives 1024, then 476, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(in.gcount()));
        // Stops a huge file from being loaded whole. The 64 spare bytes leave room for blanks
        // around the token; the exact limit is applied by CheckToken after trimming.
        if (text.size() > kMaxBearerTokenBytes + 64)
            return path + ": the token is longer than " + std::to_string(kMaxBearerTokenBytes) +
                   " bytes";
    }
    if (in.bad()) return "cannot read " + path;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    // Trims the ends only; a blank inside the text stays and makes CheckToken refuse it.
    size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
    if (text.empty()) return path + ": no token in the file";
    // `*token` is written only after this last check, so a failure leaves the caller's value
    // untouched.
    if (std::string why = CheckToken(text); !why.empty()) return path + ": " + why;
    *token = std::move(text);
    return {};
}

std::string QORHttpSettings::TokenFileWarning(const std::string& path) {
#ifdef _WIN32
    // Windows keeps who may read a file in its ACL, not in mode bits.
    (void)path;
    return {};
#else
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return path + " can be read by others than its owner (mode " + mode +
           "): anyone who reads it can act as its peer; chmod 600 " + path;
#endif
}

// Returns a copy made under the lock, so a caller's settings stay consistent while another thread
// calls Set().
QORHttpSettings QORHttpSettings::Get() {
    Current& c = InForce();
    std::lock_guard lock(c.mu);
    return c.settings;
}

bool QORHttpSettings::Set(const QORHttpSettings& settings, std::string* error) {
    // Checked before the lock is taken, so refused settings never touch the ones in force.
    const std::string why = settings.Check();
    if (!why.empty()) {
        if (error) *error = why;
        return false;
    }
    Current& c = InForce();
    std::lock_guard lock(c.mu);
    c.settings = settings;
    // Valid settings replace whatever the environment got wrong, so its error no longer applies.
    c.error.clear();
    return true;
}

// Brings back the environment's error too, so after a bad variable this undoes the clearing done
// by Set().
void QORHttpSettings::Reset() {
    Current& c = InForce();
    std::lock_guard lock(c.mu);
    c.settings = Environment().settings;
    c.error = Environment().error;
}

std::string QORHttpSettings::Warning() { return Environment().warning; }

std::string QORHttpSettings::Error() {
    Current& c = InForce();
    std::lock_guard lock(c.mu);
    return c.error;
}
