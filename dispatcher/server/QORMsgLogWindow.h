// QORMsgLogWindow.h - lets at most kNamedPerWindow lines of one kind into
// the log per kWindow, and counts the rest, so that what a client can make
// happen as often as it likes (a refusal, a dropped mailbox) shows in the
// log without flooding it.
//
// A window opens with the first line that comes after the last one ended.
// The lines held back are kept as a count until they are told: with the
// next line let through, or in a line of their own once their window is
// over (TakeHeld).
//
// Not thread-safe: its owner calls it on one thread or under a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

class QORMsgLogWindow {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kNamedPerWindow = 10;
    static constexpr Clock::duration kWindow = std::chrono::minutes(1);

    // Name counts a line at `now` and answers whether it may be written;
    // when not, it is counted as held back.
    bool Name(Clock::time_point now);

    // Over answers whether the window has ended by `now` (or none is
    // open): lines held back in it may be told now.
    bool Over(Clock::time_point now) const { return !open_ || now - start_ >= kWindow; }

    // TakeHeld answers how many lines were held back and not told yet, and
    // counts them as told.
    std::uint64_t TakeHeld() {
        const std::uint64_t held = held_;
        held_ = 0;
        return held;
    }

  private:
    bool open_ = false;
    Clock::time_point start_{};
    std::size_t named_ = 0;   // let through in the current window
    std::uint64_t held_ = 0;  // held back, not told yet
};
