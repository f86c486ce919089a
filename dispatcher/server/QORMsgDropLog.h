// QORMsgDropLog.h - the log lines for mailboxes dropped after their linger
// time with messages still in them, without letting them flood the log.
//
// Such a drop is a loss somebody should hear of (a send to a misspelt name
// ends there), so each is named with its message count, up to
// QORMsgLogWindow::kNamedPerWindow a window. Beyond that they are only
// counted, and the count is told in one line when the window has passed
// (at a later sweep, or at stop).
//
// Threading: the store strand, or the controlling thread once the I/O
// threads have ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher/server/QORMsgLogWindow.h"
#include "dispatcher/store/QORMsgStore.h"

class QORMsgDropLog {
  public:
    using Clock = QORMsgLogWindow::Clock;

    static constexpr std::size_t kNamedPerWindow = QORMsgLogWindow::kNamedPerWindow;

    // Lines returns what to log for the mailboxes of one sweep at `now`;
    // call it after every sweep, even one that dropped nothing, so that a
    // count held back is told once its window is over.
    std::vector<std::string> Lines(const std::vector<QORMsgStore::Dropped>& dropped,
                                   Clock::time_point now);

    // Flush returns the line for what was counted and not told yet, if any.
    std::vector<std::string> Flush();

  private:
    QORMsgLogWindow window_;
    std::uint64_t untoldMessages_ = 0;  // in the mailboxes held back, not told yet
};
