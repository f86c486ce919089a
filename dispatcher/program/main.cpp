// qor-msgdispatcher: runs the message dispatcher until SIGINT, SIGTERM,
// SIGHUP or SIGQUIT, each a graceful stop; SIGUSR1 reads the key files again.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "dispatcher/QORMsgDispatcher.h"
#include "dispatcher/auth/QORMsgKeyFile.h"
#include "dispatcher/auth/QORMsgToken.h"
#include "dispatcher/program/QORMsgConfigCheck.h"
#include "dispatcher/program/QORMsgDispatcherOptions.h"
#include "dispatcher/program/QORMsgServiceNotifier.h"
#include "support/QORHeap.h"
#include "version/QORVersion.h"

namespace {

// Written whole under a temporary name first, so a script polling for the
// file never reads half a number.
bool WritePortFile(const std::string& path, unsigned port, std::string& why) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
        why = "cannot create " + tmp;
        return false;
    }
    const bool written = std::fprintf(f, "%u\n", port) > 0;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path;
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// qor-msgdispatcher token NAME: signs with the last key, the newest one
// when keys are added at the end of the file.
int PrintToken(const QORMsgDispatcherOptions::Result& options) {
    std::string why;
    auto keys = QORMsgKeyFile::Read(options.settings.authKeyFile, &why);
    if (!keys) {
        std::cerr << "qor-msgdispatcher: " << why << "\n";
        return 1;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto kind = options.tokenAdmin ? QORMsgToken::Kind::Admin : QORMsgToken::Kind::Peer;
    std::cout << QORMsgToken::Make(keys->back(), options.tokenName, now + options.tokenSeconds,
                                   kind, options.tokenRights)
              << "\n";
    return std::cout.flush() ? 0 : 1;
}

// new-key --out FILE: made with O_EXCL and mode 0600, so that the key is
// never readable by others, not even for a moment, and no file is replaced
// (a key file replaced by mistake would refuse every token it signed).
int WriteNewKeyFile(const std::string& path, const std::string& secret) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        std::cerr << "qor-msgdispatcher: new-key --out " << path << ": " << std::strerror(error)
                  << (error == EEXIST ? " (it is never replaced: to add a key for rotation, "
                                        "append: qor-msgdispatcher new-key >> FILE)"
                                      : "")
                  << "\n";
        return 1;
    }
    const std::string line = secret + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !synced || !closed) {
        std::cerr << "qor-msgdispatcher: new-key --out " << path
                  << ": cannot write: " << std::strerror(errno) << "\n";
        ::unlink(path.c_str());
        return 1;
    }
    return 0;
}

int PrintNewKey(const std::string& outFile) {
    const std::string secret = QORMsgToken::NewSecret();
    if (secret.empty()) {
        std::cerr << "qor-msgdispatcher: the random generator failed\n";
        return 1;
    }
    if (!outFile.empty()) return WriteNewKeyFile(outFile, secret);
    // `new-key > keys` makes the file as the shell's umask says, usually
    // readable by everyone: the key is printed, and the fix is said.
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) &&
        (out.st_mode & (S_IRGRP | S_IROTH)) != 0)
        std::cerr << "qor-msgdispatcher: warning: the key goes to a file that others can read: "
                     "chmod 600 it, or use new-key --out FILE\n";
    std::cout << secret << "\n";
    return std::cout.flush() ? 0 : 1;
}

// The soft open-file limit is often far below the hard one (1024 against
// hundreds of thousands); every connection takes a descriptor, so take what
// the hard limit allows. Says why when it cannot.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "qor-msgdispatcher: cannot raise the open-file limit from " << soft << " to "
                  << limit.rlim_max << "; connections are capped to fit " << soft << std::endl;
    }
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGQUIT:
            return "SIGQUIT";
    }
    return "a signal";
}

// While the dispatcher runs, on a thread of its own: READY=1 once the store
// answers (at once for the memory store), then WATCHDOG=1 at a third of the
// watchdog's time while every I/O thread turns. Does nothing outside a
// notify unit.
class ServiceReporter {
  public:
    // Polling for the store's first answer: quick, since the start waits.
    static constexpr auto kReadyPoll = std::chrono::milliseconds(50);

    ServiceReporter(const QORMsgServiceNotifier& notifier, QORMsgDispatcher& dispatcher)
        : notifier_(notifier), dispatcher_(dispatcher) {
        if (notifier_.Enabled()) thread_ = std::thread([this] { Run(); });
    }
    // Stop ends the thread, then says STOPPING=1; once.
    void Stop() {
        if (stopped_) return;
        stopped_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        Send("STOPPING=1");
    }
    ~ServiceReporter() { Stop(); }

