/*
 * Turns store settings into endpoint values and back, without any network access: a host name is
 * kept as text, not looked up. Parse and ParseClusterSeeds first check the scheme prefix and cut
 * off what follows the address, then both leave HOST[:PORT] to the same helper, so single servers
 * and cluster seeds follow the same address rules. Each failure passes through a local lambda that
 * adds the expected form to the reason and yields nullopt, so a half-filled endpoint never reaches
 * the caller.
 */
#include "dispatcher/store/redis/QORRedisEndpoint.h"

#include <charconv>

namespace {

constexpr unsigned kMaxDb = 65535;  // Redis' own bound is its "databases" setting

// The whole text must be digits: from_chars stops at the first other character, so "6379x" fails
// because ptr is short of the end, and a sign or leading space fails at once. A value too large
// for unsigned is reported through ec, one merely above max by the last test. `out` changes only
// on success, so a default held there survives a refusal.
bool ParseNumber(const std::string& text, unsigned max, unsigned& out) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v > max)
        return false;
    out = v;
    return true;
}

// ParseHostPort reads HOST[:PORT] or [IPv6][:PORT] into e.host and e.port.
bool ParseHostPort(std::string rest, QORRedisEndpoint& e, std::string& why) {
    // Tested before the split, since "user@host" would otherwise pass as a host name.
    if (rest.find('@') != std::string::npos) {
        why = "credentials in the address are not supported";
        return false;
    }
    std::string portText;
    if (!rest.empty() && rest[0] == '[') {  // [IPv6]:PORT
        auto close = rest.find(']');
        if (close == std::string::npos) {
            why = "unclosed '['";
            return false;
        }
        // For "[::1]:6380" close is 4, so the host becomes "::1" without its brackets and ":6380"
        // is left for the port.
        e.host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                why = "expected ':' after ']'";
                return false;
            }
            portText = rest.substr(1);
        }
    } else {
        auto colon = rest.rfind(':');
        // Without a colon, rfind gives npos and substr takes the whole text as the host.
        e.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            portText = rest.substr(colon + 1);
            if (portText.empty()) {
                why = "bad port ''";
                return false;
            }
        }
    }
    if (e.host.empty()) {
        why = "missing host";
        return false;
    }
    // With no port text e.port keeps its default, 6379. Port 0 is in range for ParseNumber and so
    // needs its own test.
    if (!portText.empty()) {
        unsigned port = 0;
        if (!ParseNumber(portText, 65535, port) || port == 0) {
            why = "bad port '" + portText + "'";
            return false;
        }
        e.port = static_cast<std::uint16_t>(port);
    }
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
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (text.rfind(kUnix, 0) == 0) {
        e.unixSocket = true;
        std::string rest = text.substr(kUnix.size());
        // The first '?' ends the path: "/run/r.sock?db=3" gives the path "/run/r.sock" and
        // database 3. A socket path that contains '?' itself can therefore not be named.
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
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        const std::string db = rest.substr(slash + 1);
        rest.resize(slash);
        if (!db.empty() && !ParseNumber(db, kMaxDb, e.db)) return fail("bad database '" + db + "'");
    }
    if (std::string reason; !ParseHostPort(rest, e, reason)) return fail(reason);
    return e;
}

std::optional<std::vector<QORRedisEndpoint>> QORRedisEndpoint::ParseClusterSeeds(
    const std::string& text, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<std::vector<QORRedisEndpoint>> {
        if (why) *why = reason + " (expected redis-cluster://HOST:PORT[,HOST:PORT...])";
        return std::nullopt;
    };
    const std::string kCluster = "redis-cluster://";
    if (text.size() > kMaxClusterSettingLength)
        return fail("longer than " + std::to_string(kMaxClusterSettingLength) + " characters");
    if (text.rfind(kCluster, 0) != 0) return fail("unknown store '" + text + "'");
    const std::string list = text.substr(kCluster.size());
    if (list.empty()) return fail("no seed node");
    if (list.find_first_of("/?# \t") != std::string::npos)
        return fail("a cluster has no database, path or query");
    std::vector<QORRedisEndpoint> seeds;
    std::size_t from = 0;
    while (true) {
        const auto comma = list.find(',', from);
        // For the last item comma is npos, and substr clamps the huge count to the end of the
        // list. After a trailing comma `from` equals list.size(), which substr still allows; the
        // item is then empty and refused.
        const std::string item = list.substr(from, comma - from);
        if (item.empty()) return fail("empty seed in the list");
        if (seeds.size() == kMaxClusterSeeds)
            return fail("more than " + std::to_string(kMaxClusterSeeds) + " seeds");
        QORRedisEndpoint e;
        if (std::string reason; !ParseHostPort(item, e, reason))
            return fail("seed '" + item + "': " + reason);
        // Compared after parsing, so "h" and "h:6379" count as the same seed. Hosts are compared
        // as text: a name and its IP address pass as two.
        for (const auto& s : seeds) {
            if (s.host == e.host && s.port == e.port)
                return fail("seed '" + item + "' named twice");
        }
        seeds.push_back(std::move(e));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return seeds;
}

std::string QORRedisEndpoint::Text() const {
    if (unixSocket) return "unix://" + path + (db ? "?db=" + std::to_string(db) : "");
    // Only an IPv6 literal has a colon in its host; the brackets keep that colon apart from the
    // port's when the text is parsed again.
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
