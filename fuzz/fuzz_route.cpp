// fuzz_route - the dispatcher's routing and percent-decoding.
//
// The input is a prefix and a request target. Parse must not fail, a route
// with a name must have a non-empty one, and the oracle: that name,
// percent-encoded in full and put back behind the same prefix, must route
// to the same kind with the same name.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dispatcher/common/QORMsgRoute.h"
#include "fuzz/FuzzInput.h"

namespace {

void Check(bool condition, const char* what, const std::string& detail) {
    if (!condition) {
        std::fprintf(stderr, "fuzz_route: %s: %s\n", what, detail.c_str());
        std::abort();
    }
}

std::string EncodeAll(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::string prefix = QORMsgRoute::NormalizePrefix(in.Text(24));
    const std::string target = in.Rest();
    const QORMsgRoute route = QORMsgRoute::Parse(target, prefix);
    if (route.kind != QORMsgRoute::Kind::Poll && route.kind != QORMsgRoute::Kind::Peer) return 0;
    Check(!route.name.empty(), "a route with an empty name", target);
    const std::string again =
        prefix +
        (route.kind == QORMsgRoute::Kind::Poll ? "/msgdispatcher/" : "/msgreceiver/peer/") +
        EncodeAll(route.name);
    const QORMsgRoute second = QORMsgRoute::Parse(again, prefix);
    Check(second.kind == route.kind, "the encoded name routes elsewhere", again);
    Check(second.name == route.name, "the encoded name decodes to another", again);
    return 0;
}
