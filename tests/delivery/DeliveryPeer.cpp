// DeliveryPeer.cpp - a receiving peer for the delivery tests, in a process
// of its own so that a test can kill it (one host per process).
//
//   delivery_peer URL NAME [--handle-ms N] [--block-after K] [--stall-after K]
//                 [--quit-after K]
//
// Opens as NAME and prints "ready". For every message it writes
// "got <text>" at the start of its handler, straight to the file
// descriptor (no stdio buffer a SIGKILL would lose), then spends N ms in
// the handler (a slow application). After K messages the handler never
// returns (a blocked application). With --stall-after, the handler of the
// message after the first K never returns and writes nothing (an
// application stuck before it could keep the message: its output blocked).
// With --quit-after, once K handlers have returned the main loop closes the
// host as a quitting application does (the close hands over what is queued
// and acknowledges it), prints "closed" and exits 0. Otherwise runs until
// killed; exits 2 when it cannot open.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/p2p/QORP2PHost.h"
#include "platform/threads/QORMainLoop.h"

namespace {

void Say(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s URL NAME [--handle-ms N] [--block-after K] [--stall-after K] "
                     "[--quit-after K]\n",
                     argv[0]);
        return 2;
    }
    int handleMs = 0;
    long blockAfter = -1;
    long stallAfter = -1;
    long quitAfter = -1;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--handle-ms") == 0) handleMs = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--block-after") == 0) blockAfter = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--stall-after") == 0) stallAfter = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "--quit-after") == 0) quitAfter = std::atol(argv[i + 1]);
    }
    long handled = 0;
    long started = 0;
    long returned = 0;
    bool quit = false;
    QORP2PHost host;
    std::string error;
    auto onMessage = [&](const QORP2PReceivedMessage& m) {
        if (stallAfter >= 0 && started++ >= stallAfter) {
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const void* space = std::memchr(m.data, ' ', m.length);
        const std::size_t word =
            space ? static_cast<std::size_t>(static_cast<const char*>(space) - m.data) : m.length;
        Say("got " + std::string(m.data, word));
        if (blockAfter >= 0 && ++handled >= blockAfter) {
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (handleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(handleMs));
        if (quitAfter >= 0 && ++returned >= quitAfter) quit = true;
    };
    if (!host.Open(argv[2], argv[1], onMessage, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    Say("ready");
    for (;;) {
        QORMainLoop::RunUntil([&] { return quit; }, 1000);
        if (quit) {
            host.Close();
            Say("closed");
            return 0;
        }
    }
}
