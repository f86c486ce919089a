// The limits: each refused so that the sender sees it, and nothing that
// was accepted before is lost.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

using namespace std::chrono_literals;

class DispatcherLimits : public DispatcherStoreTest {};

// A plain TCP connection to the dispatcher, for what libcurl will not do.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{10, 0};  // every read below is bounded
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() { ::close(fd_); }
    bool Connected() const { return connected_; }
    bool Send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads byte by byte until `end` has arrived (or the bound passes).
    std::string ReadUntil(const std::string& end) {
        std::string out;
        char c;
        while (out.size() < 4096 && ::recv(fd_, &c, 1, 0) == 1) {
            out.push_back(c);
            if (out.size() >= end.size() &&
                out.compare(out.size() - end.size(), end.size(), end) == 0)
                break;
        }
        return out;
    }
    // Reads until the dispatcher closes the connection (or the bound passes).
    std::string ReadToClose() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int fd_;
    bool connected_ = false;
};

TEST_P(DispatcherLimits, BodyOverTheLimitIs413AndNotQueued) {
    auto s = TestSettings();
    s.maxBodyBytes = 1000;
    StartDispatcher(s);
    DispatcherClient client;
    EXPECT_EQ(client.Post(PeerUrl("bob"), std::string(1000, 'a')).status, 200);  // at the limit
    auto a = client.Post(PeerUrl("bob"), std::string(1001, 'b'));
    EXPECT_EQ(a.status, 413);
    EXPECT_NE(a.body.find("larger than 1000"), std::string::npos);
    // A big one too, so that the dispatcher's close does not cut its answer.
    EXPECT_EQ(client.Post(GroupUrl(), std::string(4 << 20, 'c')).status, 413);
    auto m = Metrics();
    EXPECT_EQ(m.queuedMessages, 1u);
    EXPECT_EQ(m.messagesRejected, 2u);
}

TEST_P(DispatcherLimits, FullMailboxRefusesWith503AndKeepsWhatItHolds) {
    auto s = TestSettings();
    s.mailboxMaxMessages = 3;
    s.mailboxMaxBytes = 10;
    StartDispatcher(s);
    DispatcherClient client;
    // By count.
    for (const char* m : {"1", "2", "3"}) EXPECT_EQ(client.Post(PeerUrl("count"), m).status, 200);
    auto full = client.Post(PeerUrl("count"), "4");
    EXPECT_EQ(full.status, 503);
    EXPECT_NE(full.body.find("mailbox full"), std::string::npos);
    // By bytes: 6 + 4 fit exactly, one byte more does not.
    EXPECT_EQ(client.Post(PeerUrl("bytes"), "123456").status, 200);
    EXPECT_EQ(client.Post(PeerUrl("bytes"), "7890").status, 200);
    EXPECT_EQ(client.Post(PeerUrl("bytes"), "x").status, 503);

    DispatcherClient poller;
    for (const char* m : {"1", "2", "3"}) EXPECT_EQ(poller.Post(PollUrl("count")).body, m);
    // Acknowledged ones make room again.
    EXPECT_EQ(client.Post(PeerUrl("count"), "4").status, 200);
    EXPECT_EQ(Metrics().messagesRejected, 2u);
}

TEST_P(DispatcherLimits, GroupSendWithAFullMemberIsQueuedNowhere) {
    auto s = TestSettings();
    s.mailboxMaxMessages = 2;
    s.holdMs = 50;
    StartDispatcher(s);
    DispatcherClient alice, bob, sender;
    alice.Post(PollUrl("alice"));
    bob.Post(PollUrl("bob"));
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "b1").status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "b2").status, 200);  // bob is full now
    auto a = sender.Post(GroupUrl(), "all");
    EXPECT_EQ(a.status, 503);
    EXPECT_NE(a.body.find("full"), std::string::npos);
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");  // alice did not get it either
    // Once bob has room, the sender's retry reaches both, once.
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "b1");
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "b2");  // acknowledges b1
    ASSERT_EQ(sender.Post(GroupUrl(), "all").status, 200);
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "all");
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "all");
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");
}

TEST_P(DispatcherLimits, NewNameBeyondTheMailboxLimitIs503ForSendsAndPolls) {
    auto s = TestSettings();
    s.maxMailboxes = 2;
    s.holdMs = 50;
    StartDispatcher(s);
    DispatcherClient client;
    EXPECT_EQ(client.Post(PeerUrl("one"), "x").status, 200);
    EXPECT_EQ(client.Post(PollUrl("two")).status, 200);
    auto send = client.Post(PeerUrl("three"), "x");
    EXPECT_EQ(send.status, 503);
    EXPECT_NE(send.body.find("too many mailboxes"), std::string::npos);
    EXPECT_EQ(client.Post(PollUrl("three")).status, 503);
    // Existing names still work.
    EXPECT_EQ(client.Post(PeerUrl("two"), "y").status, 200);
    EXPECT_EQ(Metrics().mailboxes, 2u);
}

TEST_P(DispatcherLimits, SlowSenderIsTimedOutWith408) {
    auto s = TestSettings();
    s.readTimeoutMs = 300;
    StartDispatcher(s);
    RawConnection slow(dispatcher_->Port());
    ASSERT_TRUE(slow.Connected());
    // Half a request head, then nothing: the connection must not stay held.
    ASSERT_TRUE(slow.Send("POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\n"));
    const std::string answer = slow.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    EXPECT_TRUE(WaitFor([](const auto& m) { return m.connections == 0; }));

    // A body announced but never sent is timed out the same way.
    RawConnection stalled(dispatcher_->Port());
    ASSERT_TRUE(stalled.Send(
        "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
    EXPECT_EQ(stalled.ReadToClose().rfind("HTTP/1.1 408", 0), 0u);
    EXPECT_EQ(Metrics().queuedMessages, 0u);
}

TEST_P(DispatcherLimits, IdleConnectionIsClosedWithoutAnswer) {
    auto s = TestSettings();
    s.readTimeoutMs = 200;
    StartDispatcher(s);
    RawConnection idle(dispatcher_->Port());
    ASSERT_TRUE(idle.Connected());
    EXPECT_EQ(idle.ReadToClose(), "");
}

TEST_P(DispatcherLimits, MalformedRequestIs400) {
    StartDispatcher();
    RawConnection c(dispatcher_->Port());
    ASSERT_TRUE(c.Send("POST /msgdispatcher HTTP/1.1\r\nContent-Length: nope\r\n\r\n"));
    const std::string answer = c.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
}

TEST_P(DispatcherLimits, ConnectionsBeyondTheLimitGet503) {
    auto s = TestSettings();
    s.maxConnections = 2;
    StartDispatcher(s);
    RawConnection a(dispatcher_->Port()), b(dispatcher_->Port());
    ASSERT_TRUE(a.Connected() && b.Connected());
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.connections == 2; }));
    DispatcherClient third;
    auto refused = third.Post(Url("/msgdispatcher"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("too many connections"), std::string::npos);
}

TEST_P(DispatcherLimits, ClientWaitingFor100ContinueIsToldToGoOn) {
    StartDispatcher();
    RawConnection c(dispatcher_->Port());
    ASSERT_TRUE(
        c.Send("POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
               "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
    // The interim answer comes before the body is sent.
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    const std::string answer = c.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    DispatcherClient poller;
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "hello");
}

QOR_DISPATCHER_STORES(DispatcherLimits);

}  // namespace
