/*
 * Keeps each (mailbox, id) pair in a set for lookups and, through a pointer to the set's element,
 * in a time-ordered queue that Seen and Remember trim before they look.
 */
#include "dispatcher/store/QORMsgSendIds.h"

std::string QORMsgSendIds::Key(std::string_view name, std::string_view id) {
    // The id has a fixed length, so id then name cannot run together.
    std::string key;
    key.reserve(id.size() + name.size());
    key.append(id);
    key.append(name);
    return key;
}

void QORMsgSendIds::ForgetOldest() {
    // The set element goes first, since the queue entry holds the pointer that finds it.
    keys_.erase(keys_.find(*order_.front().key));
    order_.pop_front();
}

void QORMsgSendIds::Expire(Clock::time_point now) {
    while (!order_.empty() && now - order_.front().at >= window_) ForgetOldest();
}

bool QORMsgSendIds::Seen(std::string_view name, std::string_view id, Clock::time_point now) {
    if (id.empty() || window_ <= Clock::duration::zero()) return false;
    Expire(now);
    return keys_.count(Key(name, id)) != 0;
}

void QORMsgSendIds::Remember(std::string_view name, std::string_view id, Clock::time_point now) {
    if (id.empty() || window_ <= Clock::duration::zero()) return;
    Expire(now);
    const auto [at, fresh] = keys_.insert(Key(name, id));
    // A pair still held keeps its first time, so a repeat after 90 s does not stretch a 120 s
    // window.
    if (!fresh) return;
    order_.push_back(Taken{&*at, now});
    if (order_.size() > kMaxIds) {
        ForgetOldest();
        forgottenEarly_++;
    }
}
