// QORMsgRoute.h - which of the dispatcher's routes a request target names.
//
// Runs of '/' in the target's path are collapsed before anything else (the
// peers join their base URL and paths as they are, so "//msgdispatcher"
// arrives when their dispatcher path is empty); this happens before the
// peer name is percent-decoded, so an encoded "%2F" in a name survives.
// A target in absolute form ("http://host/P/msgdispatcher") is routed by
// its path, like the origin form. Only the admin list takes a query
// (paging, a name prefix); any other target with one is not found. A
// query key `token` or `access_token` (in any case, percent-decoded) on the
// admin list is a bad request, whatever credential came with it.
#pragma once

#include <string>
#include <string_view>

struct QORMsgRoute {
    enum class Kind {
        Probe,           // P/msgdispatcher
        Poll,            // P/msgdispatcher/NAME
        Group,           // P/msgreceiver/group
        Peer,            // P/msgreceiver/peer/NAME
        Healthz,         // /healthz (also P/healthz)
        Metrics,         // /metrics (also P/metrics)
        AdminMailboxes,  // P/admin/mailboxes[?QUERY]
        AdminMailbox,    // P/admin/mailboxes/NAME
        AdminServer,     // P/admin/server
        Status,          // P/status: the status page
        BadName,         // a missing or malformed name; a token in the admin list's query: 400
        NotFound,        // anything else: 404
    };

    Kind kind = Kind::NotFound;
    std::string name;             // decoded peer name (Poll, Peer, AdminMailbox)
    std::string query;            // the raw text after '?' (AdminMailboxes only)
    std::string reason;           // why, for BadName and NotFound
    const char* label = "other";  // the route in the request counters (BadName: the route meant)

    // NormalizePrefix turns a configured prefix ("", "/", "a/b/", "/a//b")
    // into the form Parse matches ("", "/a/b").
    static std::string NormalizePrefix(std::string_view prefix);

    // Parse maps a raw request target onto a route; `prefix` is normalized.
    static QORMsgRoute Parse(std::string_view target, const std::string& prefix);

    // MetricLabel is the route's name in the request counters.
    static const char* MetricLabel(Kind kind);
};
