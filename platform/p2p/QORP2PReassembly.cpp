/*
 * Turns received chunks into whole messages, under one mutex. Add parses a chunk, sweeps out
 * timed-out messages, filters the peer's own group messages and repeats, then either completes a
 * one-chunk message directly or copies the slice into the buffer of its incomplete message. Two
 * maps hold the state, incomplete messages and delivered ids, each paired with a list in order of
 * activity that decides what is dropped first. Map entry, list node and byte total must change
 * together.
 */
#include "platform/p2p/QORP2PReassembly.h"

#include <cstring>
#include <new>

QORP2PReassembly& QORP2PReassembly::Instance() {
    // Never destroyed: a late Dispatch during process exit finds it intact.
    static QORP2PReassembly* instance = new QORP2PReassembly();
    return *instance;
}

QORP2PReassembly::Outcome QORP2PReassembly::Add(const char* bytes, int length,
                                                std::string_view localName, Message* completed) {
    // One copy of the settings serves the whole call, so the size cap, expiry and eviction limits
    // agree with each other.
    const QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    std::lock_guard<std::mutex> lock(mutex_);

    QORP2PWire::Chunk chunk;
    const QORP2PWire::Error error =
        (bytes == nullptr || length <= 0)
            ? QORP2PWire::Error::TooShort
            : QORP2PWire::Parse(bytes, std::size_t(length), settings.maxMessageBytes, &chunk);
    if (error == QORP2PWire::Error::TooLarge) {
        ++counters_.chunksTooLarge;
        return Outcome::TooLarge;
    }
    if (error != QORP2PWire::Error::None) {
        ++counters_.chunksMalformed;
        return Outcome::Malformed;
    }

    const Clock::time_point now = Clock::now();
    // Sweeping before the lookup means a chunk that comes after its message timed out starts a new
    // message instead of joining the old one.
    Expire(now, settings);

    // Only group chunks are filtered: a message the peer addresses to itself directly still goes
    // through.
    if (chunk.toGroup && !localName.empty() && chunk.sender == localName) {
        ++counters_.chunksOwnGroup;
        return Outcome::OwnGroup;
    }

    std::string sender(chunk.sender);
    const Id id(chunk.instanceId, chunk.sequence);
    // For one-chunk messages this is the only check against repeats, as they never enter
    // incomplete_.
    if (WasDelivered(sender, id)) {
        ++counters_.chunksDuplicate;
        return Outcome::Duplicate;
    }

    if (chunk.chunkCount == 1) {
        // Nothing to hold: the message is complete in this chunk.
        completed->sender = std::move(sender);
        completed->toGroup = chunk.toGroup;
        completed->subject.assign(chunk.subject);
        completed->type.assign(chunk.type);
        // The caller may pass a Message used before; an old buffer must not stay beside the new
        // view.
        completed->data.reset();
        completed->bytes = std::string_view(chunk.slice, chunk.sliceLength);
        RememberDelivered(completed->sender, id, settings);
        ++counters_.messagesDelivered;
        return Outcome::Completed;
    }

    Key key(sender, chunk.instanceId, chunk.sequence);
    auto it = incomplete_.find(key);
    if (it != incomplete_.end()) {
        if (!Matches(it->second, chunk)) {
            // The message itself stays: this chunk is the odd one out.
            ++counters_.chunksMalformed;
            return Outcome::Malformed;
        }
        if (it->second.held[chunk.chunkIndex]) {
            ++counters_.chunksDuplicate;
            return Outcome::Duplicate;
        }
    } else {
        // The whole buffer is charged now: the header's total is a claim the
        // sender makes, and it is held to it before anything is allocated.
        const uint64_t charge = uint64_t(chunk.totalLength) + chunk.chunkCount / 8 + kMessageCharge;
        // Example of the charge: 1000 bytes in 10 chunks cost 1000 + 1 + 256 = 1257. The sum is
        // made in 64 bits, so a large total cannot wrap it.
        while (incomplete_.size() >= settings.maxIncompleteMessages && !incompleteLru_.empty()) {
            Drop(incomplete_.find(incompleteLru_.front()));
            ++counters_.messagesEvicted;
        }
        // Room within the byte cap, taken from the least recently active.
        while (incompleteBytes_ + charge > settings.maxIncompleteBytes && !incompleteLru_.empty()) {
            Drop(incomplete_.find(incompleteLru_.front()));
            ++counters_.messagesEvicted;
        }
        // Still over the cap with the list empty, so the charge alone exceeds it: 1257 against a
        // cap of 1000, say. The refused message counts as evicted too.
        if (incompleteBytes_ + charge > settings.maxIncompleteBytes) {
            ++counters_.messagesEvicted;
            return Outcome::Evicted;
        }
        // Not zeroed: every byte is written by its chunk before the message
        // is handed on, and pages no chunk reached yet cost nothing. No
        // memory for it is no room, as beyond the cap.
        std::unique_ptr<char[]> data(new (std::nothrow) char[chunk.totalLength]);
        if (!data) {
            ++counters_.messagesEvicted;
            return Outcome::Evicted;
        }
        Incomplete fresh;
        // The first chunk to arrive, whatever its index, sets the shape that Matches holds the
        // later ones to.
        fresh.chunkCount = chunk.chunkCount;
        fresh.chunkSize = chunk.chunkSize;
        fresh.totalLength = chunk.totalLength;
        fresh.toGroup = chunk.toGroup;
        fresh.originAddress = chunk.originAddress;
        fresh.originPort = chunk.originPort;
        fresh.subject.assign(chunk.subject);
        fresh.type.assign(chunk.type);
        fresh.data = std::move(data);
        fresh.held.assign(chunk.chunkCount, false);
        fresh.charged = charge;
        fresh.lastChunk = now;
        it = incomplete_.emplace(key, std::move(fresh)).first;
        // The entry keeps its own list position, so that renewing or dropping it needs no search
        // of the list.
        it->second.lru = incompleteLru_.insert(incompleteLru_.end(), key);
        incompleteBytes_ += charge;
    }

    Incomplete& message = it->second;
    // Parse checked index, chunk size and total against each other and the
    // slice's length, and Matches this chunk's against the message's: the
    // slice lies within the buffer. Checked again, as that is what keeps the
    // copy in bounds.
    const uint64_t offset = uint64_t(chunk.chunkIndex) * message.chunkSize;
    // With chunk size 400 and total 1300, index 3 starts at 1200 and may bring at most 100 bytes.
    if (offset + chunk.sliceLength > message.totalLength) {
        ++counters_.chunksMalformed;
        return Outcome::Malformed;
    }
    // memcpy wants valid pointers even for zero bytes, so an empty slice skips it.
    if (chunk.sliceLength > 0)
        std::memcpy(message.data.get() + offset, chunk.slice, chunk.sliceLength);
    message.held[chunk.chunkIndex] = true;
    // Repeats returned earlier, so heldCount equals the number of set flags, and reaching
    // chunkCount means no slice is missing.
    ++message.heldCount;
    message.lastChunk = now;
    // Moving the node to the back keeps the stored iterator valid and the list sorted by
    // lastChunk, which Expire relies on.
    incompleteLru_.splice(incompleteLru_.end(), incompleteLru_, message.lru);

    if (message.heldCount < message.chunkCount) return Outcome::Stored;

    completed->sender = std::move(sender);
    completed->toGroup = message.toGroup;
    completed->subject = std::move(message.subject);
    completed->type = std::move(message.type);
    completed->data = std::move(message.data);
    completed->bytes = std::string_view(completed->data.get(), message.totalLength);
    // `message` refers into this entry, so everything needed from it is taken before the drop.
    Drop(it);
    RememberDelivered(completed->sender, id, settings);
    ++counters_.messagesDelivered;
    return Outcome::Completed;
}

