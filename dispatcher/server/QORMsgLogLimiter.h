// QORMsgLogLimiter.h - lets a log line about one key (a peer name) through
// at most once per period, so that a fault that repeats many times a second
// shows in the log without flooding it.
//
// Remembers at most kMaxKeys keys; when full, keys whose period is over are
// forgotten first, and if none is, the line is let through unremembered
// (a log that says too much beats a map that grows without end).
//
// Not thread-safe: the server context calls it under a lock of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

class QORMsgLogLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kMaxKeys = 4096;

    explicit QORMsgLogLimiter(Clock::duration period) : period_(period) {}

    // Allow answers whether a line about `key` may be logged at `now`, and
    // if so starts a new period for it. `suppressed`, when not null, gets
    // how many lines about the key were held back since the last one.
    bool Allow(const std::string& key, Clock::time_point now, std::size_t* suppressed = nullptr);

  private:
    struct Seen {
        Clock::time_point last;
        std::size_t suppressed = 0;
    };
    Clock::duration period_;
    std::unordered_map<std::string, Seen> seen_;
};
