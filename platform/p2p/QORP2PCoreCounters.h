// QORP2PCoreCounters.h - what the core's receive side did, for tests and
// diagnostics.
//
// Process-wide, counted since the start or the last Reset (QORP2PPeer::Reset
// resets them too). Get may be called from any thread.
#pragma once

#include <cstdint>

#include "platform/runtime/QORCompat.h"

struct QOR_PLATFORM_API QORP2PCoreCounters {
    // Chunks dropped because they failed a check of the wire form, or
    // disagreed with the other chunks of their message.
    uint64_t chunksMalformed = 0;
    // Chunks dropped because their message is longer than the receiver
    // accepts (QORP2PCoreSettings::maxMessageBytes).
    uint64_t chunksTooLarge = 0;
    // Chunks dropped because the same chunk was already held, or their
    // message was already delivered.
    uint64_t chunksDuplicate = 0;
    // Chunks of the local peer's own group messages, dropped.
    uint64_t chunksOwnGroup = 0;
    // Whole messages handed to the message handler (or dropped there when
    // no handler is set).
    uint64_t messagesDelivered = 0;
    // Incomplete messages dropped to stay within the memory or count cap.
    uint64_t messagesEvicted = 0;
    // Incomplete messages dropped because no chunk came for too long.
    uint64_t messagesExpired = 0;
    // Now: messages not yet complete, and the bytes they are charged.
    uint64_t incompleteMessages = 0;
    uint64_t incompleteBytes = 0;

    static QORP2PCoreCounters Get();
    // Zeroes the event counts (not the two "now" values).
    static void Reset();
};
