// QORMsgConnectionLimit.h - the connection cap, and which connection gives
// way at it.
//
// The cap is what the settings ask for, lowered when the process's
// open-file limit leaves no room for it: a connection accepted beyond the
// descriptors there are could not even be answered 503, and the peer would
// wait with no answer at all.
//
// At the cap, the connection idle the longest (it waits for its next
// request with nothing of it read, and holds no poll) is closed to make
// room for the newcomer, so that idle connections cannot shut others out.
// Only when none is idle is the newcomer refused. An unacknowledged answer
// on the closed connection stays at its mailbox's head and goes out again:
// nothing is lost.
//
// Threading: not thread-safe; the server context calls it under a lock of
// its own.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

class QORMsgConnectionLimit {
  public:
    // Descriptors kept for everything but connections: standard streams,
    // the event loop's own, the listening socket, the port and state files.
    static constexpr std::uint64_t kReservedFiles = 16;
    // At most this many connections beyond the cap are still answered 503;
    // past them a newcomer is closed at once, so that a flood costs little.
    static constexpr std::uint64_t kRejectSlack = 64;

    struct Fit {
        std::uint64_t cap = 0;    // connections served
        std::uint64_t slack = 0;  // more that are answered 503
        bool lowered = false;     // cap is below what was asked for
    };

    // ForOpenFiles fits `asked` connections, and the slack above them, into
    // `openFiles` descriptors.
    static Fit ForOpenFiles(std::uint64_t asked, std::uint64_t openFiles);

    void Set(const Fit& fit) { fit_ = fit; }
    std::uint64_t Cap() const { return fit_.cap; }
    std::uint64_t Slack() const { return fit_.slack; }

    // Idle: connection `id` now waits for its next request. It joins the
    // end of the line, as the youngest idle connection.
    void Idle(std::uint64_t id);
    // Busy: it no longer does (a request came, or it closed).
    void Busy(std::uint64_t id);

    // TakeOldest takes out and returns the connection idle the longest
    // that `stillIdle` confirms (others met on the way leave the line: a
    // request has begun on them); 0 when there is none.
    std::uint64_t TakeOldest(const std::function<bool(std::uint64_t)>& stillIdle);

  private:
    Fit fit_;
    std::list<std::uint64_t> idle_;  // oldest first
    std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> where_;
};