// Sender, instance and sequence are not compared here, because the map key already matched them.
bool QORP2PReassembly::Matches(const Incomplete& message, const QORP2PWire::Chunk& chunk) const {
    return message.chunkCount == chunk.chunkCount && message.chunkSize == chunk.chunkSize &&
           message.totalLength == chunk.totalLength && message.toGroup == chunk.toGroup &&
           message.originAddress == chunk.originAddress && message.originPort == chunk.originPort &&
           message.subject == chunk.subject && message.type == chunk.type;
}

// Takes a valid entry, and erases the list node first because its iterator lives in the map entry.
// Counting the reason is left to the caller.
void QORP2PReassembly::Drop(std::map<Key, Incomplete>::iterator it) {
    incompleteBytes_ -= it->second.charged;
    incompleteLru_.erase(it->second.lru);
    incomplete_.erase(it);
}

void QORP2PReassembly::Expire(Clock::time_point now, const QORP2PCoreSettings& settings) {
    const auto expiry = std::chrono::milliseconds(settings.incompleteExpiryMs);
    while (!incompleteLru_.empty()) {
        auto it = incomplete_.find(incompleteLru_.front());
        // The front is the oldest, so the first one within its time ends the sweep. An age exactly
        // equal to the expiry is kept.
        if (now - it->second.lastChunk <= expiry) break;
        Drop(it);
        ++counters_.messagesExpired;
    }
}

