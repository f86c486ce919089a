/*
 * Pairs a list in idle order with a map from id to list position, so that a connection can leave
 * the middle of the line without a search.
 */
#include "dispatcher/server/QORMsgIdleLine.h"

void QORMsgIdleLine::Idle(std::uint64_t id, Clock::time_point since) {
    // Leave any earlier place first, so that an id stands in line once.
    Busy(id);
    where_[id] = idle_.insert(idle_.end(), Waiting{id, since});
}

void QORMsgIdleLine::Busy(std::uint64_t id) {
    auto it = where_.find(id);
    if (it == where_.end()) return;
    idle_.erase(it->second);
    where_.erase(it);
}

std::optional<QORMsgIdleLine::Clock::time_point> QORMsgIdleLine::OldestSince() const {
    if (idle_.empty()) return std::nullopt;
    return idle_.front().since;
}

std::uint64_t QORMsgIdleLine::TakeOldest() {
    if (idle_.empty()) return 0;
    const std::uint64_t id = idle_.front().id;
    Busy(id);
    return id;
}
