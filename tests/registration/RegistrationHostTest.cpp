// RegistrationHostTest.cpp - the host-facing peer API against an embedded
// dispatcher: a program that links only the platform becomes a peer, the
// platform loading the transport module by late-type name. One host per
// process (the local peer is process-wide); a second peer runs as the
// registration_peer program.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatcher/QORMsgDispatcher.h"
#include "platform/http/QORHttpClient.h"
#include "platform/p2p/QORP2PHost.h"
#include "platform/p2p/QORP2PPeer.h"
#include "platform/threads/QORMainLoop.h"

// Takes one host through opening, exchanging messages, closing, failed opens and refused sends.
// StartDispatcher has to run before url_ is used, since it builds that address from the port the
// dispatcher was given. The handler made by Collect appends to received_, and the tests pump
// QORMainLoop with Has, WaitForMembers or a dispatcher snapshot as the condition to wait for.
// TearDown closes whatever a test left open.
extern char** environ;

namespace {

struct Received {
    std::string sender;
    bool toGroup;
    std::string subject;
    std::string type;
    std::string data;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then let go).
int UnusedPort() {
    // The zeroed sin_port asks the system to choose a free port, and getsockname then tells which.
    // Without a listen, connections to it are refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    // The port is held in network byte order: 8080 is stored as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without the conversion.
    return ntohs(address.sin_port);
}

class RegistrationHost : public ::testing::Test {
  protected:
    void StartDispatcher(std::uint32_t holdMs) {
        QORMsgDispatcher::Settings settings;
        // Port 0 leaves the choice to the system, so tests running side by side do not collide;
        // the real number is known only after Start.
        settings.port = 0;
        settings.pathPrefix = "p2p";
        settings.holdMs = holdMs;
        settings.logSink = [](const std::string&) {};
        dispatcher_ = std::make_unique<QORMsgDispatcher>(settings);
        std::string error;
        ASSERT_TRUE(dispatcher_->Start(&error)) << error;
        url_ = "http://127.0.0.1:" + std::to_string(dispatcher_->Port()) + "/p2p";
    }

    QORP2PMessageHandler Collect() {
        // The message is copied into strings of our own, the data by its length, so zero bytes in
        // it survive. The handler holds the fixture's address and must not run once the fixture is
        // gone.
        return [this](const QORP2PReceivedMessage& m) {
            received_.push_back(
                {m.sender, m.toGroup, m.subject, m.type, std::string(m.data, m.length)});
        };
    }

    // Compares the whole data but neither subject nor type, and a message delivered twice looks
    // like one; a test that cares has to count for itself.
    bool Has(const std::string& sender, bool toGroup, const std::string& data) const {
        for (const Received& r : received_)
            if (r.sender == sender && r.toGroup == toGroup && r.data == data) return true;
        return false;
    }

    // Runs the main loop until the dispatcher shows `members` group members.
    bool WaitForMembers(std::uint64_t members) {
        return QORMainLoop::RunUntil([&] { return dispatcher_->Snapshot().members >= members; },
                                     10000);
    }

    void TearDown() override {
        // Runs after a failed ASSERT too, hence the null check below. The host goes first, while
        // its dispatcher is still there to talk to.
        host_.Close();
        if (dispatcher_) dispatcher_->Stop();
    }

