// QORPeerSignalWatcher.h - turns SIGINT and SIGTERM into the peer's quit, so
// that Ctrl-C and a service manager's stop end it as `quit` does: what is
// queued is delivered, `bye` is printed, and the exit code is the usual one.
//
// Start blocks both signals for the calling thread and for every thread it
// starts later, so call it before any other thread exists; a thread of its
// own then waits for them. The first signal calls the handler (once); a
// second one ends the process at once with 128 + the signal, for a peer
// that does not come to an end.
//
// Start and Stop run on the main thread; the handler runs on the watcher's
// thread. Stop joins it within a wait slice. Safe to call more than once.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

class QORPeerSignalWatcher {
  public:
    // How often the waiting thread looks whether Stop was called.
    static constexpr int kWaitSliceMs = 100;

    // Receives the signal's number.
    using Handler = std::function<void(int signal)>;

    QORPeerSignalWatcher() = default;
    ~QORPeerSignalWatcher();

    void Start(Handler handler);
    void Stop();

    QORPeerSignalWatcher(const QORPeerSignalWatcher&) = delete;
    QORPeerSignalWatcher& operator=(const QORPeerSignalWatcher&) = delete;

  private:
    void WaitLoop();

    Handler handler_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
