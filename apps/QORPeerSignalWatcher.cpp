#include "apps/QORPeerSignalWatcher.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace {

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

QORPeerSignalWatcher::~QORPeerSignalWatcher() { Stop(); }

void QORPeerSignalWatcher::Start(Handler handler) {
    if (thread_.joinable()) return;
    handler_ = std::move(handler);
    stop_.store(false);
    const sigset_t set = StopSignals();
    // Threads made from here on inherit the mask: the signals reach only
    // the sigtimedwait below, never a handler on some other thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { WaitLoop(); });
}

void QORPeerSignalWatcher::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
}

void QORPeerSignalWatcher::WaitLoop() {
    const sigset_t set = StopSignals();
    const timespec slice{0, kWaitSliceMs * 1000000L};
    bool told = false;
    while (!stop_.load()) {
        const int signal = sigtimedwait(&set, nullptr, &slice);
        if (signal < 0) continue;  // the slice passed (EAGAIN) or EINTR
        if (told) _exit(128 + signal);
        told = true;
        if (handler_) handler_(signal);
    }
}