    // Declared first and so destroyed last, after received_, which its handler writes to: TearDown
    // has to close it before that.
    QORP2PHost host_;
    std::unique_ptr<QORMsgDispatcher> dispatcher_;
    std::string url_;
    std::vector<Received> received_;
};

TEST_F(RegistrationHost, PeersExchangeThroughTheGroupAndDirectly) {
    StartDispatcher(1000);
    std::string error;
    ASSERT_TRUE(host_.Open("alice", url_.c_str(), Collect(), &error)) << error;
    ASSERT_TRUE(host_.IsOpen());
    // Alice has to be a member before bob starts, or his group message could go out without her.
    ASSERT_TRUE(WaitForMembers(1));

    const std::string toSelf = "a note to myself";
    ASSERT_EQ(host_.SendToPeer("alice", "note", "text", toSelf.data(), toSelf.size()), S_OK);

    // bob: sends to the group and to alice, then waits for alice's two.
    int bobOut[2];
    ASSERT_EQ(pipe(bobOut), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, bobOut[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, bobOut[0]);
    const char* argv[] = {QOR_REGISTRATION_PEER, url_.c_str(), "bob", "alice", nullptr};
    pid_t bob = 0;
    // posix_spawn returns the error number itself, 0 for success. The argument list must end with
    // a null pointer.
    ASSERT_EQ(posix_spawn(&bob, QOR_REGISTRATION_PEER, &actions, nullptr, const_cast<char**>(argv),
                          environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    // Bob's copy must be the last open write end: with ours still open, the read loop below would
    // never see the end of the output.
    close(bobOut[1]);

    EXPECT_TRUE(QORMainLoop::RunUntil(
        [&] {
            return Has("bob", true, "group from bob") && Has("bob", false, "direct from bob") &&
                   Has("alice", false, toSelf);
        },
        15000));
    // Bob has to be counted as the second member before alice sends to the group, or he could miss
    // her message and never finish.
    ASSERT_TRUE(WaitForMembers(2));
    const std::string group = "group from alice";
    const std::string direct = "direct from alice";
    EXPECT_EQ(host_.SendToGroup("hello", "text", group.data(), group.size()), S_OK);
    EXPECT_EQ(host_.SendToPeer("bob", "hello", "text", direct.data(), direct.size()), S_OK);

    int status = -1;
    // WNOHANG returns 0 while bob runs, so the main loop keeps serving alice's host in the
    // meantime; a blocking wait would stop it.
    const bool ended =
        QORMainLoop::RunUntil([&] { return waitpid(bob, &status, WNOHANG) == bob; }, 15000);
    if (!ended) {
        // Killing bob lets the blocking waitpid return and closes his end of the pipe, so what he
        // printed can still be read and reported.
        kill(bob, SIGKILL);
        waitpid(bob, &status, 0);
    }
    std::string bobSaw;
    char buffer[512];
    // Read only after bob has ended, so his output has to fit into the pipe's buffer.
    for (ssize_t n; (n = read(bobOut[0], buffer, sizeof buffer)) > 0;) bobSaw.append(buffer, n);
    close(bobOut[0]);
    ASSERT_TRUE(ended) << "bob did not finish; he saw:\n" << bobSaw;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "bob saw:\n" << bobSaw;
    EXPECT_NE(bobSaw.find("alice group hello text group from alice\n"), std::string::npos)
        << bobSaw;
    EXPECT_NE(bobSaw.find("alice direct hello text direct from alice\n"), std::string::npos)
        << bobSaw;

    // What alice got, each once, with its subject and type; her own group
    // message is not given back to her.
    int fromBob = 0;
    for (const Received& r : received_) {
        EXPECT_FALSE(r.sender == "alice" && r.toGroup) << "own group message delivered";
        if (r.sender == "bob") {
            ++fromBob;
            EXPECT_EQ(r.subject, "hello");
            EXPECT_EQ(r.type, "text");
        }
    }
    // One group and one direct message; a repeated delivery would make it 3, which Has cannot
    // notice.
    EXPECT_EQ(fromBob, 2);
}

TEST_F(RegistrationHost, CloseEndsAHeldPollAtOnceAndTheHostOpensAgain) {
    // A hold of 25 seconds is far beyond the one second allowed to Close below, so waiting the
    // poll out cannot pass.
    StartDispatcher(25000);
    std::string error;
    ASSERT_TRUE(host_.Open("carol", url_.c_str(), Collect(), &error)) << error;
    // Close is timed only once the dispatcher really holds a poll; earlier there might be nothing
    // to interrupt.
    ASSERT_TRUE(
        QORMainLoop::RunUntil([&] { return dispatcher_->Snapshot().heldPolls >= 1; }, 10000));

    const auto start = std::chrono::steady_clock::now();
    host_.Close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1)) << "Close waited for the held poll";
    EXPECT_FALSE(host_.IsOpen());
    EXPECT_EQ(QORP2PPeer::GetLocalPeer(), nullptr);
    EXPECT_FALSE(QORHttpClient::IsCancelled());

    // Everything was put back: the host opens, polls and receives again.
    ASSERT_TRUE(host_.Open("carol", url_.c_str(), Collect(), &error)) << error;
    const std::string text = "after reopening";
    ASSERT_EQ(host_.SendToPeer("carol", "s", "t", text.data(), text.size()), S_OK);
    EXPECT_TRUE(QORMainLoop::RunUntil([&] { return Has("carol", false, text); }, 10000));
}

TEST_F(RegistrationHost, OpenFailsClearlyAndUndoesEverything) {
    const std::string nobody = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/p2p";
    const struct {
        const char* name;
        std::string url;
        const char* says;
    } cases[] = {
        {"dave", nobody, "did not answer the probe"},
        {"dave", "ftp://127.0.0.1/p2p", ""},
        {"", "http://127.0.0.1:8080/p2p", ""},
    };
    // All rounds use the same host_, so each failed Open must leave it closed and the process
    // without a local peer for the next one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string error;
        EXPECT_FALSE(host_.Open(c.name, c.url.c_str(), Collect(), &error));
        EXPECT_FALSE(error.empty());
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_FALSE(host_.IsOpen());
        EXPECT_EQ(QORP2PPeer::GetLocalPeer(), nullptr);
    }

    // Nothing of the failed attempts stays in the way.
    StartDispatcher(1000);
    std::string error;
    ASSERT_TRUE(host_.Open("dave", url_.c_str(), Collect(), &error)) << error;
    const std::string text = "works now";
    ASSERT_EQ(host_.SendToPeer("dave", "s", "t", text.data(), text.size()), S_OK);
    EXPECT_TRUE(QORMainLoop::RunUntil([&] { return Has("dave", false, text); }, 10000));
}

TEST_F(RegistrationHost, SendsThatCannotGoFail) {
    const char byte = 'x';
    // No dispatcher has been started yet: the refusal comes from the host alone.
    EXPECT_EQ(host_.SendToGroup("s", "t", &byte, 1), E_FAIL) << "not open";
    EXPECT_EQ(host_.SendToPeer("erin", "s", "t", &byte, 1), E_FAIL) << "not open";

    StartDispatcher(1000);
    std::string error;
    ASSERT_TRUE(host_.Open("erin", url_.c_str(), Collect(), &error)) << error;
    // A length the endpoints cannot take is refused before a byte is read.
    const std::size_t tooLong = std::size_t(INT32_MAX) + 1;
    // INT32_MAX + 1 is 2147483648, one more than a signed 32-bit length can hold.
    EXPECT_EQ(host_.SendToGroup("s", "t", &byte, tooLong), E_FAIL);
    EXPECT_EQ(host_.SendToPeer("erin", "s", "t", &byte, tooLong), E_FAIL);
    // A null pointer is refused only together with a length: 1 fails, 0 is a valid empty message.
    EXPECT_EQ(host_.SendToPeer("erin", "s", "t", nullptr, 1), E_FAIL);
    EXPECT_EQ(host_.SendToPeer("erin", "s", "t", nullptr, 0), S_OK) << "an empty message goes";

    // The dispatcher gone: the endpoint's failure comes back.
    dispatcher_->Stop();
    // Any failure code will do here, unlike the exact E_FAIL of the host's own refusals above.
    EXPECT_TRUE(FAILED(host_.SendToGroup("s", "t", &byte, 1)));
    EXPECT_TRUE(FAILED(host_.SendToPeer("erin", "s", "t", &byte, 1)));
}

}  // namespace
