#include "dispatcher/common/QORMsgRoute.h"

namespace {

std::string CollapseSlashes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XY escapes; '+' stays '+' (it is a path, not a form). Fills
// `reason` and returns false for a broken escape or a NUL byte, which no
// name may hold.
bool PercentDecode(std::string_view in, std::string& out, std::string& reason) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            const int hi = i + 2 < in.size() ? HexValue(in[i + 1]) : -1;
            const int lo = i + 2 < in.size() ? HexValue(in[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                reason = "invalid percent escape in peer name";
                return false;
            }
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') {
            reason = "peer name holds a NUL byte";
            return false;
        }
        out.push_back(c);
    }
    return true;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool StartsWithNoCase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != p[i]) return false;
    }
    return true;
}

// The path of an absolute-form target ("http://host:port/path", as sent
// to proxies and allowed to any server); other targets as they are. The
// authority is not checked: the dispatcher answers for any host name.
std::string_view PathOf(std::string_view target) {
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (!StartsWithNoCase(target, scheme)) continue;
        const std::string_view rest = target.substr(scheme.size());
        const auto slash = rest.find('/');
        return slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    return target;
}

QORMsgRoute Named(QORMsgRoute::Kind kind, std::string_view rawName) {
    QORMsgRoute route;
    route.label = QORMsgRoute::MetricLabel(kind);
    if (rawName.empty()) {
        route.kind = QORMsgRoute::Kind::BadName;
        route.reason = "missing peer name";
        return route;
    }
    if (!PercentDecode(rawName, route.name, route.reason)) {
        route.kind = QORMsgRoute::Kind::BadName;
        route.name.clear();
        return route;
    }
    route.kind = kind;
    return route;
}

// The query keys under which a client might put a token in a URL.
constexpr std::string_view kTokenKeys[] = {"token", "access_token"};

bool EqualsNoCase(std::string_view s, std::string_view lower) {
    return s.size() == lower.size() && StartsWithNoCase(s, lower);
}

// NamesAToken says whether a key of `query`, percent-decoded, is one of
// kTokenKeys in any case.
bool NamesAToken(std::string_view query) {
    std::size_t start = 0;
    while (start < query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view pair = query.substr(start, amp - start);
        start = amp + 1;
        std::string key, ignored;
        if (!PercentDecode(pair.substr(0, pair.find('=')), key, ignored)) continue;
        for (std::string_view tokenKey : kTokenKeys)
            if (EqualsNoCase(key, tokenKey)) return true;
    }
    return false;
}

QORMsgRoute Simple(QORMsgRoute::Kind kind) {
    QORMsgRoute route;
    route.kind = kind;
    route.label = QORMsgRoute::MetricLabel(kind);
    return route;
}

}  // namespace

std::string QORMsgRoute::NormalizePrefix(std::string_view prefix) {
    std::string p = CollapseSlashes(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
    return p;
}

QORMsgRoute QORMsgRoute::Parse(std::string_view target, const std::string& prefix) {
    QORMsgRoute route;
    std::string_view query;
    bool hasQuery = false;
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
        query = target.substr(mark + 1);
        target = target.substr(0, mark);
        hasQuery = true;
    }
    // Most targets have no run of slashes, and are read where they are.
    std::string collapsed;
    std::string_view path = PathOf(target);
    if (path.find("//") != std::string_view::npos) {
        collapsed = CollapseSlashes(path);
        path = collapsed;
    }
    if (hasQuery) {
        // The peers never send a query; ignoring one would hide a wrong URL.
        // The admin list alone reads one (its paging and filter).
        if (path != prefix + "/admin/mailboxes") {
            route.reason = "query strings are not accepted";
            return route;
        }
        route = Simple(Kind::AdminMailboxes);
        if (NamesAToken(query)) {
            // Refused before any credential is looked at, so that a client
            // learns at once, with or without a header, that a token in a
            // URL counts for nothing: proxies and browsers keep URLs.
            route.kind = Kind::BadName;
            route.reason =
                "a token goes in the Authorization header (Bearer), never in the URL, which "
                "proxies, logs and browser histories keep";
            return route;
        }
        route.query = std::string(query);
        return route;
    }
    if (path == "/healthz") return Simple(Kind::Healthz);
    if (path == "/metrics") return Simple(Kind::Metrics);

    if (!StartsWith(path, prefix) || !StartsWith(path.substr(prefix.size()), "/")) {
        route.reason = "no such path";
        return route;
    }
    const std::string_view rest = path.substr(prefix.size());

    if (rest == "/healthz") return Simple(Kind::Healthz);
    if (rest == "/metrics") return Simple(Kind::Metrics);
    if (rest == "/msgdispatcher") return Simple(Kind::Probe);
    if (StartsWith(rest, "/msgdispatcher/"))
        return Named(Kind::Poll, rest.substr(std::string_view("/msgdispatcher/").size()));
    if (rest == "/msgreceiver/group") return Simple(Kind::Group);
    if (rest == "/msgreceiver/peer") return Named(Kind::Peer, {});
    if (StartsWith(rest, "/msgreceiver/peer/"))
        return Named(Kind::Peer, rest.substr(std::string_view("/msgreceiver/peer/").size()));
    if (rest == "/admin/mailboxes") return Simple(Kind::AdminMailboxes);
    if (StartsWith(rest, "/admin/mailboxes/"))
        return Named(Kind::AdminMailbox, rest.substr(std::string_view("/admin/mailboxes/").size()));
    if (rest == "/admin/server") return Simple(Kind::AdminServer);
    if (rest == "/status") return Simple(Kind::Status);

    route.reason = "no such path";
    return route;
}

const char* QORMsgRoute::MetricLabel(Kind kind) {
    switch (kind) {
        case Kind::Probe:
            return "probe";
        case Kind::Poll:
            return "poll";
        case Kind::Group:
            return "group";
        case Kind::Peer:
            return "peer";
        case Kind::Healthz:
            return "healthz";
        case Kind::Metrics:
            return "metrics";
        case Kind::AdminMailboxes:
        case Kind::AdminMailbox:
        case Kind::AdminServer:
            return "admin";
        case Kind::Status:
            return "status";
        case Kind::BadName:
            return "other";
        case Kind::NotFound:
            return "other";
    }
    return "other";
}
