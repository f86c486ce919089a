// Delivery: held polls, order, fan-out, acknowledgement and redelivery,
// replaced polls, lingering mailboxes and shutdown.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "dispatcher/server/QORMsgDropLog.h"
#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DispatcherDelivery : public DispatcherStoreTest {
  protected:
    // Starts a poll for `name` on its own connection, on another thread.
    std::future<DispatcherClient::Answer> PollAsync(DispatcherClient& client,
                                                    const std::string& name) {
        const std::string url = PollUrl(name);
        return std::async(std::launch::async, [&client, url] { return client.Post(url); });
    }
    bool WaitHeld(std::uint64_t n) {
        return WaitFor([n](const auto& m) { return m.heldPolls == n; });
    }
};

TEST_P(DispatcherDelivery, HeldPollIsWokenByASend) {
    auto s = TestSettings();
    s.holdMs = 20000;  // far beyond the test's bound: only the send can end it
    StartDispatcher(s);
    DispatcherClient poller, sender;
    auto poll = PollAsync(poller, "alice");
    ASSERT_TRUE(WaitHeld(1));
    ASSERT_EQ(sender.Post(PeerUrl("alice"), "wake up").status, 200);
    ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
    auto a = poll.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "wake up");
    EXPECT_NE(a.headers.find("application/octet-stream"), std::string::npos);
}

// Senders on connections of their own (on any I/O thread) into one mailbox,
// drained meanwhile by one poller: every message arrives once, each
// sender's in its order, and each is counted delivered once acknowledged.
TEST_P(DispatcherDelivery, ConcurrentSendersIntoOneMailboxLoseNothingAndKeepTheirOrder) {
    StartDispatcher();
    constexpr int kSenders = 6;
    constexpr int kEach = 100;
    std::vector<std::future<int>> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(std::async(std::launch::async, [this, s] {
            DispatcherClient client;
            int refused = 0;
            for (int i = 0; i < kEach; ++i) {
                const std::string body = std::to_string(s) + ":" + std::to_string(i);
                if (client.Post(PeerUrl("sink"), body).status != 200) refused++;
            }
            return refused;
        }));
    }
    DispatcherClient poller;
    std::vector<int> next(kSenders, 0);
    int received = 0;
    const auto until = Clock::now() + 20s;
    while (received < kSenders * kEach && Clock::now() < until) {
        auto a = poller.Post(PollUrl("sink"));
        ASSERT_EQ(a.status, 200);
        if (a.body.empty()) continue;
        const auto colon = a.body.find(':');
        ASSERT_NE(colon, std::string::npos) << a.body;
        const int s = std::stoi(a.body.substr(0, colon));
        const int i = std::stoi(a.body.substr(colon + 1));
        ASSERT_EQ(i, next[s]) << "sender " << s << " out of order or twice: " << a.body;
        next[s]++;
        received++;
    }
    for (auto& f : senders) EXPECT_EQ(f.get(), 0);
    EXPECT_EQ(received, kSenders * kEach);
    poller.Post(Base() + "/msgdispatcher");  // acknowledges the last
    const auto m = Metrics();
    EXPECT_EQ(m.messagesDelivered, std::uint64_t(kSenders * kEach));
    EXPECT_EQ(m.messagesRedelivered, 0u);
    EXPECT_EQ(m.queuedMessages, 0u);
}

TEST_P(DispatcherDelivery, HoldEndsWithAnEmptyAnswer) {
    StartDispatcher();  // 200 ms hold
    DispatcherClient poller;
    const auto start = Clock::now();
    auto a = poller.Post(PollUrl("alice"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "");
    // It was held, not answered at once (a lower bound only).
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_EQ(Metrics().heldPolls, 0u);
}

TEST_P(DispatcherDelivery, EachMailboxIsFirstInFirstOut) {
    StartDispatcher();
    DispatcherClient sender, alice, bob;
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(sender.Post(PeerUrl(i % 2 ? "alice" : "bob"), "m" + std::to_string(i)).status,
                  200);
    }
    for (int i = 1; i < 50; i += 2)
        EXPECT_EQ(alice.Post(PollUrl("alice")).body, "m" + std::to_string(i));
    for (int i = 0; i < 50; i += 2)
        EXPECT_EQ(bob.Post(PollUrl("bob")).body, "m" + std::to_string(i));
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "");
    auto m = Metrics();
    EXPECT_EQ(m.messagesDelivered, 50u);
    EXPECT_EQ(m.queuedMessages, 0u);
    EXPECT_EQ(m.messagesRedelivered, 0u);
}

