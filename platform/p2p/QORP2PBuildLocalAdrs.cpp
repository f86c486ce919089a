#include "platform/p2p/QORP2PBuildLocalAdrs.h"

#include <ifaddrs.h>
#include <net/if.h>

namespace {
// The caller's buffer: 20 bytes, enough for "255.255.255.255" and its NUL.
const socklen_t kBufferBytes = 20;
const char kLoopback[] = "127.0.0.1";
}  // namespace

long QORP2PBuildLocalAdrs(char* buffer) {
    if (buffer == nullptr) return E_FAIL;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (inet_ntop(AF_INET, &address->sin_addr, buffer, kBufferBytes) != nullptr) {
                freeifaddrs(list);
                return S_OK;
            }
        }
        freeifaddrs(list);
    }
    // No usable interface: the loopback address still names this host.
    std::memcpy(buffer, kLoopback, sizeof(kLoopback));
    return S_OK;
}
