// QORP2PCoreCounts.h - the counts the core's receive side keeps.
//
// Plain values, no behaviour: QORP2PReassembly keeps them as it works, and
// QORP2PCoreCounters hands them out. Kept apart so that neither of the two
// has to include the other.
#pragma once

#include <cstdint>

struct QORP2PCoreCounts {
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
};
