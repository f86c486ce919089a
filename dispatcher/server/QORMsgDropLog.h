// QORMsgDropLog.h - the log lines for mailboxes dropped after their linger
// time with messages still in them, without letting them flood the log.
//
// Such a drop is a loss somebody should hear of (a send to a misspelt name
// ends there), so each is named with its message count, up to
// kNamedPerWindow per kWindow. Beyond that they are only counted, and the
// count is told in one line when the window has passed (at a later sweep,
// or at stop).
//
// Threading: the store strand, or the controlling thread once the I/O
// threads have ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher/store/QORMsgStore.h"

class QORMsgDropLog {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kNamedPerWindow = 10;
    static constexpr Clock::duration kWindow = std::chrono::minutes(1);

    // Lines returns what to log for the mailboxes of one sweep at `now`;
    // call it after every sweep, even one that dropped nothing, so that a
    // count held back is told once its window is over.
    std::vector<std::string> Lines(const std::vector<QORMsgStore::Dropped>& dropped,
                                   Clock::time_point now);

    // Flush returns the line for what was counted and not told yet, if any.
    std::vector<std::string> Flush();

  private:
    bool windowOpen_ = false;
    Clock::time_point windowStart_{};
    std::size_t named_ = 0;              // named in the current window
    std::uint64_t untoldMailboxes_ = 0;  // dropped beyond that, not told yet
    std::uint64_t untoldMessages_ = 0;   // their messages
};