TEST_P(DispatcherDelivery, BodiesPassUntouchedByteForByte) {
    StartDispatcher();
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7 + (i >> 8)));
    binary[10] = '\0';
    DispatcherClient sender, poller;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), binary).status, 200);
    auto a = poller.Post(PollUrl("bob"));
    EXPECT_EQ(a.body.size(), binary.size());
    EXPECT_TRUE(a.body == binary);
}

TEST_P(DispatcherDelivery, GroupSendReachesEveryMemberButNotAMailboxThatNeverPolled) {
    StartDispatcher();
    DispatcherClient alice, bob, carol, sender;
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");  // members from their first poll
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "");
    ASSERT_EQ(sender.Post(PeerUrl("carol"), "direct").status, 200);  // made by a send only
    EXPECT_EQ(Metrics().members, 2u);

    ASSERT_EQ(sender.Post(GroupUrl(), "to all").status, 200);
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "to all");
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "to all");
    EXPECT_EQ(carol.Post(PollUrl("carol")).body, "direct");
    // The group send was not queued for carol, but the memory store knew
    // no members at its start, so its first linger window's group sends
    // wait in the backlog for peers it has not seen yet: carol's first poll
    // takes them. Redis keeps the membership across node starts, so a
    // node never starts having forgotten it and keeps no backlog.
    if (GetParam() == StoreKind::Memory) EXPECT_EQ(carol.Post(PollUrl("carol")).body, "to all");
    EXPECT_EQ(carol.Post(PollUrl("carol")).body, "");

    // From its first poll on, carol is a member too.
    ASSERT_EQ(sender.Post(GroupUrl(), "again").status, 200);
    EXPECT_EQ(carol.Post(PollUrl("carol")).body, "again");
    EXPECT_EQ(Metrics().members, 3u);
}

TEST_P(DispatcherDelivery, UnreadAnswerIsRedeliveredWhenItsConnectionCloses) {
    StartDispatcher();
    DispatcherClient sender;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "first").status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "second").status, 200);
    {
        DispatcherClient lost;
        EXPECT_EQ(lost.Post(PollUrl("bob")).body, "first");
    }  // closed before any next request: "first" was never acknowledged
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.connections <= 1; }));
    EXPECT_EQ(Metrics().queuedMessages, 2u);

    DispatcherClient poller;
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "first");
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "second");  // acknowledges "first"
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "");
    auto m = Metrics();
    EXPECT_EQ(m.messagesRedelivered, 1u);
    EXPECT_EQ(m.messagesDelivered, 2u);
    EXPECT_EQ(m.queuedMessages, 0u);
}

TEST_P(DispatcherDelivery, AnyNextRequestOnTheConnectionAcknowledges) {
    StartDispatcher();
    DispatcherClient sender, poller;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "one").status, 200);
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "one");
    EXPECT_EQ(Metrics().queuedMessages, 1u);                    // leased, not gone
    EXPECT_EQ(poller.Post(Url("/msgdispatcher")).status, 200);  // a probe on the same connection
    EXPECT_EQ(Metrics().queuedMessages, 0u);
    EXPECT_EQ(Metrics().messagesDelivered, 1u);
}

