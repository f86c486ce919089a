/*
 * Keeps one timer per I/O context that stamps the time and rearms itself, so a stuck thread shows
 * as a stamp grown old.
 */
#include "dispatcher/server/QORMsgHeartbeat.h"

#include <boost/asio/post.hpp>

QORMsgHeartbeat::QORMsgHeartbeat(const std::vector<std::unique_ptr<boost::asio::io_context>>& ios) {
    for (const auto& io : ios) beats_.push_back(std::make_unique<Beat>(*io));
}

void QORMsgHeartbeat::Start() {
    running_ = true;
    for (auto& beat : beats_) {
        beat->last = Clock::now().time_since_epoch().count();
        Arm(*beat);
    }
}

void QORMsgHeartbeat::Arm(Beat& beat) {
    beat.timer.expires_after(kPeriod);
    beat.timer.async_wait([this, &beat](const boost::system::error_code& ec) {
        // Without rearming, the context has no timer work left to hold it.
        if (ec || !running_) return;
        beat.last = Clock::now().time_since_epoch().count();
        Arm(beat);
    });
}

void QORMsgHeartbeat::Stop() {
    if (!running_.exchange(false)) return;
    for (auto& beat : beats_) {
        Beat* b = beat.get();
        // The timer is not thread-safe, so the cancel runs on its own context.
        boost::asio::post(b->timer.get_executor(), [b] { b->timer.cancel(); });
    }
}

bool QORMsgHeartbeat::Alive(Clock::duration within) const {
    if (!running_) return false;
    const auto now = Clock::now();
    for (const auto& beat : beats_) {
        // One late context fails the whole check: a beat 2.1 s old against 2 s answers false.
        if (now - Clock::time_point(Clock::duration(beat->last.load())) > within) return false;
    }
    return true;
}
