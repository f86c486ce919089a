// RegistrationHostFailureTest.cpp - the host API says why an Open or a send
// failed: each cause, made for real against an embedded dispatcher on
// loopback (or nothing listening), comes back as its own reason, and the
// dispatcher's reachability is told once per change, not per failed poll.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "dispatcher/QORMsgDispatcher.h"
#include "platform/http/QORHttpSettings.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PHost.h"
#include "platform/threads/QORMainLoop.h"
#include "tests/support/QORTestCertificates.h"

namespace {

// A port on 127.0.0.1 that nothing listens on (bound once, then let go).
int UnusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// One cause: how the dispatcher and the client are set up, what is done,
// and what the reason must say.
struct Cause {
    const char* name;
    // Adjusts the dispatcher's settings; null: no dispatcher at all.
    std::function<void(QORMsgDispatcher::Settings&)> dispatcher;
    bool https;
    bool wrongCa;       // the client trusts an unrelated CA
    const char* path;   // the peers' dispatcher path
    bool failsAtOpen;   // else the send fails
    std::size_t bytes;  // the message sent to "nobody" (twice when fullAfterOne)
    bool fullAfterOne;  // the first send fills the mailbox
    std::vector<const char*> says;
};

void PrintTo(const Cause& cause, std::ostream* out) { *out << cause.name; }

class RegistrationHostFailure : public ::testing::TestWithParam<Cause> {
  protected:
    void TearDown() override {
        host_.Close();
        if (dispatcher_) dispatcher_->Stop();
        QORHttpSettings::Reset();
        QORP2PCoreSettings::Restore();
    }