TEST_P(DispatcherDelivery, PollerThatClosesEachConnectionStillGetsEveryMessageOnce) {
    StartDispatcher();
    DispatcherClient sender, poller;
    // Each poll comes on a new connection, which with several I/O threads
    // may be served before the last answer's write has completed on its
    // own: that answer's lease must be waited for, not taken over. Many
    // messages give that race many chances in one run.
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(sender.Post(PeerUrl("bob"), "m" + std::to_string(i)).status, 200);
    // No next request can come on a closed connection: a fully written
    // answer counts as delivered instead of being answered again forever.
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(poller.PostClosing(PollUrl("bob")).body, "m" + std::to_string(i));
    EXPECT_EQ(poller.PostClosing(PollUrl("bob")).body, "");
    auto m = Metrics();
    EXPECT_EQ(m.messagesDelivered, std::uint64_t(kMessages));
    EXPECT_EQ(m.messagesRedelivered, 0u);
}

TEST_P(DispatcherDelivery, PollOnANewConnectionTakesOverALeasedHead) {
    StartDispatcher();
    DispatcherClient sender, oldConnection, newConnection;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "one").status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "two").status, 200);
    EXPECT_EQ(oldConnection.Post(PollUrl("bob")).body, "one");
    // The old connection stays open but silent: its answer may have been lost.
    EXPECT_EQ(newConnection.Post(PollUrl("bob")).body, "one");
    EXPECT_EQ(newConnection.Post(PollUrl("bob")).body, "two");
    // The old connection's late request acknowledges nothing any more.
    EXPECT_EQ(oldConnection.Post(Url("/msgdispatcher")).status, 200);
    auto m = Metrics();
    EXPECT_EQ(m.queuedMessages, 1u);  // "two", leased to the new connection
    EXPECT_EQ(m.messagesDelivered, 1u);
    EXPECT_EQ(m.messagesRedelivered, 1u);
}

TEST_P(DispatcherDelivery, HeldPollWhoseConnectionClosesGetsNoMessage) {
    auto s = TestSettings();
    s.holdMs = 20000;
    StartDispatcher(s);
    {
        // A raw connection that sends a poll and closes while it is held.
        auto a = std::async(std::launch::async, [&] {
            CURL* h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, PollUrl("bob").c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 300L);  // gives up, closing the connection
            CURLcode code = curl_easy_perform(h);
            curl_easy_cleanup(h);
            return code;
        });
        EXPECT_EQ(a.get(), CURLE_OPERATION_TIMEDOUT);
    }
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 0; }));
    DispatcherClient sender, poller;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "kept").status, 200);
    EXPECT_EQ(Metrics().queuedMessages, 1u);
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, "kept");
}

TEST_P(DispatcherDelivery, SecondPollAnswersTheHeldOne409AndTakesItsPlace) {
    auto s = TestSettings();
    s.holdMs = 20000;
    StartDispatcher(s);
    DispatcherClient first, second, sender;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto older = PollAsync(first, "bob");
        ASSERT_TRUE(WaitHeld(1));
        auto newer = PollAsync(second, "bob");
        ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
        auto a = older.get();
        // Not an empty 200, which would send its poller straight back to
        // take the name again: a 409 makes it back off.
        EXPECT_EQ(a.status, 409);
        EXPECT_NE(a.body.find("another poll took the name <bob>"), std::string::npos) << a.body;
        ASSERT_TRUE(WaitHeld(1));
        ASSERT_EQ(sender.Post(PeerUrl("bob"), "for the newer").status, 200);
        ASSERT_EQ(newer.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(newer.get().body, "for the newer");
        EXPECT_EQ(second.Post(Url("/msgdispatcher")).status, 200);  // acknowledges it
    }
    auto m = Metrics();
    EXPECT_EQ(m.pollsReplaced, 3u);
    EXPECT_EQ(m.Requests("poll", 409), 3u);
    // Logged once per name per minute, however often it happens.
    int lines = 0;
    for (const auto& line : LogLines()) lines += line.find("<bob>") != std::string::npos;
    EXPECT_EQ(lines, 1);
}

