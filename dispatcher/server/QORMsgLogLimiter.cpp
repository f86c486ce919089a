/*
 * Keeps, for each key, the time of its last allowed line and the number held back since, which the
 * next allowed line hands to the caller.
 */
#include "dispatcher/server/QORMsgLogLimiter.h"

bool QORMsgLogLimiter::Allow(const std::string& key, Clock::time_point now,
                             std::size_t* suppressed) {
    if (suppressed) *suppressed = 0;
    auto it = seen_.find(key);
    if (it != seen_.end()) {
        if (now - it->second.last < period_) {
            // The time stays as it is, so a fault repeating without pause still gets a line each
            // period.
            it->second.suppressed++;
            return false;
        }
        if (suppressed) *suppressed = it->second.suppressed;
        it->second = Seen{now, 0};
        return true;
    }
    if (seen_.size() >= kMaxKeys) {
        for (auto old = seen_.begin(); old != seen_.end();) {
            old = now - old->second.last >= period_ ? seen_.erase(old) : std::next(old);
        }
        if (seen_.size() >= kMaxKeys) return true;
    }
    seen_.emplace(key, Seen{now, 0});
    return true;
}
