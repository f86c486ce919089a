// qor-msgdispatcher: runs the message dispatcher until SIGINT, SIGTERM,
// SIGHUP or SIGQUIT, each a graceful stop; SIGUSR1 reads the key files again.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "dispatcher/QORMsgDispatcher.h"
#include "dispatcher/auth/QORMsgKeyFile.h"
#include "dispatcher/auth/QORMsgToken.h"
#include "dispatcher/program/QORMsgDispatcherOptions.h"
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

int PrintNewKey() {
    const std::string secret = QORMsgToken::NewSecret();
    if (secret.empty()) {
        std::cerr << "qor-msgdispatcher: the random generator failed\n";
        return 1;
    }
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

}  // namespace

int main(int argc, char** argv) {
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
            std::cerr << "qor-msgdispatcher: " << options.error << "\n";
            return 2;
        case QORMsgDispatcherOptions::Action::Token:
            return PrintToken(options);
        case QORMsgDispatcherOptions::Action::NewKey:
            return PrintNewKey();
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
        dispatcher.Log("qor-msgdispatcher: warning: " + warning);
    if (!dispatcher.Start()) return 1;  // Start logged why
    if (!options.portFile.empty()) {
        std::string why;
        if (!WritePortFile(options.portFile, dispatcher.Port(), why)) {
            std::cerr << "qor-msgdispatcher: " << why << "\n";
            dispatcher.Stop();
            return 1;
        }
    }

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0 || received == SIGUSR1) {
        // A refused file keeps the keys in force; ReloadAuth logged why.
        if (received == SIGUSR1) dispatcher.ReloadAuth();
        received = 0;
    }
    dispatcher.Log(std::string("qor-msgdispatcher: ") + SignalName(received) + ", stopping");
    return dispatcher.Stop() ? 0 : 1;
}
