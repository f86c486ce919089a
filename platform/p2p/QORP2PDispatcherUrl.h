// QORP2PDispatcherUrl.h - the dispatcher's address, as the local peer is
// configured with it: scheme://host[:port][/path]
//
//   scheme  "http" or "https" (any case)
//   host    a name or dotted IPv4 address, or an IPv6 address in brackets
//           ("[::1]", kept with its brackets so that it can go back into a
//           URL); required
//   port    1 .. 65535; 80 for http and 443 for https when absent
//   path    kept without its leading and trailing slashes: the endpoints
//           join "scheme://host:port/" + path, so "http://h:8080/p2p/"
//           gives path "p2p"
//
// Refused, each with its reason: any other scheme, no host, user
// information ('@'), a query ('?') or fragment ('#'), spaces and control
// characters, a port that is not a whole number in range, a host or path
// longer than kMaxTextBytes (they must fit the endpoints' 256-byte buffers
// with their NUL).
#pragma once

#include <string>

#include "platform/runtime/QORCompat.h"

struct QOR_PLATFORM_API QORP2PDispatcherUrl {
    static constexpr std::size_t kMaxTextBytes = 255;

    std::string scheme;  // "http" or "https"
    std::string host;
    int port = 0;
    std::string path;
    bool secure = false;  // https

    // Parse: false, with *error saying why, when `url` cannot be parsed;
    // *out is then unchanged.
    static bool Parse(const char* url, QORP2PDispatcherUrl* out, std::string* error);
};
