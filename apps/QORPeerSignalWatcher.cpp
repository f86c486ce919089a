#include "apps/QORPeerSignalWatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

namespace {

// After poll() itself failed, the pause before the next one.
constexpr int kRetryAfterFailureMs = 100;

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

QORPeerSignalWatcher::~QORPeerSignalWatcher() { Stop(); }

bool QORPeerSignalWatcher::Start(Handler handler, std::string* error) {
    if (thread_.joinable()) return true;
    const sigset_t set = StopSignals();
    // Threads made from here on inherit the mask: the signals reach only
    // the signalfd below, never a handler on some other thread. Blocked
    // before the descriptor is made, so that none is lost in between.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &set, &before);
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    const int signalErrno = errno;
    if (signalFd_ >= 0) stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (signalFd_ < 0 || stopFd_ < 0) {
        *error =
            std::string(signalFd_ < 0 ? "cannot watch the signals: " : "cannot make an eventfd: ") +
            std::strerror(signalFd_ < 0 ? signalErrno : errno);
        CloseDescriptors();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return false;
    }
    handler_ = std::move(handler);
    try {
        thread_ = std::thread([this] { WaitLoop(); });
    } catch (const std::system_error& e) {
        *error = std::string("cannot start the signal thread: ") + e.what();
        CloseDescriptors();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return false;
    }
    return true;
}

void QORPeerSignalWatcher::Stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // One write to an eventfd whose counter is 0 cannot fail with a valid
    // descriptor, which Start made.
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    CloseDescriptors();
}

void QORPeerSignalWatcher::CloseDescriptors() {
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    signalFd_ = stopFd_ = -1;
}

// On the watcher's thread. No time-out: an idle peer is never woken here.
void QORPeerSignalWatcher::WaitLoop() {
    // Named, so that its wake-ups can be told from the other threads' ones.
    pthread_setname_np(pthread_self(), kThreadName);
    bool told = false;
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            // Out of kernel memory (ENOMEM) is the one failure left with two
            // valid descriptors: wait a little rather than spin or stop
            // watching.
            if (errno != EINTR) ::poll(nullptr, 0, kRetryAfterFailureMs);
            continue;
        }
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        signalfd_siginfo info{};
        if (::read(signalFd_, &info, sizeof info) != ssize_t(sizeof info)) continue;
        const int signal = static_cast<int>(info.ssi_signo);
        if (told) _exit(128 + signal);
        told = true;
        if (handler_) handler_(signal);
    }
}
