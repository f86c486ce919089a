// fuzz_dispatcher_url - the core's dispatcher URL parser.
//
// What Parse accepts must keep its promises (host and path within
// kMaxTextBytes, a port in range, no '@', '?', '#', blanks or control
// characters) and parse again, written back as scheme://host:port/path, to
// the same parts; what it refuses has a reason and leaves *out alone.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/p2p/QORP2PDispatcherUrl.h"

namespace {

void Check(bool condition, const char* what, const std::string& url) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_dispatcher_url: %s: [%s]\n", what, url.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser takes a C string: the input up to its first NUL.
    const std::string url(reinterpret_cast<const char*>(data),
                          strnlen(reinterpret_cast<const char*>(data), size));
    QORP2PDispatcherUrl parsed;
    parsed.port = -1;
    std::string error;
    if (!QORP2PDispatcherUrl::Parse(url.c_str(), &parsed, &error)) {
        Check(!error.empty(), "refused without a reason", url);
        Check(parsed.port == -1 && parsed.host.empty(), "a refused URL changed the result", url);
        return 0;
    }
    Check(!parsed.host.empty(), "accepted without a host", url);
    Check(parsed.host.size() <= QORP2PDispatcherUrl::kMaxTextBytes &&
              parsed.path.size() <= QORP2PDispatcherUrl::kMaxTextBytes,
          "a text too long for the endpoints' buffers", url);
    Check(parsed.port >= 1 && parsed.port <= 65535, "a port out of range", url);
    Check(parsed.secure == (parsed.scheme == "https"), "secure disagrees with the scheme", url);
    // '@' means user information in the host part only; in the path it is
    // an ordinary character.
    for (const std::string* text : {&parsed.host, &parsed.path})
        for (unsigned char c : *text)
            Check(c > 0x20 && c != 0x7F && c != '?' && c != '#', "a refused character accepted",
                  url);
    Check(parsed.host.find('@') == std::string::npos, "user information accepted", url);
    const std::string again = parsed.scheme + "://" + parsed.host + ":" +
                              std::to_string(parsed.port) +
                              (parsed.path.empty() ? "" : "/" + parsed.path);
    QORP2PDispatcherUrl second;
    Check(QORP2PDispatcherUrl::Parse(again.c_str(), &second, &error), "written back, it is refused",
          again);
    Check(second.scheme == parsed.scheme && second.host == parsed.host &&
              second.port == parsed.port && second.path == parsed.path,
          "written back, it parses to other parts", again);
    return 0;
}
