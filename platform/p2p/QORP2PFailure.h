// QORP2PFailure.h - why the last operation of the calling thread failed, as
// text for a person: the hand-over from the layer that knows the reason (the
// HTTP client's answer, a local limit) to the host that reports it, across
// endpoint operations that only return a result code.
//
// The text is kept per thread: a send runs wholly on the thread that called
// it, so a reason set down in a Transmit is the one the caller reads back,
// whatever other threads do meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORP2PFailure {
  public:
    // Set records `reason` as the calling thread's, replacing any earlier one.
    static void Set(std::string reason);
    // Take answers the calling thread's reason ("" when none was set) and
    // forgets it.
    static std::string Take();
    // Clear forgets it; the host calls it before each operation, so that a
    // stale reason is never reported for a new failure.
    static void Clear();

    // SetOutOfMemory records that memory ran out, and for what (`what`, as
    // "for the probe request"): the reason reads "out of memory for the
    // probe request". An operation that ran out of memory fails with its
    // ordinary result code; this reason is how the host tells that cause
    // from the others. Never throws: when even the text cannot be made, the
    // reason is "out of memory" alone.
    static void SetOutOfMemory(const char* what) noexcept;
    // IsOutOfMemory answers whether `reason` says that memory ran out: it
    // begins with "out of memory", as every reason SetOutOfMemory records
    // does.
    static bool IsOutOfMemory(const std::string& reason);

    // Bytes answers `count` as a reason shows it: "256 MiB" when it is a
    // whole number of MiB or KiB, else "1234 bytes".
    static std::string Bytes(std::uint64_t count);
};
