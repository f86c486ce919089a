// QORP2PCoreSettings.h - the limits of the core's sending and reassembly.
//
// Process-wide. Get and Set may be called from any thread; a send or a
// received chunk uses the values current when it starts. The defaults can be
// changed from the environment (read once, at the first Get):
//
//   QOR_P2P_CHUNK_BYTES         message bytes per chunk (1 .. kMaxChunkBytes)
//   QOR_P2P_RECEIVE_QUEUE_MAX   receiveQueueMax (1 .. kMaxReceiveQueue)
//
// A value that is not a whole number in range is reported on standard error
// and the default is kept.
#pragma once

#include <cstdint>
#include <string>

#include "platform/runtime/QORCompat.h"

struct QOR_PLATFORM_API QORP2PCoreSettings {
    static constexpr uint32_t kMaxChunkBytes = 64u * 1024 * 1024;
    static constexpr uint32_t kMaxReceiveQueue = 1024;

    // Message bytes per chunk (the chunk header comes on top). Every chunk
    // is one POST and one poll, each a round trip through the dispatcher:
    // 256 KiB took large messages through it about one and a half times as
    // fast as 64 KiB did, near what 1 MiB does, while an answer stays below
    // the HTTP client's kept answer buffer (docs/performance.md). A sending
    // thread keeps a buffer of one chunk. Receivers read the size from each
    // chunk's header, so any size mixes with any other.
    uint32_t chunkBytes = 256 * 1024;
    // Largest message accepted, on sending and on receiving.
    uint32_t maxMessageBytes = 256u * 1024 * 1024;
    // Bytes held by messages not yet complete (slices plus a small
    // per-chunk charge); the least recently active are evicted beyond it.
    // Keep it above maxMessageBytes, or the largest messages never complete.
    uint64_t maxIncompleteBytes = 320ull * 1024 * 1024;
    // Messages not yet complete; the least recently active are evicted.
    uint32_t maxIncompleteMessages = 256;
    // A message that got no chunk for this long is dropped.
    uint32_t incompleteExpiryMs = 120 * 1000;
    // Ids of delivered messages remembered per sender, so that a chunk
    // redelivered after its message completed is not delivered again.
    uint32_t completedIdsPerSender = 4096;
    // Senders whose delivered ids are remembered (least recently active
    // forgotten first).
    uint32_t completedSenders = 256;
    // Poll answers the receiving thread may have handed to the main thread
    // and not seen delivered yet (their handlers returned). The thread's
    // next poll acknowledges the previous answer to the dispatcher, so it
    // waits below this bound: with 1, nothing is acknowledged before its
    // handler has returned. More buys overlap at the price of up to one
    // less than that many acknowledged messages lost when the process dies
    // (docs/receive.md).
    uint32_t receiveQueueMax = 1;

    // The values in use.
    static QORP2PCoreSettings Get();
    // Replaces them. False, with *error saying why, for a value out of range
    // (chunkBytes 0 or above kMaxChunkBytes, maxMessageBytes above
    // INT32_MAX, receiveQueueMax above kMaxReceiveQueue, any other count or
    // byte limit 0); nothing changes then.
    static bool Set(const QORP2PCoreSettings& settings, std::string* error = nullptr);
    // The built-in defaults, with the environment applied.
    static QORP2PCoreSettings Defaults();
    // Back to Defaults(); for tests.
    static void Restore();
};
