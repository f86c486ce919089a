#include "platform/p2p/QORP2PFailure.h"

#include <new>
#include <utility>

namespace {

thread_local std::string t_reason;

// Short enough to be held without an allocation of its own.
constexpr char kOutOfMemory[] = "out of memory";

}  // namespace

void QORP2PFailure::Set(std::string reason) { t_reason = std::move(reason); }

std::string QORP2PFailure::Take() { return std::exchange(t_reason, std::string()); }

void QORP2PFailure::Clear() { t_reason.clear(); }

void QORP2PFailure::SetOutOfMemory(const char* what) noexcept {
    try {
        std::string reason(kOutOfMemory);
        if (what && *what) {
            reason += ' ';
            reason += what;
        }
        t_reason = std::move(reason);
    } catch (const std::bad_alloc&) {
        // Short enough for the string's own buffer: made and swapped in
        // without an allocation.
        std::string(kOutOfMemory).swap(t_reason);
    }
}

bool QORP2PFailure::IsOutOfMemory(const std::string& reason) {
    // The start only: a dispatcher's answer quoted in a reason ("HTTP 500:
    // out of memory") is the dispatcher's trouble, not this process's.
    return reason.compare(0, sizeof kOutOfMemory - 1, kOutOfMemory) == 0;
}

std::string QORP2PFailure::Bytes(std::uint64_t count) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    // Only exact multiples are shortened: 1572864 shows as "1536 KiB", 1536 as "1536 bytes".
    if (count >= kMiB && count % kMiB == 0) return std::to_string(count / kMiB) + " MiB";
    if (count >= kKiB && count % kKiB == 0) return std::to_string(count / kKiB) + " KiB";
    return std::to_string(count) + " bytes";
}
