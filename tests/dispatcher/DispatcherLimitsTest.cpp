// The limits: each refused so that the sender sees it, and nothing that
// was accepted before is lost.
#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Pushes a running dispatcher past its configured bounds over real connections, and checks both
// the refusal the client sees and the counters afterwards. A test that needs a low limit changes a
// copy of TestSettings and hands it to StartDispatcher before it connects. DispatcherClient sends
// the well-formed requests, and its connection matters: the next request on it acknowledges the
// message last answered there. RawConnection writes the bytes by hand where a test needs half a
// request, a pipelined one or a malformed one. The suite is parameterised by store, so an
// expectation has to hold for each store it runs with.
class DispatcherLimits : public DispatcherStoreTest {};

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
    // The 1000-byte body is the one message queued. The 1001-byte peer send and the 4 MiB group
    // send are the two rejections, so both kinds of send count in the same metric.
    auto m = Metrics();
    EXPECT_EQ(m.queuedMessages, 1u);
    EXPECT_EQ(m.messagesRejected, 2u);
}

TEST_P(DispatcherLimits, FullMailboxRefusesWith503AndKeepsWhatItHolds) {
    auto s = TestSettings();
    // The bounds apply to each mailbox by itself, and the two names keep them apart. "count" is
    // full at 3 messages with only 3 bytes in it. "bytes" holds 2 messages when "x" comes, so the
    // count would still allow it, and only the total of 11 bytes can refuse it.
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
    // All three polls use one connection, so each acknowledges the message before it. After the
    // loop "1" and "2" are gone and "3" is leased but still held, which leaves room for "4".
    for (const char* m : {"1", "2", "3"}) EXPECT_EQ(poller.Post(PollUrl("count")).body, m);
    // Acknowledged ones make room again.
    EXPECT_EQ(client.Post(PeerUrl("count"), "4").status, 200);
    EXPECT_EQ(Metrics().messagesRejected, 2u);
}

TEST_P(DispatcherLimits, GroupSendWithAFullMemberIsQueuedNowhere) {
    auto s = TestSettings();
    s.mailboxMaxMessages = 2;
    // A poll that finds nothing waits out the whole hold before its empty answer, so a short hold
    // keeps the empty polls below quick.
    s.holdMs = 50;
    StartDispatcher(s);
    DispatcherClient alice, bob, sender;
    // A name becomes a member with its first poll. Without these two polls bob would be no member,
    // and his full mailbox would not stop the group send.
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
    // Bob now holds only b2, leased but still counted, so one of his two places is free and the
    // group send fits.
    ASSERT_EQ(sender.Post(GroupUrl(), "all").status, 200);
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "all");
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "all");
    // This poll acknowledges the "all" above. An empty answer shows that the refused attempt left
    // no second copy with alice.
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");
}

TEST_P(DispatcherLimits, NewNameIs503ForSendsAndPollsWhenNoMailboxCanGiveWay) {
    auto s = TestSettings();
    // A send makes "one" and a poll makes "two", which fills both places. Each holds a message by
    // the time "three" is tried, so there is no empty mailbox to evict.
    s.maxMailboxes = 2;
    s.holdMs = 50;
    StartDispatcher(s);
    DispatcherClient client;
    EXPECT_EQ(client.Post(PeerUrl("one"), "x").status, 200);
    EXPECT_EQ(client.Post(PollUrl("two")).status, 200);
    EXPECT_EQ(client.Post(PeerUrl("two"), "y").status, 200);  // not empty: cannot give way
    auto send = client.Post(PeerUrl("three"), "x");
    EXPECT_EQ(send.status, 503);
    EXPECT_NE(send.body.find("too many mailboxes"), std::string::npos);
    // A poll under a new name needs a mailbox as well, so it is refused at once instead of being
    // held.
    EXPECT_EQ(client.Post(PollUrl("three")).status, 503);
    // Existing names still work.
    EXPECT_EQ(client.Post(PeerUrl("one"), "z").status, 200);
    EXPECT_EQ(Metrics().mailboxes, 2u);
    EXPECT_EQ(Metrics().mailboxesEvicted, 0u);
}

