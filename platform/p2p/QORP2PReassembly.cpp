#include "platform/p2p/QORP2PReassembly.h"

QORP2PReassembly& QORP2PReassembly::Instance() {
    // Never destroyed: a late Dispatch during process exit finds it intact.
    static QORP2PReassembly* instance = new QORP2PReassembly();
    return *instance;
}

QORP2PReassembly::Outcome QORP2PReassembly::Add(const char* bytes, int length,
                                                std::string_view localName, Message* completed) {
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
    Expire(now, settings);

    if (chunk.toGroup && !localName.empty() && chunk.sender == localName) {
        ++counters_.chunksOwnGroup;
        return Outcome::OwnGroup;
    }

    std::string sender(chunk.sender);
    const Id id(chunk.instanceId, chunk.sequence);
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
        completed->data.clear();
        completed->bytes = std::string_view(chunk.slice, chunk.sliceLength);
        RememberDelivered(completed->sender, id, settings);
        ++counters_.messagesDelivered;
        return Outcome::Completed;
    }

    Key key(sender, chunk.instanceId, chunk.sequence);
    auto it = incomplete_.find(key);
    if (it == incomplete_.end()) {
        while (incomplete_.size() >= settings.maxIncompleteMessages && !incompleteLru_.empty()) {
            Drop(incomplete_.find(incompleteLru_.front()));
            ++counters_.messagesEvicted;
        }
        Incomplete fresh;
        fresh.chunkCount = chunk.chunkCount;
        fresh.chunkSize = chunk.chunkSize;
        fresh.totalLength = chunk.totalLength;
        fresh.toGroup = chunk.toGroup;
        fresh.originAddress = chunk.originAddress;
        fresh.originPort = chunk.originPort;
        fresh.subject.assign(chunk.subject);
        fresh.type.assign(chunk.type);
        fresh.lastChunk = now;
        it = incomplete_.emplace(key, std::move(fresh)).first;
        it->second.lru = incompleteLru_.insert(incompleteLru_.end(), key);
    } else {
        if (!Matches(it->second, chunk)) {
            // The message itself stays: this chunk is the odd one out.
            ++counters_.chunksMalformed;
            return Outcome::Malformed;
        }
        if (it->second.slices.count(chunk.chunkIndex) != 0) {
            ++counters_.chunksDuplicate;
            return Outcome::Duplicate;
        }
    }

    // Room within the byte cap, taken from the least recently active others.
    const uint64_t charge = uint64_t(chunk.sliceLength) + kChunkCharge;
    while (incompleteBytes_ + charge > settings.maxIncompleteBytes) {
        auto oldest = incompleteLru_.begin();
        if (*oldest == key) ++oldest;
        if (oldest == incompleteLru_.end()) break;
        Drop(incomplete_.find(*oldest));
        ++counters_.messagesEvicted;
    }
    if (incompleteBytes_ + charge > settings.maxIncompleteBytes) {
        Drop(it);
        ++counters_.messagesEvicted;
        return Outcome::Evicted;
    }

    Incomplete& message = it->second;
    message.slices.emplace(chunk.chunkIndex, std::string(chunk.slice, chunk.sliceLength));
    message.charged += charge;
    incompleteBytes_ += charge;
    message.lastChunk = now;
    incompleteLru_.splice(incompleteLru_.end(), incompleteLru_, message.lru);

    if (message.slices.size() < message.chunkCount) return Outcome::Stored;

    completed->sender = std::move(sender);
    completed->toGroup = message.toGroup;
    completed->subject = std::move(message.subject);
    completed->type = std::move(message.type);
    completed->data.clear();
    completed->data.reserve(message.totalLength);
    // The map is ordered by index, and every index from 0 to count-1 is
    // present: the slices join in order.
    for (auto& [index, slice] : message.slices) completed->data.append(slice);
    completed->bytes = completed->data;
    Drop(it);
    RememberDelivered(completed->sender, id, settings);
    ++counters_.messagesDelivered;
    return Outcome::Completed;
}

bool QORP2PReassembly::Matches(const Incomplete& message, const QORP2PWire::Chunk& chunk) const {
    return message.chunkCount == chunk.chunkCount && message.chunkSize == chunk.chunkSize &&
           message.totalLength == chunk.totalLength && message.toGroup == chunk.toGroup &&
           message.originAddress == chunk.originAddress && message.originPort == chunk.originPort &&
           message.subject == chunk.subject && message.type == chunk.type;
}

void QORP2PReassembly::Drop(std::map<Key, Incomplete>::iterator it) {
    incompleteBytes_ -= it->second.charged;
    incompleteLru_.erase(it->second.lru);
    incomplete_.erase(it);
}

void QORP2PReassembly::Expire(Clock::time_point now, const QORP2PCoreSettings& settings) {
    const auto expiry = std::chrono::milliseconds(settings.incompleteExpiryMs);
    while (!incompleteLru_.empty()) {
        auto it = incomplete_.find(incompleteLru_.front());
        if (now - it->second.lastChunk <= expiry) break;
        Drop(it);
        ++counters_.messagesExpired;
    }
}

bool QORP2PReassembly::WasDelivered(const std::string& sender, const Id& id) {
    auto it = delivered_.find(sender);
    return it != delivered_.end() && it->second.ids.count(id) != 0;
}

void QORP2PReassembly::RememberDelivered(const std::string& sender, const Id& id,
                                         const QORP2PCoreSettings& settings) {
    auto it = delivered_.find(sender);
    if (it == delivered_.end()) {
        while (delivered_.size() >= settings.completedSenders && !senderLru_.empty()) {
            delivered_.erase(senderLru_.front());
            senderLru_.pop_front();
        }
        it = delivered_.emplace(sender, SenderIds()).first;
        it->second.lru = senderLru_.insert(senderLru_.end(), sender);
    } else {
        senderLru_.splice(senderLru_.end(), senderLru_, it->second.lru);
    }
    SenderIds& ids = it->second;
    ids.order.push_back(id);
    ids.ids.insert(id);
    while (ids.order.size() > settings.completedIdsPerSender) {
        ids.ids.erase(ids.order.front());
        ids.order.pop_front();
    }
}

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
    counters.incompleteMessages = incomplete_.size();
    counters.incompleteBytes = incompleteBytes_;
    return counters;
}

void QORP2PReassembly::ResetCounts() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = QORP2PCoreCounts();
}