    QORP2PHost host_;
    std::unique_ptr<QORMsgDispatcher> dispatcher_;
};

TEST_P(RegistrationHostFailure, TheReasonNamesTheCause) {
    const Cause& c = GetParam();
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();

    int port = UnusedPort();
    if (c.dispatcher) {
        QORMsgDispatcher::Settings settings;
        settings.port = 0;
        settings.pathPrefix = "p2p";
        settings.holdMs = 1000;
        settings.logSink = [](const std::string&) {};
        if (c.https) {
            settings.tlsCert = certs.serverCert;
            settings.tlsKey = certs.serverKey;
        }
        c.dispatcher(settings);
        dispatcher_ = std::make_unique<QORMsgDispatcher>(settings);
        std::string error;
        ASSERT_TRUE(dispatcher_->Start(&error)) << error;
        port = dispatcher_->Port();
    }
    QORHttpSettings http = QORHttpSettings::Get();
    http.caFile = c.wrongCa ? certs.otherCaFile : certs.caFile;
    ASSERT_TRUE(QORHttpSettings::Set(http));

    const std::string url = std::string(c.https ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(port) + "/" + c.path;
    std::string reason;
    const bool opened = host_.Open("alice", url.c_str(), nullptr, &reason);
    if (c.failsAtOpen) {
        ASSERT_FALSE(opened);
        EXPECT_NE(reason.find("did not answer the probe: "), std::string::npos) << reason;
    } else {
        ASSERT_TRUE(opened) << reason;
        const std::string data(c.bytes, 'x');
        if (c.fullAfterOne) {
            ASSERT_EQ(host_.SendToPeer("nobody", "s", "t", data.data(), data.size(), &reason), S_OK)
                << reason;
        }
        ASSERT_NE(host_.SendToPeer("nobody", "s", "t", data.data(), data.size(), &reason), S_OK);
    }
    for (const char* words : c.says) EXPECT_NE(reason.find(words), std::string::npos) << reason;
}

auto Plain = [](QORMsgDispatcher::Settings&) {};

INSTANTIATE_TEST_SUITE_P(
    Causes, RegistrationHostFailure,
    ::testing::Values(
        Cause{"ConnectionRefused",
              nullptr,
              false,
              false,
              "p2p",
              true,
              0,
              false,
              {"cannot connect", "127.0.0.1", "Connection refused"}},
        Cause{"WrongPath", Plain, false, false, "elsewhere", true, 0, false, {"HTTP 404: "}},
        Cause{
            "UntrustedCa", Plain, true, true, "p2p", true, 0, false, {"TLS failed", "certificate"}},
        Cause{"HostNameMismatch",
              [](QORMsgDispatcher::Settings& s) {
                  s.tlsCert = QORTestCertificates::Shared().wrongHostCert;
                  s.tlsKey = QORTestCertificates::Shared().wrongHostKey;
              },
              true,
              false,
              "p2p",
              true,
              0,
              false,
              {"TLS failed", "host name"}},
        Cause{"BodyTooLarge",
              [](QORMsgDispatcher::Settings& s) { s.maxBodyBytes = 1024; },
              false,
              false,
              "p2p",
              false,
              4096,
              false,
              {"HTTP 413: ", "1024"}},
        Cause{"MailboxFull",
              [](QORMsgDispatcher::Settings& s) { s.mailboxMaxMessages = 1; },
              false,
              false,
              "p2p",
              false,
              10,
              true,
              {"HTTP 503: "}},
        Cause{"OverTheLocalLimit",
              [](QORMsgDispatcher::Settings&) {
                  QORP2PCoreSettings core = QORP2PCoreSettings::Get();
                  core.maxMessageBytes = 1024;
                  ASSERT_TRUE(QORP2PCoreSettings::Set(core));
              },
              false,
              false,
              "p2p",
              false,
              2048,
              false,
              {"2048 bytes", "limit of 1 KiB", "nothing was sent"}}),
    [](const ::testing::TestParamInfo<Cause>& info) { return std::string(info.param.name); });

// Polls that fail while the dispatcher is gone are told once, with the
// reason, and its return once: not once per failed poll.
TEST(RegistrationHostReachability, LostAndRegainedAreEachToldOnce) {
    QORMsgDispatcher::Settings settings;
    settings.port = 0;
    settings.pathPrefix = "p2p";
    settings.holdMs = 200;
    settings.logSink = [](const std::string&) {};
    auto dispatcher = std::make_unique<QORMsgDispatcher>(settings);
    std::string error;
    ASSERT_TRUE(dispatcher->Start(&error)) << error;
    settings.port = dispatcher->Port();
    const std::string url = "http://127.0.0.1:" + std::to_string(settings.port) + "/p2p";

    std::mutex mutex;
    std::vector<std::string> told;  // "down: REASON" or "up"
    auto count = [&] {
        std::lock_guard lock(mutex);
        return told.size();
    };
    QORP2PHost host;
    host.SetReachabilityHandler([&](QORP2PHost::Reachability state, const std::string& reason) {
        std::lock_guard lock(mutex);
        told.push_back(state == QORP2PHost::Reachability::Reachable     ? "up"
                       : state == QORP2PHost::Reachability::Unreachable ? "down: " + reason
                                                                        : "refused: " + reason);
    });
    ASSERT_TRUE(host.Open("alice", url.c_str(), nullptr, &error)) << error;

    ASSERT_TRUE(dispatcher->Stop(&error)) << error;
    dispatcher.reset();
    // The port stays taken while the dispatcher is away (bound, never
    // listening: connections are refused), so that no dispatcher of a test
    // running beside this one takes it and answers the polls.
    const int placeholder = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(placeholder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(settings.port);
    ASSERT_EQ(bind(placeholder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(QORMainLoop::RunUntil([&] { return count() >= 1; }, 10000));
    // Long enough for several failed polls and their back-off.
    QORMainLoop::RunFor(600);
    EXPECT_EQ(count(), 1u);

    close(placeholder);
    dispatcher = std::make_unique<QORMsgDispatcher>(settings);
    ASSERT_TRUE(dispatcher->Start(&error)) << error;
    EXPECT_TRUE(QORMainLoop::RunUntil([&] { return count() >= 2; }, 10000));
    QORMainLoop::RunFor(300);
    host.Close();
    dispatcher->Stop();

    std::lock_guard lock(mutex);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].rfind("down: ", 0), 0u) << told[0];
    // The dispatcher going away may reset the poll in flight or refuse the
    // next one: either way a reason comes with it.
    EXPECT_GT(told[0].size(), std::string("down: ").size()) << told[0];
    EXPECT_EQ(told[1], "up");
}

}  // namespace