TEST_P(DispatcherLimits, NewNameTakesThePlaceOfAnEmptyMailboxButNotOfAHeldPoll) {
    auto s = TestSettings();
    s.maxMailboxes = 2;
    // The hold must outlast the whole test. Were the poll for "held" to end early, its mailbox
    // would be empty and could be evicted in place of "empty".
    s.holdMs = 20000;
    StartDispatcher(s);
    RawConnection held(dispatcher_->Port());
    ASSERT_TRUE(
        held.Send("POST /msgdispatcher/held HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 1; }));
    // "empty" is polled, gets its message, and acknowledges it: empty again.
    DispatcherClient client;
    ASSERT_EQ(client.Post(PeerUrl("empty"), "m").status, 200);
    // The message is already queued, so this poll is answered at once in spite of the long hold.
    ASSERT_EQ(client.Post(PollUrl("empty")).body, "m");
    // Until this request on the same connection, "m" is only leased and still counts as queued, so
    // the mailbox would not be empty.
    ASSERT_EQ(client.Post(Url("/msgdispatcher")).status, 200);
    ASSERT_EQ(Metrics().queuedMessages, 0u);

    EXPECT_EQ(client.Post(PeerUrl("new"), "n").status, 200);  // "empty" gives way
    EXPECT_EQ(Metrics().mailboxesEvicted, 1u);
    // Now one holds a poll and one a message: neither gives way.
    EXPECT_EQ(client.Post(PeerUrl("newer"), "n").status, 503);
    EXPECT_EQ(Metrics().mailboxesEvicted, 1u);
    EXPECT_EQ(Metrics().heldPolls, 1u);
}

TEST_P(DispatcherLimits, SlowSenderIsTimedOutWith408) {
    auto s = TestSettings();
    s.readTimeoutMs = 300;
    StartDispatcher(s);
    RawConnection slow(dispatcher_->Port());
    ASSERT_TRUE(slow.Connected());
    // Half a request head, then nothing: the connection must not stay held.
    ASSERT_TRUE(slow.Send("POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\n"));
    // Reading up to the close checks the answer and the end of the connection together. The search
    // from position 0 accepts the status line only as the very first bytes.
    const std::string answer = slow.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    EXPECT_TRUE(WaitFor([](const auto& m) { return m.connections == 0; }));

    // A body announced but never sent is timed out the same way.
    RawConnection stalled(dispatcher_->Port());
    // The head is complete here, but only 3 of the 100 announced bytes follow, so the timeout has
    // to cover the body as well as the head.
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
    // The same read timeout applies as for a slow sender, but no byte of a request has come, so
    // the connection closes with no 408.
    EXPECT_EQ(idle.ReadToClose(), "");
}

TEST_P(DispatcherLimits, MalformedRequestIs400) {
    StartDispatcher();
    RawConnection c(dispatcher_->Port());
    // Without a usable length the end of the body is unknown, so no later byte could be taken as
    // the start of a next request.
    ASSERT_TRUE(c.Send("POST /msgdispatcher HTTP/1.1\r\nContent-Length: nope\r\n\r\n"));
    const std::string answer = c.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
}

TEST_P(DispatcherLimits, ConnectionsBeyondTheLimitGet503WhenNoneIsIdle) {
    auto s = TestSettings();
    s.maxConnections = 2;
    s.holdMs = 20000;
    StartDispatcher(s);
    // Held polls are busy: none of them gives way to a newcomer.
    RawConnection a(dispatcher_->Port()), b(dispatcher_->Port());
    ASSERT_TRUE(a.Send("POST /msgdispatcher/a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(b.Send("POST /msgdispatcher/b HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    // Send can return before the dispatcher has read the polls. Without this wait the third
    // connection might find one of the two still idle, and the test would no longer check busy
    // ones.
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 2; }));
    DispatcherClient third;
    auto refused = third.Post(Url("/msgdispatcher"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("too many connections"), std::string::npos);
    EXPECT_EQ(Metrics().heldPolls, 2u);
}

// A connection whose error answer is out only drains the peer's input
// before its close: at the cap it gives way like an idle one, so that bad
// requests sent again and again, their connections held open, cannot keep
// a good client out for the drain's second.
TEST_P(DispatcherLimits, ConnectionsDrainingAfterAnErrorAnswerGiveWayAtTheCap) {
    struct Bad {
        const char* what;
        std::string request;
        const char* status;
    };
    const std::vector<Bad> bad = {
        {"malformed", "POST /msgdispatcher HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
         "HTTP/1.1 400"},
        {"head too large",
         "GET /healthz HTTP/1.1\r\nHost: x\r\nX: " + std::string(20000, 'h') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"body too large",
         "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
         "HTTP/1.1 413"},
    };
    auto s = TestSettings();
    s.maxConnections = static_cast<std::uint32_t>(bad.size());
    s.maxBodyBytes = 1000;
    StartDispatcher(s);
    std::vector<std::unique_ptr<RawConnection>> holders;
    for (const Bad& b : bad) {
        holders.push_back(std::make_unique<RawConnection>(dispatcher_->Port()));
        ASSERT_TRUE(holders.back()->Send(b.request)) << b.what;
    }
    // Each answer has come (it waits unread), and each connection drains.
    for (std::size_t i = 0; i < bad.size(); ++i) {
        pollfd p{holders[i]->Fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << bad[i].what << ": no answer";
    }
    ASSERT_EQ(Metrics().connections, bad.size());
    int served = 0;
    for (int i = 0; i < 10; ++i) {
        DispatcherClient good;
        served += good.Get(Url("/healthz")).status == 200;
    }
    EXPECT_EQ(served, 10);
    EXPECT_GE(Metrics().connectionsEvicted, 1u);
    // The answers were not reset away: each is there to be read.
    for (std::size_t i = 0; i < bad.size(); ++i) {
        const std::string answer = holders[i]->ReadUntil("\r\n\r\n");
        EXPECT_EQ(answer.rfind(bad[i].status, 0), 0u) << bad[i].what << ": " << answer;
    }
}

// Requests as clients and proxies other than the peers send them, each on
// a connection of its own: the answers expected in order, and how many
// messages they queue.
TEST_P(DispatcherLimits, RawRequestsGetTheirAnswersInOrderAndSmuggleNothing) {
    const std::string kSmuggled =
        "POST /msgreceiver/peer/evil HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nbad";
    const std::string kChunkedBody = "5\r\nhello\r\n0\r\n\r\n";
    auto send = [](const std::string& codings, const std::string& body) {
        return "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings +
               "\r\n\r\n" + body;
    };
    const std::string kClose = "Connection: close\r\n";
    // A chunked send to bob that asks for its connection to be closed.
    auto chunked = [&](const std::string& body) {
        return "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\n" + kClose +
               "Transfer-Encoding: chunked\r\n\r\n" + body;
    };
    struct RawCase {
        const char* what;
        std::string bytes;
        std::vector<int> statuses;
        std::uint64_t queued;
    };
    const RawCase cases[] = {
        {"an unknown coding is 501; its body is no request", send("gzip", kSmuggled), {501}, 0},
        {"deflate", send("deflate", kSmuggled), {501}, 0},
        {"identity", send("identity", kSmuggled), {501}, 0},
        {"chunked not last is 400", send("chunked, gzip", kChunkedBody + kSmuggled), {400}, 0},
        {"chunked twice is 400", send("chunked, chunked", kChunkedBody + kSmuggled), {400}, 0},
        {"an unknown coding in a second field",
         "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             kChunkedBody + kSmuggled,
         {501},
         0},
        {"a single chunked, in any case, is read",
         "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\n" + kClose +
             "Transfer-Encoding: Chunked\r\n\r\n" + kChunkedBody,
         {200},
         1},
        {"an absolute-form send",
         "POST http://127.0.0.1/msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\n" + kClose +
             "Content-Length: 2\r\n\r\nhi",
         {200},
         1},
        {"an absolute-form probe, upper-case scheme, port",
         "POST HTTP://Example.ORG:80//msgdispatcher HTTP/1.1\r\nHost: x\r\n" + kClose +
             "Content-Length: 0\r\n\r\n",
         {200},
         0},
        {"an absolute form without a path",
         "POST http://example.org HTTP/1.1\r\nHost: x\r\n" + kClose + "Content-Length: 0\r\n\r\n",
         {404},
         0},
        // The lines of a chunked body a client can make long: each has a
        // cap, and past it the request is refused and nothing queued.
        {"a trailer field of 70,000 bytes is 431 (it made the parser throw)",
         chunked("3\r\nabc\r\n0\r\nX: " + std::string(70000, 't') + "\r\n\r\n"),
         {431},
         0},
        {"a trailer section of many small fields over 16 KiB is 431",
         chunked("3\r\nabc\r\n0\r\n" +
                 [] {
                     std::string fields;
                     for (int i = 0; i < 3000; ++i) fields += "a: b\r\n";
                     return fields;
                 }() +
                 "\r\n"),
         {431},
         0},
        {"a trailer under the cap is read, and dropped",
         chunked("3\r\nabc\r\n0\r\nX: " + std::string(10000, 't') + "\r\n\r\n"),
         {200},
         1},
        {"chunk extensions over 4 KiB are 400",
         chunked("3;e=" + std::string(5000, 'e') + "\r\nabc\r\n0\r\n\r\n"),
         {400},
         0},
        {"a chunk line of exactly 4 KiB is read",
         chunked("3;e=" + std::string(4096 - 4, 'e') + "\r\nabc\r\n0\r\n\r\n"),
         {200},
         1},
        {"a chunk size of 5,000 digits is 400",
         chunked(std::string(5000, '0') + "3\r\nabc\r\n0\r\n\r\n"),
         {400},
         0},
        {"a last chunk with extensions over 4 KiB is 400",
         chunked("3\r\nabc\r\n0;e=" + std::string(5000, 'e') + "\r\n\r\n"),
         {400},
         0},
        {"requests pipelined behind a held poll, in order after it",
         "POST /msgdispatcher/held HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
         "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx"
         "POST /msgdispatcher HTTP/1.1\r\nHost: x\r\n" +
             kClose + "Content-Length: 0\r\n\r\n",
         {200, 200, 200, 200},
         1},
    };
    StartDispatcher();  // a 200 ms hold
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = Metrics().messagesQueued;
        RawConnection conn(dispatcher_->Port());
        ASSERT_TRUE(conn.Send(c.bytes));
        const std::string answers = conn.ReadToClose();
        EXPECT_EQ(RawConnection::Statuses(answers), c.statuses) << answers;
        EXPECT_EQ(Metrics().messagesQueued - before, c.queued);
    }
    EXPECT_EQ(Metrics().mailboxes, 2u);  // bob and held; never evil
}

TEST_P(DispatcherLimits, MessageAnsweredBeforeAPipelinedRequestWasReadIsKept) {
    StartDispatcher();
    DispatcherClient sender;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "m1").status, 200);
    // The probe behind the poll was sent before the poll's answer could be
    // read, so it acknowledges nothing: m1 is answered again.
    RawConnection conn(dispatcher_->Port());
    ASSERT_TRUE(
        conn.Send("POST /msgdispatcher/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                  "POST /msgdispatcher HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  "Content-Length: 0\r\n\r\n"));
    EXPECT_EQ(RawConnection::Statuses(conn.ReadToClose()), (std::vector<int>{200, 200}));
    DispatcherClient poller;
    // Had the probe acknowledged m1, the mailbox would be empty and this poll would end with an
    // empty body.
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "m1");
}