// A name may be as long as the request head allows; the 409 says which
// name it was, cut as the log cuts it, rather than sending it all back.
TEST_P(DispatcherDelivery, The409OfALongNameSaysTheNameCut) {
    auto s = TestSettings();
    s.holdMs = 20000;
    StartDispatcher(s);
    const std::string name(10000, 'n');
    DispatcherClient first, second;
    auto older = PollAsync(first, name);
    ASSERT_TRUE(WaitHeld(1));
    auto newer = PollAsync(second, name);
    ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
    auto a = older.get();
    EXPECT_EQ(a.status, 409);
    EXPECT_LT(a.body.size(), 400u) << a.body.size() << " bytes";
    EXPECT_NE(a.body.find("another poll took the name <" + name.substr(0, 200) +
                          "\xe2\x80\xa6(10000 bytes)>"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("only one poller per name is served"), std::string::npos) << a.body;
    dispatcher_->Stop();
    newer.wait();
}

TEST_P(DispatcherDelivery, UnpolledMailboxExpiresAfterTheLingerTimeWithItsMessages) {
    auto s = TestSettings();
    s.lingerMs = 300;
    s.holdMs = 50;
    StartDispatcher(s);
    DispatcherClient sender, alice;
    ASSERT_EQ(sender.Post(PeerUrl("ghost"), "one").status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("ghost"), "two").status, 200);
    // alice keeps polling through more than twice the linger time: she stays.
    const auto until = Clock::now() + 700ms;
    while (Clock::now() < until) EXPECT_EQ(alice.Post(PollUrl("alice")).status, 200);
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.mailboxesDropped == 1; }));
    auto m = Metrics();
    EXPECT_EQ(m.mailboxes, 1u);
    EXPECT_EQ(m.messagesDropped, 2u);
    EXPECT_EQ(m.queuedMessages, 0u);
    // A later poll of the dropped name finds a fresh, empty mailbox.
    DispatcherClient ghost;
    EXPECT_EQ(ghost.Post(PollUrl("ghost")).body, "");
}

TEST_P(DispatcherDelivery, DroppedMailboxWithMessagesIsLoggedByNameAFewAMinute) {
    auto s = TestSettings();
    s.lingerMs = 100;
    StartDispatcher(s);
    DispatcherClient sender;
    // A name with a line break must not forge a log line.
    ASSERT_EQ(sender.Post(PeerUrl("mis%0Aspelt"), "one").status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("mis%0Aspelt"), "two").status, 200);
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.mailboxesDropped == 1; }));
    auto named = [this](const std::string& piece) {
        int n = 0;
        for (const auto& line : LogLines()) n += line.find(piece) != std::string::npos;
        return n;
    };
    EXPECT_EQ(named("dropped mailbox <mis\\x0aspelt> with 2 messages"), 1);
    // Beyond the few named a minute, the rest are counted in one line.
    const std::size_t more = QORMsgDropLog::kNamedPerWindow + 5;
    for (std::size_t i = 0; i < more; ++i)
        ASSERT_EQ(sender.Post(PeerUrl("n" + std::to_string(i)), "x").status, 200);
    ASSERT_TRUE(WaitFor([more](const auto& m) { return m.mailboxesDropped == 1 + more; }));
    dispatcher_->Stop();
    EXPECT_EQ(named("dropped mailbox <"), int(QORMsgDropLog::kNamedPerWindow));
    EXPECT_EQ(named("dropped 6 more mailboxes with 6 messages in all"), 1);
}

