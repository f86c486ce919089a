// consumer.cpp - becomes a peer through the installed host API, sends
// itself one message through the dispatcher at argv[1] and waits for it.
// Exit 0 when it came back intact.
// The other SDK first, then the host API: it must build after it.
// clang-format off
#include "foreign_sdk.h"
#include <platform/p2p/QORP2PHost.h>
#include <platform/threads/QORMainLoop.h>
// clang-format on

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qor-consumer DISPATCHER-URL\n");
        return 2;
    }
    QORP2PHost host;
    std::string error;
    std::string received;
    const bool opened = host.Open(
        "consumer", argv[1],
        [&](const QORP2PReceivedMessage& m) { received.assign(m.data, m.length); }, &error);
    if (!opened) {
        std::fprintf(stderr, "qor-consumer: cannot open: %s\n", error.c_str());
        return 1;
    }
    const std::string text = "hello from outside";
    if (qor::Failed(
            host.SendToPeer("consumer", "greeting", "text", text.data(), text.size(), &error))) {
        std::fprintf(stderr, "qor-consumer: send failed: %s\n", error.c_str());
        return 1;
    }
    const bool back = QORMainLoop::RunUntil([&] { return received == text; }, 10000);
    host.Close();
    const HRESULT result = back ? S_OK : E_FAIL;  // the other SDK's names still work
    std::printf("%s\n", SUCCEEDED(result) ? ("received: " + received).c_str() : "nothing came");
    return back ? 0 : 1;
}
