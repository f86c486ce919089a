/*
 * Holds one reason string per thread that Set overwrites and Take moves out, so a second Take in a
 * row yields an empty string.
 */
#include "platform/p2p/QORP2PFailure.h"

#include <utility>

namespace {

thread_local std::string t_reason;

}  // namespace

void QORP2PFailure::Set(std::string reason) { t_reason = std::move(reason); }

std::string QORP2PFailure::Take() { return std::exchange(t_reason, std::string()); }

void QORP2PFailure::Clear() { t_reason.clear(); }

std::string QORP2PFailure::Bytes(std::uint64_t count) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = kKiB * 1024;
    // Only exact multiples are shortened: 1572864 shows as "1536 KiB", 1536 as "1536 bytes".
    if (count >= kMiB && count % kMiB == 0) return std::to_string(count / kMiB) + " MiB";
    if (count >= kKiB && count % kKiB == 0) return std::to_string(count / kKiB) + " KiB";
    return std::to_string(count) + " bytes";
}