// A dropped mailbox's messages are freed after the drop, off the thread
// that answers requests: they count as dropped at once, and their bytes
// count against the bound until they are freed, then come back whole.
TEST_P(DispatcherDelivery, DroppedMailboxIsCountedAtOnceAndItsBytesComeBackToTheBound) {
    constexpr int kMessages = 400;
    constexpr std::size_t kSize = 2500;
    auto s = TestSettings();
    s.lingerMs = 400;
    s.holdMs = 50;
    s.maxQueuedBytes = kMessages * kSize;
    StartDispatcher(s);
    DispatcherClient sender, keeper;
    // Acknowledges nothing, takes nothing: only keeps `name` from lingering out.
    auto keep = [&](const std::string& name) {
        ASSERT_EQ(
            keeper.Request("POST", PollUrl(name), {}, {}, false, {"QOR-Ack: 0", "QOR-Ack-Only: 1"})
                .status,
            200);
    };
    const std::string body(kSize, 'm');
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(sender.Post(PeerUrl("ghost"), body).status, 200);
        if (i % 50 == 0) keep("ghost");
    }
    EXPECT_EQ(sender.Post(PeerUrl("next"), "x").status, 503);

    ASSERT_TRUE(WaitFor([](const auto& m) { return m.mailboxesDropped == 1; }));
    auto m = Metrics();
    EXPECT_EQ(m.messagesDropped, std::uint64_t(kMessages));
    EXPECT_EQ(m.queuedMessages, 0u);
    EXPECT_EQ(m.queuedBytes, 0u);
    int lines = 0;
    for (const auto& line : LogLines()) {
        lines += line.find(
                     "dropped mailbox <ghost> with 400 messages: nobody polled it for the "
                     "linger time") != std::string::npos;
    }
    EXPECT_EQ(lines, 1);

    // Refused only while the dropped bytes are not freed yet.
    int accepted = 0;
    const auto until = Clock::now() + 10s;
    while (accepted < kMessages && Clock::now() < until) {
        const auto a = sender.Post(PeerUrl("next"), body);
        if (a.status == 200) {
            if (accepted++ % 50 == 0) keep("next");
        } else {
            ASSERT_EQ(a.status, 503);
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(accepted, kMessages);
    EXPECT_EQ(Metrics().queuedBytes, std::uint64_t(kMessages) * kSize);
    EXPECT_EQ(sender.Post(PeerUrl("next"), "x").status, 503);
}

// More mailboxes than one sweep step drops lingering out together: every
// one is dropped and counted once, and the log tells them all.
TEST_P(DispatcherDelivery, ManyMailboxesLingeringOutTogetherAreAllDroppedAndTold) {
    constexpr int kBoxes = 3000;
    auto s = TestSettings();
    s.lingerMs = 300;
    StartDispatcher(s);
    DispatcherClient sender;
    for (int i = 0; i < kBoxes; ++i)
        ASSERT_EQ(sender.Post(PeerUrl("box" + std::to_string(i)), "x").status, 200);
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.mailboxesDropped == kBoxes; }));
    auto m = Metrics();
    EXPECT_EQ(m.mailboxes, 0u);
    EXPECT_EQ(m.messagesDropped, std::uint64_t(kBoxes));
    EXPECT_EQ(m.queuedMessages, 0u);
    EXPECT_EQ(m.queuedBytes, 0u);
    dispatcher_->Stop();
    int named = 0, counted = 0;
    for (const auto& line : LogLines()) {
        named += line.find("dropped mailbox <box") != std::string::npos;
        counted +=
            line.find("dropped 2990 more mailboxes with 2990 messages in all") != std::string::npos;
    }
    EXPECT_EQ(named, int(QORMsgDropLog::kNamedPerWindow));
    EXPECT_EQ(counted, 1);
}

TEST_P(DispatcherDelivery, StopAnswersHeldPollsEmptyAndReturnsWithinASecond) {
    auto s = TestSettings();
    s.holdMs = 30000;
    StartDispatcher(s);
    DispatcherClient c1, c2, c3;
    auto p1 = PollAsync(c1, "a");
    auto p2 = PollAsync(c2, "b");
    auto p3 = PollAsync(c3, "c");
    ASSERT_TRUE(WaitHeld(3));
    const auto start = Clock::now();
    EXPECT_TRUE(dispatcher_->Stop());
    EXPECT_LT(Clock::now() - start, 1s);
    for (auto* p : {&p1, &p2, &p3}) {
        ASSERT_EQ(p->wait_for(10s), std::future_status::ready);
        auto a = p->get();
        EXPECT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "");
    }
    // Stopped: nothing listens any more.
    DispatcherClient late;
    EXPECT_FALSE(late.Post(Url("/msgdispatcher")).Ok());
    EXPECT_EQ(dispatcher_->Snapshot().heldPolls, 0u);
}

