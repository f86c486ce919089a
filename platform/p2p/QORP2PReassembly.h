// QORP2PReassembly.h - puts received chunks back together into messages.
//
// Internal to the platform library. One process-wide instance, fed by
// QORP2PEndPoint::Dispatch on the main thread; a mutex guards it anyway, so
// that tests and Reset may touch it from elsewhere.
//
// Messages are keyed by (sender name, instance id, sequence). Chunks may come
// in any order; a chunk already held, or one of a message already delivered
// (the dispatcher delivers at least once), is dropped. Each slice is copied
// once, straight to its place in one buffer of the message's total length,
// made with its first chunk. Memory is bounded: an incomplete message is
// charged that whole buffer from its first chunk on (plus a fixed amount per
// message and a bit per chunk), so a header that claims a large total costs
// its claim against the byte cap at once, and the least recently active are
// evicted beyond the byte or count cap, or expire when no chunk came for the
// set time. Every chunk must agree with the first on the message's shape
// (count, chunk size, total), so no slice lands outside the buffer.
// Delivered ids are remembered in a bounded record per sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/p2p/QORP2PCoreCounts.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PWire.h"

class QORP2PReassembly {
  public:
    // What one chunk came to.
    enum class Outcome {
        Stored,     // held until its message is complete
        Completed,  // completed a message: *completed holds it
        Duplicate,  // dropped: held already, or its message was delivered
        OwnGroup,   // dropped: the local peer's own group message
        Malformed,  // dropped: failed a check
        TooLarge,   // dropped: its message is above the size cap
        Evicted,    // dropped with its message: no room within the byte cap
    };

    struct Message {
        std::string sender;
        bool toGroup = false;
        std::string subject;
        std::string type;
        // A message of several chunks, joined where they arrived: the
        // buffer reassembly made for it, handed over.
        std::unique_ptr<char[]> data;
        // The message's bytes: `data`, or, for a message of one chunk, that
        // chunk's own slice, not copied (valid as long as the chunk's bytes).
        std::string_view bytes;
    };

    // Charged per incomplete message on top of its buffer (its record, key
    // and texts' share), so that a flood of tiny messages cannot hold far
    // more memory than the cap says.
    static constexpr uint64_t kMessageCharge = 256;

    static QORP2PReassembly& Instance();

    // Add: takes one received chunk. `localName` is the local peer's name
    // (UTF-8), empty when there is no local peer.
    Outcome Add(const char* bytes, int length, std::string_view localName, Message* completed);

    // Forgets every incomplete message and every delivered id.
    void Clear();

    // ExpireIdle drops the incomplete messages that got no chunk within
    // the time-out, as Add does first (QORP2PIncompleteExpiry).
    void ExpireIdle();

    // What QORP2PCoreCounters::Get and Reset hand out and zero.
    QORP2PCoreCounts GetCounts();
    void ResetCounts();

  private:
    using Clock = std::chrono::steady_clock;
    using Key = std::tuple<std::string, uint64_t, uint64_t>;  // sender, instance, sequence
    using Id = std::pair<uint64_t, uint64_t>;                 // instance, sequence

    struct Incomplete {
        // What every chunk of the message must agree on.
        uint32_t chunkCount = 0;
        uint32_t chunkSize = 0;
        uint32_t totalLength = 0;
        bool toGroup = false;
        uint32_t originAddress = 0;
        uint16_t originPort = 0;
        std::string subject;
        std::string type;

        // The whole message's bytes, each slice at index * chunk size;
        // uninitialised where no chunk came yet.
        std::unique_ptr<char[]> data;
        std::vector<bool> held;  // by chunk index
        uint32_t heldCount = 0;
        uint64_t charged = 0;
        Clock::time_point lastChunk;
        std::list<Key>::iterator lru;
    };

    struct SenderIds {
        std::deque<Id> order;  // oldest first
        std::set<Id> ids;
        std::list<std::string>::iterator lru;
    };

    bool Matches(const Incomplete& message, const QORP2PWire::Chunk& chunk) const;
    void Drop(std::map<Key, Incomplete>::iterator it);
    void Expire(Clock::time_point now, const QORP2PCoreSettings& settings);
    bool WasDelivered(const std::string& sender, const Id& id);
    void RememberDelivered(const std::string& sender, const Id& id,
                           const QORP2PCoreSettings& settings);

    std::mutex mutex_;
    std::map<Key, Incomplete> incomplete_;
    std::list<Key> incompleteLru_;  // least recently active first
    uint64_t incompleteBytes_ = 0;
    std::map<std::string, SenderIds> delivered_;
    std::list<std::string> senderLru_;  // least recently active first
    QORP2PCoreCounts counters_;
};
