/*
 * Works out the default cap on queued bytes from physical memory: 2 GiB of it gives 512 MiB.
 */
#include "dispatcher/common/QORMsgDispatcherSettings.h"

#include <unistd.h>

#include <algorithm>

std::uint64_t QORMsgDispatcherSettings::DefaultMaxQueuedBytes() {
    constexpr std::uint64_t kCeiling = 1ull << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for an unknown value, which would turn huge once unsigned.
    if (pages <= 0 || pageSize <= 0) return kCeiling;
    return std::min(kCeiling, std::uint64_t(pages) * std::uint64_t(pageSize) / 4);
}
