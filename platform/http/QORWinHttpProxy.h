// QORWinHttpProxy.h - which proxy a request goes through when the client
// was not given one: the standard variables, read as curl reads them
// (http_proxy only in lower case; https_proxy, all_proxy in either), and
// no_proxy ("*", or host names and their domains), which wins.
#pragma once

#include <string>

struct QORWinHttpProxy {
    // Bypassed is true when no_proxy (else NO_PROXY) names `host`: "*", the
    // host itself, or a domain it is in (a leading '.' is optional).
    static bool Bypassed(const std::string& host);
    // FromEnvironment answers the proxy URL for an https:// (`secure`) or an
    // http:// request, or "" for none.
    static std::string FromEnvironment(bool secure);
    // Server answers `proxy` as WinHTTP names a proxy, "host:port": the
    // scheme and a trailing '/' go.
    static std::string Server(std::string proxy);
};