TEST_P(DispatcherLimits, RequestThatCameDuringAnAnswersWriteAcknowledgesNothing) {
    // The poll is answered at once with 8 MiB into a 4 KiB receive window,
    // so the write lasts until the client reads. The probe it sends before
    // reading a byte reaches the dispatcher while the write is under way,
    // and is read only after the write is done: it proves nothing.
    StartDispatcher();
    DispatcherClient sender;
    const std::string big(8 << 20, 'b');
    ASSERT_EQ(sender.Post(PeerUrl("bob"), big).status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "next").status, 200);
    {
        RawConnection conn(dispatcher_->Port(), 10, 4096);
        ASSERT_TRUE(conn.Connected());
        ASSERT_TRUE(
            conn.Send("POST /msgdispatcher/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(conn.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        const std::string answers = conn.ReadToClose();
        ASSERT_EQ(RawConnection::Statuses(answers), (std::vector<int>{200, 200}));
    }
    DispatcherClient poller;
    const auto again = poller.Post(PollUrl("bob"));
    EXPECT_EQ(again.body.size(), big.size());
    EXPECT_TRUE(again.body == big);
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "next");
}

TEST_P(DispatcherLimits, ClientWaitingFor100ContinueIsToldToGoOn) {
    StartDispatcher();
    RawConnection c(dispatcher_->Port());
    // Only the head goes out, announcing 5 bytes, so the dispatcher has to answer before there is
    // any body to read.
    ASSERT_TRUE(
        c.Send("POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
               "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
    // The interim answer comes before the body is sent.
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    // The interim answer has been read already, so what is left must start with the final status.
    const std::string answer = c.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    DispatcherClient poller;
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "hello");
}

// Tests defined with TEST_P run only for the parameters their suite is instantiated with, so the
// tests above depend on this line.
QOR_DISPATCHER_STORES(DispatcherLimits);

}  // namespace
