// RegistrationPeer.cpp - a second peer for the host tests, in a process of
// its own (the local peer is process-wide, so one host per process).
//
//   registration_peer URL NAME OTHER
// Opens as NAME, sends "group from NAME" to the group and "direct from NAME"
// to OTHER, then waits up to 10 s for one group and one direct message from
// OTHER. Prints one line per message received ("<sender> group|direct
// <subject> <type> <bytes>") and exits 0 when both came, 1 when not, 2 when
// it could not open or send.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/p2p/QORP2PHost.h"
#include "platform/threads/QORMainLoop.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL NAME OTHER\n", argv[0]);
        return 2;
    }
    const std::string name = argv[2];
    const std::string other = argv[3];
    bool gotGroup = false;
    bool gotDirect = false;
    QORP2PHost host;
    std::string error;
    auto onMessage = [&](const QORP2PReceivedMessage& m) {
        std::printf("%s %s %s %s %.*s\n", m.sender, m.toGroup ? "group" : "direct", m.subject,
                    m.type, static_cast<int>(m.length), m.data);
        std::fflush(stdout);
        if (other == m.sender) (m.toGroup ? gotGroup : gotDirect) = true;
    };
    if (!host.Open(name.c_str(), argv[1], onMessage, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const std::string group = "group from " + name;
    const std::string direct = "direct from " + name;
    if (host.SendToGroup("hello", "text", group.data(), group.size()) != S_OK ||
        host.SendToPeer(other.c_str(), "hello", "text", direct.data(), direct.size()) != S_OK) {
        std::fprintf(stderr, "send failed\n");
        return 2;
    }
    const bool both = QORMainLoop::RunUntil([&] { return gotGroup && gotDirect; }, 10000);
    host.Close();
    return both ? 0 : 1;
}
