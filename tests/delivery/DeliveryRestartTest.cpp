// Group sends right after a dispatcher restart: SIGKILL and SIGTERM, with
// and without a state file. A group send answered 200 must reach every peer
// that polls within the linger time, also peers the restarted dispatcher
// has not seen yet. The dispatcher and the peers are the programs.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/QORPeerProcess.h"
#include "dispatcher/store/QORMsgStateFile.h"
#include "support/QORTempFolder.h"
#include "tests/delivery/DeliveryTestSupport.h"
#include "tests/support/QORTestDispatcherProgram.h"

namespace {

using namespace delivery_test;

// The dispatcher on the port the peers know, with a state file or without.
bool StartDispatcher(QORTestDispatcherProgram& dispatcher, int port, const std::string& stateFile) {
    std::vector<std::string> args{"--hold-ms", "500"};
    if (!stateFile.empty()) {
        args.push_back("--state-file");
        args.push_back(stateFile);
    }
    return dispatcher.Start(args, {.port = port, .readStartLine = true});
}

std::unique_ptr<QORPeerProcess> StartPeer(const std::string& name, const std::string& url) {
    auto peer = std::make_unique<QORPeerProcess>(name);
    std::string error;
    // Only texts travel here: nothing to save, nothing left in the build tree.
    if (!peer->Start(QOR_PEER_PROGRAM, {"--dispatcher", url, "--no-files"}, &error) ||
        !peer->WaitReady(kStart, &error)) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    // Its own ping coming back proves it polls: a member.
    peer->Command("tell " + name + " ping");
    auto line = peer->WaitFor({"recv"}, kArrive);
    if (!line || line->Get("text") != "ping") {
        ADD_FAILURE() << name << " did not hear its own ping";
        return nullptr;
    }
    return peer;
}

// Waits until the state file names `members` members.
bool StateFileHasMembers(const std::string& path, std::size_t members) {
    return WaitUntil([&] {
        std::vector<QORMsgStore::Saved> saved;
        std::string error;
        if (!QORMsgStateFile::Read(path, saved, nullptr, &error)) return false;
        std::size_t n = 0;
        for (const auto& box : saved) n += box.member ? 1 : 0;
        return n == members;
    });
}

TEST(DeliveryRestart, GroupSendsAtOnceAfterEachRestartReachEveryPeer) {
    QORTempFolder folder("qor-restart");
    ASSERT_FALSE(folder.Path().empty());
    const std::string stateFile = folder.Path() + "/mailboxes.state";
    const int port = QORTestPort::Free();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/p2p";

    QORTestDispatcherProgram dispatcher(QOR_DISPATCHER_PROGRAM, folder.Path());
    ASSERT_TRUE(StartDispatcher(dispatcher, port, ""));
    auto alice = StartPeer("alice", url);
    auto bob = StartPeer("bob", url);
    auto carol = StartPeer("carol", url);
    ASSERT_TRUE(alice && bob && carol);

    struct Restart {
        const char* what;
        int signal;
        bool stateBefore;  // the dispatcher that goes had a state file
        bool stateAfter;   // the one that comes has one
    };
    const Restart restarts[] = {
        {"SIGKILL without a state file", SIGKILL, false, false},
        {"SIGTERM without a state file", SIGTERM, false, true},
        {"SIGKILL with a state file", SIGKILL, true, true},
        {"SIGTERM with a state file", SIGTERM, true, true},
    };
    int round = 0;
    for (const Restart& r : restarts) {
        SCOPED_TRACE(r.what);
        // What a crash leaves behind is what was saved while running.
        if (r.stateBefore) {
            ASSERT_TRUE(StateFileHasMembers(stateFile, 3));
        }
        EXPECT_TRUE(dispatcher.Stop(r.signal)) << "the dispatcher did not end";
        ASSERT_TRUE(StartDispatcher(dispatcher, port, r.stateAfter ? stateFile : ""));
        if (r.stateBefore) {
            EXPECT_NE(dispatcher.StartLine().find("(3 mailboxes restored)"), std::string::npos)
                << dispatcher.StartLine();
        }

        // At once: the peers are still backing off from the refused polls.
        const std::string text = "after restart " + std::to_string(++round);
        bool sent = false;
        for (int attempt = 0; attempt < 3 && !sent; ++attempt) {
            carol->Command("say " + text);
            auto line = carol->WaitFor({"sent", "error"}, kArrive);
            ASSERT_TRUE(line) << "carol did not answer the send";
            sent = line->verb == "sent";
        }
        ASSERT_TRUE(sent);
        for (QORPeerProcess* peer : {alice.get(), bob.get()}) {
            auto line = peer->WaitFor({"recv"}, kArrive);
            ASSERT_TRUE(line) << peer->Name() << " never got \"" << text << "\"";
            EXPECT_EQ(line->Get("text"), text) << peer->Name();
            EXPECT_EQ(line->Get("to"), "group") << peer->Name();
        }
    }
}

}  // namespace
