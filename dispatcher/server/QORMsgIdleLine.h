// QORMsgIdleLine.h - connections that wait for their next request, or
// have not finished their TLS handshake, in the order they became idle (a
// TLS one at its accept): the line the connection cap takes from.
//
// The server context keeps one line per I/O thread, so that the threads,
// which make a connection idle and busy again on every request, never
// wait for each other; at the cap it compares the lines' oldest entries
// by the time each became idle.
//
// Threading: not thread-safe; the server context calls it under a lock of
// its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

class QORMsgIdleLine {
  public:
    using Clock = std::chrono::steady_clock;

    // Idle: connection `id` now waits for its next request, since `since`
    // (not before that of the line's last entry). It joins the end.
    void Idle(std::uint64_t id, Clock::time_point since);
    // Busy: it no longer does (a request came, or it closed).
    void Busy(std::uint64_t id);

    // When the connection idle the longest became idle; none when empty.
    std::optional<Clock::time_point> OldestSince() const;
    // TakeOldest takes that connection out of the line; 0 when empty.
    std::uint64_t TakeOldest();

  private:
    struct Waiting {
        std::uint64_t id = 0;
        Clock::time_point since;
    };
    std::list<Waiting> idle_;  // oldest first
    std::unordered_map<std::uint64_t, std::list<Waiting>::iterator> where_;
};
