// QORPeerSignalWatcher.h - turns SIGINT and SIGTERM into the peer's quit, so
// that Ctrl-C and a service manager's stop end it as `quit` does: what is
// queued is delivered, `bye` is printed, and the exit code is the usual one.
//
// Start blocks both signals for the calling thread and for every thread it
// starts later, so call it before any other thread exists; a thread of its
// own then sleeps in poll() on a signalfd and a stop event, and wakes only
// for one of them. The first signal calls the handler (once); a second one
// ends the process at once with 128 + the signal, for a peer that does not
// come to an end.
//
// Start and Stop run on the main thread; the handler runs on the watcher's
// thread. Stop sets the stop event and joins the thread at once. Both are
// safe to call more than once.
#pragma once

#include <functional>
#include <string>
#include <thread>

class QORPeerSignalWatcher {
  public:
    // The watcher thread's name (at most 15 characters).
    static constexpr const char* kThreadName = "qor-peer-signal";

    // Receives the signal's number.
    using Handler = std::function<void(int signal)>;

    QORPeerSignalWatcher() = default;
    ~QORPeerSignalWatcher();

    // False, with *error saying why, when the descriptors or the thread
    // cannot be made; the signals are then left as they were.
    bool Start(Handler handler, std::string* error);
    void Stop();

    QORPeerSignalWatcher(const QORPeerSignalWatcher&) = delete;
    QORPeerSignalWatcher& operator=(const QORPeerSignalWatcher&) = delete;

  private:
    void WaitLoop();
    void CloseDescriptors();

    Handler handler_;
    int signalFd_ = -1;  // owned: SIGINT and SIGTERM, read by the thread
    int stopFd_ = -1;    // owned: an eventfd that Stop writes, the thread polls
    std::thread thread_;
};