bool QORP2PReassembly::WasDelivered(const std::string& sender, const Id& id) {
    auto it = delivered_.find(sender);
    return it != delivered_.end() && it->second.ids.count(id) != 0;
}

// Add calls this only for an id WasDelivered did not find, so the queue and the set hold the same
// ids.
void QORP2PReassembly::RememberDelivered(const std::string& sender, const Id& id,
                                         const QORP2PCoreSettings& settings) {
    auto it = delivered_.find(sender);
    if (it == delivered_.end()) {
        while (delivered_.size() >= settings.completedSenders && !senderLru_.empty()) {
            // Forgetting a sender drops all its ids, so a repeat of its earlier messages would be
            // delivered again. The map entry goes first, while front() still names it.
            delivered_.erase(senderLru_.front());
            senderLru_.pop_front();
        }
        it = delivered_.emplace(sender, SenderIds()).first;
        it->second.lru = senderLru_.insert(senderLru_.end(), sender);
    } else {
        // Only a completed message renews a sender's place; a dropped repeat does not.
        senderLru_.splice(senderLru_.end(), senderLru_, it->second.lru);
    }
    SenderIds& ids = it->second;
    ids.order.push_back(id);
    ids.ids.insert(id);
    // With a limit of 2, ids 1, 2, 3 delivered in that order leave 2 and 3.
    while (ids.order.size() > settings.completedIdsPerSender) {
        ids.ids.erase(ids.order.front());
        ids.order.pop_front();
    }
}

// Leaves the counters alone; ResetCounts zeroes those.
void QORP2PReassembly::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    incomplete_.clear();
    incompleteLru_.clear();
    incompleteBytes_ = 0;
    delivered_.clear();
    senderLru_.clear();
}

void QORP2PReassembly::ExpireIdle() {
    const QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    std::lock_guard<std::mutex> lock(mutex_);
    Expire(Clock::now(), settings);
}

QORP2PCoreCounts QORP2PReassembly::GetCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    QORP2PCoreCounts counters = counters_;
    // These two are read from the live state at each call, so they show what is held now rather
    // than a running sum.
    counters.incompleteMessages = incomplete_.size();
    counters.incompleteBytes = incompleteBytes_;
    return counters;
}

void QORP2PReassembly::ResetCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Messages still held are unaffected, and the next GetCounts reports them again.
    counters_ = QORP2PCoreCounts();
}