// A poll's answer is written from the bytes the mailbox keeps. Here the
// mailbox lingers out and drops the message while that write is stuck on a
// reader that takes nothing: the answer still goes out whole.
TEST_P(DispatcherDelivery, AnswerBeingWrittenOutlivesItsMessageDroppedMeanwhile) {
    auto s = TestSettings();
    // Long enough that a slow send (under a sanitizer) does not let the
    // mailbox linger out before it is polled.
    s.lingerMs = 1500;
    // An 8 MiB take from Redis under a sanitizer is slow: the hold must not
    // end first and answer the poll empty.
    s.holdMs = 10000;
    s.writeTimeoutMs = 20000;
    StartDispatcher(s);
    std::string big(8 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    DispatcherClient sender;
    ASSERT_EQ(sender.Post(PeerUrl("ghost"), big).status, 200);
    ASSERT_EQ(Metrics().mailboxesDropped, 0u);
    // Acknowledging explicitly, the poll leases nothing: once answered, the
    // mailbox is free to linger out with its message.
    RawConnection conn(dispatcher_->Port(), 20, 4096);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(
        conn.Send("POST /msgdispatcher/ghost HTTP/1.1\r\nHost: x\r\nQOR-Ack: 0\r\n"
                  "Connection: close\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.mailboxesDropped == 1; }));
    const auto m = Metrics();
    EXPECT_EQ(m.messagesDropped, 1u);
    EXPECT_EQ(m.queuedBytes, 0u);
    const std::string stream = conn.ReadToClose();
    ASSERT_EQ(RawConnection::Statuses(stream), (std::vector<int>{200}));
    const auto bodies = RawConnection::Bodies(stream);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].size(), big.size());
    EXPECT_TRUE(bodies[0] == big);
}

// Requests pipelined on one connection that reads slowly: each answer is
// written from its own message's bytes, in order, while the next requests
// wait in the buffer, and the same stored message can go out twice (the
// second poll was sent before the first answer could be read, so it proves
// nothing, and the head is answered again).
TEST_P(DispatcherDelivery, PipelinedPollsGetTheirOwnMessagesWholeAndInOrder) {
    StartDispatcher();
    auto pattern = [](std::size_t size, char first) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(first + i % 7);
        return body;
    };
    const std::string bob1 = pattern(3 << 20, 'a');
    const std::string bob2 = pattern(10, 'k');
    const std::string carol1 = pattern(700 << 10, 'p');
    DispatcherClient sender;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), bob1).status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("bob"), bob2).status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("carol"), carol1).status, 200);
    RawConnection conn(dispatcher_->Port(), 20, 4096);
    ASSERT_TRUE(conn.Connected());
    const std::string poll = "Host: x\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(conn.Send("POST /msgdispatcher/bob HTTP/1.1\r\n" + poll +
                          "POST /msgdispatcher/carol HTTP/1.1\r\n" + poll +
                          "POST /msgdispatcher/bob HTTP/1.1\r\n" + poll +
                          "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string stream = conn.ReadToClose();
    ASSERT_EQ(RawConnection::Statuses(stream), (std::vector<int>{200, 200, 200, 200}));
    const auto bodies = RawConnection::Bodies(stream);
    ASSERT_EQ(bodies.size(), 4u);
    EXPECT_TRUE(bodies[0] == bob1) << bodies[0].size();
    EXPECT_TRUE(bodies[1] == carol1) << bodies[1].size();
    EXPECT_TRUE(bodies[2] == bob1) << bodies[2].size();
    // Nothing was acknowledged: both of bob's messages are still there.
    DispatcherClient poller;
    EXPECT_TRUE(poller.Post(PollUrl("bob")).body == bob1);
    EXPECT_EQ(poller.Post(PollUrl("bob")).body, bob2);
}

QOR_DISPATCHER_STORES(DispatcherDelivery);

}  // namespace
