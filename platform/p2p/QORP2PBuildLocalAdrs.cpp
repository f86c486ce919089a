#include "platform/p2p/QORP2PBuildLocalAdrs.h"

#include "platform/runtime/QORSystem.h"

namespace {
// The caller's buffer: 20 bytes, enough for "255.255.255.255" and its NUL.
const size_t kBufferBytes = 20;
const char kLoopback[] = "127.0.0.1";
}  // namespace

long QORP2PBuildLocalAdrs(char* buffer) {
    if (buffer == nullptr) return E_FAIL;
    if (QORSystem::FirstLocalIPv4(buffer, kBufferBytes)) return S_OK;
    // No usable interface: the loopback address still names this host.
    std::memcpy(buffer, kLoopback, sizeof(kLoopback));
    return S_OK;
}
