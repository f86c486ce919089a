// QORMsgStoreAdmission.h - whether a send may go to a store that is behind.
//
// A store in another process answers its commands in order, so a send
// queued behind work that has waited long already waits as long itself,
// and under saturation every sender's latency grows without bound. Past
// the bound a send is refused at once instead (Refusal::Busy: 503 "store
// busy" with Retry-After), so that what is admitted is answered within
// about the bound, and the senders come back once the store caught up.
// Polls and acknowledgements are never asked about: they drain the store.
//
// The bound is the age of the oldest command still out, since that is
// what the next sender would wait; a bound on their count or bytes would
// have to be fitted to each store's speed (its disk, its persistence).
// A store that completes every operation at once (in memory) has nothing
// out and needs none.
//
// Threading: one thread (the store strand), as the store it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

class QORMsgStoreAdmission {
  public:
    using Clock = std::chrono::steady_clock;

    // `maxWait`: sends are refused while the oldest command out has waited
    // longer; zero: never.
    explicit QORMsgStoreAdmission(Clock::duration maxWait) : maxWait_(maxWait) {}

    // Admit says whether a send may go out now, the oldest command still
    // out having been sent at `oldestSent` (none: nothing is out), and
    // counts the sends it refuses.
    bool Admit(std::optional<Clock::time_point> oldestSent, Clock::time_point now = Clock::now());

    // Refused counts the sends Admit refused.
    std::uint64_t Refused() const { return refused_; }
    Clock::duration MaxWait() const { return maxWait_; }

  private:
    const Clock::duration maxWait_;
    std::uint64_t refused_ = 0;
};
