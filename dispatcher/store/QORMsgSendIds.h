// QORMsgSendIds.h - the send ids a store in this process took lately, per
// mailbox, so that a send retried with the same id is stored once.
//
// Each (mailbox, id) is remembered for the window from when it was taken.
// The memory it takes is bounded: at most kMaxIds pairs; beyond that the
// oldest is forgotten before its window ends (its retry would then be
// stored again, a duplicate, as without ids). Forgotten ids are counted.
//
// Not thread-safe: used by one store, on its strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

class QORMsgSendIds {
  public:
    using Clock = std::chrono::steady_clock;

    // At most this many (mailbox, id) pairs are remembered at once: about
    // 150 bytes each, so some 40 MiB at most.
    static constexpr std::size_t kMaxIds = 256 * 1024;

    // `window`: how long a pair is remembered; zero remembers nothing.
    explicit QORMsgSendIds(Clock::duration window) : window_(window) {}

    // Seen says whether mailbox `name` took `id` within the window. An
    // empty id is never seen.
    bool Seen(std::string_view name, std::string_view id, Clock::time_point now);
    // Remember notes that `name` took `id` now (nothing with an empty id or
    // a zero window).
    void Remember(std::string_view name, std::string_view id, Clock::time_point now);

    std::size_t Size() const { return keys_.size(); }
    // Pairs forgotten before their window ended, to stay within kMaxIds.
    std::uint64_t ForgottenEarly() const { return forgottenEarly_; }

  private:
    static std::string Key(std::string_view name, std::string_view id);
    void Expire(Clock::time_point now);

    struct Taken {
        const std::string* key;  // the element of keys_ (elements never move)
        Clock::time_point at;
    };
    void ForgetOldest();
    Clock::duration window_;
    std::unordered_set<std::string> keys_;
    std::deque<Taken> order_;  // oldest first: times only grow
    std::uint64_t forgottenEarly_ = 0;
};