  private:
    void Run() {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        const auto watchdog = duration_cast<milliseconds>(notifier_.Watchdog());
        const auto ping = std::max(milliseconds(1), watchdog / 3);
        // A thread counts as stuck when it has not beaten for a ping's
        // time, and never sooner than four of its beats.
        const auto within = std::max(ping, milliseconds(2000));
        bool ready = false;
        bool stuck = false;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            if (!ready && dispatcher_.Snapshot().storeUp) {
                ready = true;
                Send("READY=1\nSTATUS=listening on port " + std::to_string(dispatcher_.Port()));
            }
            if (ready && watchdog.count() > 0) {
                const bool alive = dispatcher_.IoThreadsAlive(within);
                if (alive) {
                    Send("WATCHDOG=1");
                } else if (!stuck) {
                    dispatcher_.Log(
                        QORMsgDispatcherSettings::LogLevel::Error,
                        "qor-msgdispatcher: an I/O thread has not turned its loop for " +
                            std::to_string(within.count()) +
                            " ms: the watchdog is not fed, the service manager will restart it");
                }
                stuck = !alive;
            }
            const auto wait = !ready ? std::chrono::duration_cast<milliseconds>(kReadyPoll)
                              : watchdog.count() > 0 ? ping
                                                     : milliseconds::max();
            if (wait == milliseconds::max()) {
                wake_.wait(lock, [this] { return stop_; });
            } else {
                wake_.wait_for(lock, wait, [this] { return stop_; });
            }
        }
    }
    void Send(const std::string& state) {
        std::string why;
        if (!notifier_.Send(state, &why))
            dispatcher_.Log(
                QORMsgDispatcherSettings::LogLevel::Warn,
                "qor-msgdispatcher: cannot tell the service manager " + state + ": " + why);
    }

    const QORMsgServiceNotifier& notifier_;
    QORMsgDispatcher& dispatcher_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool stopped_ = false;  // the controlling thread's
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    QORHeap::Tune(QORHeap::Profile::Server);
    auto options = QORMsgDispatcherOptions::Parse(
        argc, argv, [](const char* name) -> const char* { return std::getenv(name); });
    switch (options.action) {
        case QORMsgDispatcherOptions::Action::Help:
            std::cout << QORMsgDispatcherOptions::HelpText();
            return 0;
        case QORMsgDispatcherOptions::Action::Version:
            std::cout << QORVersion::Line("qor-msgdispatcher") << "\n";
            return 0;
        case QORMsgDispatcherOptions::Action::Error:
            // One line, and where to look: not the whole help.
            std::cerr << "qor-msgdispatcher: " << options.error
                      << (options.error.find("--help") == std::string::npos ? " (see --help)" : "")
                      << "\n";
            return 2;
        case QORMsgDispatcherOptions::Action::Token:
            return PrintToken(options);
        case QORMsgDispatcherOptions::Action::NewKey:
            return PrintNewKey(options.newKeyFile);
        case QORMsgDispatcherOptions::Action::CheckConfig:
            return QORMsgConfigCheck::Run(options, std::cout) ? 0 : 1;
        case QORMsgDispatcherOptions::Action::Run:
            break;
    }

    // Blocked before the I/O threads start, so that they inherit the mask and
    // the signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A closed terminal (SIGHUP) or Ctrl-\ (SIGQUIT) must not lose the
    // mailboxes either: both stop as SIGTERM does. No setting is reloaded on
    // SIGHUP; the key files are read again on SIGUSR1.
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGQUIT);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);

    RaiseOpenFileLimit();
    QORMsgDispatcher dispatcher(options.settings);
    for (const std::string& warning : options.warnings)
        dispatcher.Log(QORMsgDispatcherSettings::LogLevel::Warn,
                       "qor-msgdispatcher: warning: " + warning);
    if (!dispatcher.Start()) return 1;  // Start logged why
    if (!options.portFile.empty()) {
        std::string why;
        if (!WritePortFile(options.portFile, dispatcher.Port(), why)) {
            std::cerr << "qor-msgdispatcher: " << why << "\n";
            dispatcher.Stop();
            return 1;
        }
    }

    // Started after the signals are blocked: it inherits the mask.
    const auto notifier = QORMsgServiceNotifier::FromEnvironment(
        [](const char* name) -> const char* { return std::getenv(name); });
    ServiceReporter reporter(notifier, dispatcher);

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0 || received == SIGUSR1) {
        // A refused file keeps the keys in force; ReloadAuth logged why.
        if (received == SIGUSR1) dispatcher.ReloadAuth();
        received = 0;
    }
    dispatcher.Log(std::string("qor-msgdispatcher: ") + SignalName(received) + ", stopping");
    reporter.Stop();
    return dispatcher.Stop() ? 0 : 1;
}
