// QORMsgConnectionLimit.h - the connection cap.
//
// The cap is what the settings ask for, lowered when the process's
// open-file limit leaves no room for it: a connection accepted beyond the
// descriptors there are could not even be answered 503, and the peer would
// wait with no answer at all.
//
// At the cap, the connection idle the longest (it waits for its next
// request with nothing of it read, and holds no poll; or it has not
// finished its TLS handshake, idle since its accept; QORMsgIdleLine) is
// closed to make room for the newcomer, so that idle connections, and bare
// ones that never begin TLS, cannot shut others out. Only when none is idle
// is the newcomer refused. An
// unacknowledged answer on the closed connection stays at its mailbox's
// head and goes out again: nothing is lost.
//
// Threading: set before the start, only read after it.
#pragma once

#include <cstdint>

class QORMsgConnectionLimit {
  public:
    // Descriptors kept for everything but connections: standard streams,
    // the event loop's own, the listening socket, the port and state files.
    static constexpr std::uint64_t kReservedFiles = 16;
    // Descriptors each I/O thread's event loop opens with its first
    // connection: its epoll instance, the eventfd that wakes it, its
    // timerfd. With many threads they are a large share of a small limit.
    static constexpr std::uint64_t kFilesPerIoThread = 3;
    // At most this many connections beyond the cap are still answered 503;
    // past them a newcomer is closed at once, so that a flood costs little.
    static constexpr std::uint64_t kRejectSlack = 64;

    struct Fit {
        std::uint64_t cap = 0;    // connections served
        std::uint64_t slack = 0;  // more that are answered 503
        bool lowered = false;     // cap is below what was asked for
    };

    // ForOpenFiles fits `asked` connections, and the slack above them, into
    // `openFiles` descriptors, beside what `ioThreads` event loops hold.
    static Fit ForOpenFiles(std::uint64_t asked, std::uint64_t openFiles, unsigned ioThreads);

    void Set(const Fit& fit) { fit_ = fit; }
    std::uint64_t Cap() const { return fit_.cap; }
    std::uint64_t Slack() const { return fit_.slack; }

  private:
    Fit fit_;
};
