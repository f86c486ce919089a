/*
 * Turns the text form of a Redis address, TCP or Unix socket, into a QORRedisEndpoint and back.
 * Parse cuts the text from its ends inward and stops at the first part that does not fit, giving
 * the reason through `why`. Text writes a form that Parse accepts, leaving out database 0.
 */
#include "dispatcher/store/redis/QORRedisEndpoint.h"

#include <charconv>

namespace {

constexpr unsigned kMaxDb = 65535;  // Redis' own bound is its "databases" setting

// Takes plain decimal digits only: from_chars accepts no sign or leading space for an unsigned,
// reports overflow through `ec`, and the `ptr` test rejects trailing text such as "12x". `out` is
// left alone on failure.
bool ParseNumber(const std::string& text, unsigned max, unsigned& out) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > max)
        return false;
    out = v;
    return true;
}

}  // namespace

std::optional<QORRedisEndpoint> QORRedisEndpoint::Parse(const std::string& text, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<QORRedisEndpoint> {
        if (why) *why = reason + " (expected redis://HOST:PORT[/DB] or unix:///PATH[?db=DB])";
        return std::nullopt;
    };
    QORRedisEndpoint e;
    const std::string kRedis = "redis://", kUnix = "unix://";
    if (text.rfind(kUnix, 0) == 0) {
        e.unixSocket = true;
        std::string rest = text.substr(kUnix.size());
        if (auto q = rest.find('?'); q != std::string::npos) {
            const std::string query = rest.substr(q + 1);
            rest.resize(q);
            if (query.rfind("db=", 0) != 0 || !ParseNumber(query.substr(3), kMaxDb, e.db))
                return fail("bad query '" + query + "'");
        }
        if (rest.empty() || rest[0] != '/') return fail("the socket path must be absolute");
        e.path = rest;
        return e;
    }
    if (text.rfind(kRedis, 0) != 0) return fail("unknown store '" + text + "'");
    std::string rest = text.substr(kRedis.size());
    // The database is cut off first, so the host and port steps below never see it: "[::1]:6380/2"
    // leaves "[::1]:6380" and db 2. A bare trailing slash keeps the default database.
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        const std::string db = rest.substr(slash + 1);
        rest.resize(slash);
        if (!db.empty() && !ParseNumber(db, kMaxDb, e.db)) return fail("bad database '" + db + "'");
    }
    if (rest.find('@') != std::string::npos)
        return fail("credentials in the address are not supported");
    std::string portText;
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    if (!rest.empty() && rest[0] == '[') {  // [IPv6]:PORT
        auto close = rest.find(']');
        if (close == std::string::npos) return fail("unclosed '['");
        e.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return fail("expected ':' after ']'");
            portText = rest.substr(1);
        }
    } else {
        auto colon = rest.rfind(':');
        e.host = rest.substr(0, colon);
        if (colon != std::string::npos) portText = rest.substr(colon + 1);
    }
    if (e.host.empty()) return fail("missing host");
    // With no port given, e.port keeps its default; an explicit 0 is refused.
    if (!portText.empty()) {
        unsigned port = 0;
        if (!ParseNumber(portText, 65535, port) || port == 0)
            return fail("bad port '" + portText + "'");
        e.port = static_cast<std::uint16_t>(port);
    }
    return e;
}

std::string QORRedisEndpoint::Text() const {
    if (unixSocket) return "unix://" + path + (db ? "?db=" + std::to_string(db) : "");
    // Only an IPv6 host holds a colon, and Parse needs the brackets back to split off the port.
    const bool v6 = host.find(':') != std::string::npos;
    std::string text = "redis://";
    if (v6) {
        text += '[';
        text += host;
        text += ']';
    } else {
        text += host;
    }
    text += ':';
    text += std::to_string(port);
    if (db) {
        text += '/';
        text += std::to_string(db);
    }
    return text;
}
