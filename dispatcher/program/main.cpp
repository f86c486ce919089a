// qor-msgdispatcher: runs the message dispatcher until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "dispatcher/QORMsgDispatcher.h"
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
        case QORMsgDispatcherOptions::Action::Run:
            break;
    }

    // Blocked before the I/O thread starts, so that it inherits the mask and
    // the signals reach only sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);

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
    while (sigwait(&stopSignals, &received) != 0) {
    }
    dispatcher.Log(std::string("qor-msgdispatcher: ") +
                   (received == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping");
    return dispatcher.Stop() ? 0 : 1;
}
