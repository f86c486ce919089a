// QORP2PCoreCounters.h - what the core's receive side did, for tests and
// diagnostics.
//
// Process-wide, counted since the start or the last Reset (QORP2PPeer::Reset
// resets them too). Get may be called from any thread. The counts
// themselves are described in QORP2PCoreCounts.h.
#pragma once

#include "platform/p2p/QORP2PCoreCounts.h"
#include "platform/runtime/QORCompat.h"

struct QOR_PLATFORM_API QORP2PCoreCounters : QORP2PCoreCounts {
    static QORP2PCoreCounters Get();
    // Zeroes the event counts (not the two "now" values).
    static void Reset();
};
