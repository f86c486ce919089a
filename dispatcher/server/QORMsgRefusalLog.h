// QORMsgRefusalLog.h - the log lines of refusals, which a client can cause
// as often as it likes: sends refused (a mailbox full), 401, 403, 429,
// connections beyond the cap, polls refused for want of a mailbox, two
// pollers on one name, and sends beyond a token's rights.
//
// Each kind has its own QORMsgLogWindow: at most kNamedPerWindow lines a
// minute are written; the rest are counted and told with the next line of
// that kind ("... (N more since the last line)"), or in a line of their
// own once their minute is over (Flush, after every sweep and at stop).
//
// Not thread-safe: the server context calls it under a lock of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher/server/QORMsgLogWindow.h"

class QORMsgRefusalLog {
  public:
    using Clock = QORMsgLogWindow::Clock;

    enum class Kind {
        Send,        // a send refused by the store (mailbox full and the like)
        Missing,     // 401: no credential
        Refused,     // 403: a bad credential
        Throttled,   // 429: an address refused too often
        Connection,  // 503: beyond the connection cap
        Poll,        // 503: a poll for a new name with no mailbox free
        Replaced,    // 409: a newer poll took the name
        Rights,      // 403: a send beyond its token's rights
    };
    static constexpr std::size_t kKinds = 8;
    static constexpr std::size_t kNamedPerWindow = QORMsgLogWindow::kNamedPerWindow;

    // Allow counts a line of `kind` at `now` and answers whether to write
    // it; when it does, *held gets how many lines of the kind were held back
    // and not told yet, for the line to tell (More).
    bool Allow(Kind kind, Clock::time_point now, std::uint64_t* held);

    // Flush answers a line for each kind with lines held back whose window
    // is over at `now`; every kind with lines held back with `all` (at stop).
    std::vector<std::string> Flush(Clock::time_point now, bool all);

    // More answers " (N more since the last line)", or "" for none.
    static std::string More(std::uint64_t held);

  private:
    std::array<QORMsgLogWindow, kKinds> windows_;
};
