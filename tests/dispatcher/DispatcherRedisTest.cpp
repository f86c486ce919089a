// The Redis store where it differs from memory: nodes sharing mailboxes,
// wake-ups and replaced polls across nodes, the cost of held polls, and a
// Redis that goes away and comes back.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "DispatcherTestSupport.h"
#include "tests/support/QORTestFreeze.h"

namespace {

using namespace std::chrono_literals;

class DispatcherRedis : public ::testing::Test {
  protected:
    void SetUp() override {
        redis_ = std::make_unique<RedisTestServer>(RedisTestServer::Options{true, "always"});
        ASSERT_TRUE(redis_->Start()) << "redis-server did not start";
    }

    // A node on the shared Redis; `holdMs` long, so that only the test ends holds.
    QORMsgDispatcher& StartNode(std::uint32_t holdMs = 20000) {
        QORMsgDispatcher::Settings s;
        s.port = 0;
        s.holdMs = holdMs;
        s.store = redis_->Url();
        s.logSink = [](const std::string&) {};
        nodes_.push_back(std::make_unique<QORMsgDispatcher>(s));
        std::string error;
        EXPECT_TRUE(nodes_.back()->Start(&error)) << error;
        EXPECT_TRUE(WaitUntil([&] { return nodes_.back()->Snapshot().storeUp; }));
        return *nodes_.back();
    }

    static std::string Url(const QORMsgDispatcher& d, const std::string& route) {
        return "http://127.0.0.1:" + std::to_string(d.Port()) + route;
    }
    static bool WaitUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds bound = 10s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }
    static std::future<DispatcherClient::Answer> PollAsync(DispatcherClient& c, std::string url) {
        return std::async(std::launch::async, [&c, url] { return c.Post(url); });
    }

    std::unique_ptr<RedisTestServer> redis_;
    std::vector<std::unique_ptr<QORMsgDispatcher>> nodes_;
};

// The admin API tells every node's mailboxes from the store: either node
// lists the same names, counts and flags, with ages by one clock.
TEST_F(DispatcherRedis, EitherNodeListsAndDescribesTheSameMailboxes) {
    QORMsgDispatcher& a = StartNode(2000);
    QORMsgDispatcher& b = StartNode(2000);
    DispatcherClient sender, poller;
    for (const char* body : {"one", "two!"})
        ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/peer/bob"), body).status, 200);
    // carol's poll is held on B; bob's head goes to a poll on A.
    DispatcherClient carol;
    auto held = PollAsync(carol, Url(b, "/msgdispatcher/carol"));
    ASSERT_TRUE(WaitUntil([&] { return b.Snapshot().heldPolls == 1; }));
    ASSERT_EQ(poller.Post(Url(a, "/msgdispatcher/bob")).body, "one");

    auto get = [](const QORMsgDispatcher& d, const std::string& path) {
        DispatcherClient c;
        const auto answer = c.Get(Url(d, "/admin/" + path));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return boost::json::parse(answer.body);
    };
    // Everything but the ages, which move between the two asks.
    auto steady = [](boost::json::value v) {
        for (auto& m : v.at("mailboxes").as_array()) {
            EXPECT_GE(m.at("last_poll_age_ms").as_int64(), 0);
            m.as_object().erase("last_poll_age_ms");
            m.as_object().erase("oldest_message_age_ms");
        }
        return v;
    };
    const auto fromA = get(a, "mailboxes"), fromB = get(b, "mailboxes");
    EXPECT_EQ(steady(fromA), steady(fromB));
    const auto& boxes = fromB.at("mailboxes").as_array();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].at("name"), "bob");
    EXPECT_EQ(boxes[0].at("queued_messages"), 2);
    EXPECT_EQ(boxes[0].at("queued_bytes"), 7);
    EXPECT_EQ(boxes[1].at("name"), "carol");
    EXPECT_EQ(boxes[1].at("poll_held"), true);  // held on the other node

    const auto bob = get(b, "mailboxes/bob");
    const auto& messages = bob.at("messages").as_array();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].at("answered"), true);  // answered by A
    EXPECT_EQ(messages[1].at("answered"), false);
    EXPECT_EQ(messages[1].at("bytes"), 4);
    const auto bobFromA = get(a, "mailboxes/bob");
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(bobFromA.at("messages").at(i).at("id"), messages[i].at("id"));
        EXPECT_EQ(bobFromA.at("messages").at(i).at("answered"), messages[i].at("answered"));
    }

    ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/peer/carol"), "end").status, 200);
    EXPECT_EQ(held.get().body, "end");
}

TEST_F(DispatcherRedis, NodesShareMailboxesWakeEachOtherAndTheNewestPollWinsAcrossThem) {
    QORMsgDispatcher& a = StartNode();
    QORMsgDispatcher& b = StartNode();
    DispatcherClient sender, onA, onB;

    // A poll held on B is woken by a send that came in on A.
    auto held = PollAsync(onB, Url(b, "/msgdispatcher/bob"));
    ASSERT_TRUE(WaitUntil([&] { return b.Snapshot().heldPolls == 1; }));
    ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/peer/bob"), "across").status, 200);
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(held.get().body, "across");

    // A newer poll on B replaces the one held on A, which is answered at once.
    auto older = PollAsync(onA, Url(a, "/msgdispatcher/carol"));
    ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().heldPolls == 1; }));
    DispatcherClient newer;
    auto newest = PollAsync(newer, Url(b, "/msgdispatcher/carol"));
    ASSERT_EQ(older.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(older.get().status, 409);
    ASSERT_TRUE(WaitUntil([&] { return b.Snapshot().heldPolls == 1; }));
    EXPECT_EQ(a.Snapshot().heldPolls, 0u);
    ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/group"), "to all").status, 200);
    ASSERT_EQ(newest.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(newest.get().body, "to all");
    const auto m = b.Snapshot();
    EXPECT_EQ(m.pollsReplaced, 1u);  // the cluster's count, on every node
    EXPECT_EQ(a.Snapshot().pollsReplaced, 1u);
    EXPECT_EQ(m.members, 2u);
}

TEST_F(DispatcherRedis, AcknowledgementByIdCountsOnWhicheverNodeItArrives) {
    // Round-robin without stickiness: each poll lands on the other node and
    // acknowledges what the one before took there.
    QORMsgDispatcher& a = StartNode(300);
    QORMsgDispatcher& b = StartNode(300);
    DispatcherClient sender, onA, onB;
    constexpr int kMessages = 6;
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/peer/bob"), "m" + std::to_string(i)).status,
                  200);
    std::uint64_t acked = 0;
    for (int i = 0; i < kMessages; ++i) {
        SCOPED_TRACE(i);
        DispatcherClient& c = i % 2 ? onB : onA;
        auto got = c.PollAcking(Url(i % 2 ? b : a, "/msgdispatcher/bob"), acked);
        ASSERT_EQ(got.status, 200);
        EXPECT_EQ(got.body, "m" + std::to_string(i));
        const std::string id = got.Header("QOR-Message-Id");
        ASSERT_FALSE(id.empty());
        EXPECT_GT(std::stoull(id), acked);
        acked = std::stoull(id);
    }
    // Held polls on B that acknowledge by id are woken by sends on A: small
    // messages ride on the wake-up itself, larger ones are fetched, and
    // either way the body, the id and a name with a space come through.
    std::string binary("a b\0c\r\n ", 9);
    const std::vector<std::string> bodies = {binary, std::string(8192, 's'), std::string(8193, 'l'),
                                             std::string(100000, 'x')};
    std::uint64_t lateAcked = 0;
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.size());
        std::future<DispatcherClient::Answer> held = std::async(std::launch::async, [&] {
            return onB.PollAcking(Url(b, "/msgdispatcher/late%20comer"), lateAcked);
        });
        ASSERT_TRUE(WaitUntil([&] { return b.Snapshot().heldPolls == 1; }));
        ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/peer/late%20comer"), body).status, 200);
        ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
        auto late = held.get();
        EXPECT_TRUE(late.body == body) << late.body.size();
        const std::uint64_t id = std::stoull("0" + late.Header("QOR-Message-Id"));
        EXPECT_GT(id, lateAcked);
        lateAcked = id;
    }
    // Each mailbox keeps its last message until its poller's next poll.
    const auto m = a.Snapshot();
    EXPECT_EQ(m.messagesDelivered, std::uint64_t(kMessages - 1 + bodies.size() - 1));
    EXPECT_EQ(m.messagesRedelivered, 0u);
    EXPECT_EQ(m.queuedMessages, 2u);
}

TEST_F(DispatcherRedis, HeldPollsCostNoRedisConnections) {
    QORMsgDispatcher& a = StartNode();
    const std::string before = redis_->Info("connected_clients");
    constexpr int kPolls = 40;
    std::vector<std::unique_ptr<DispatcherClient>> clients;
    std::vector<std::future<DispatcherClient::Answer>> polls;
    for (int i = 0; i < kPolls; ++i) {
        clients.push_back(std::make_unique<DispatcherClient>());
        polls.push_back(PollAsync(*clients.back(), Url(a, "/msgdispatcher/p" + std::to_string(i))));
    }
    ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().heldPolls == kPolls; }));
    // Two links per node (scripts, wake-ups), plus the one asking.
    EXPECT_EQ(redis_->Info("connected_clients"), before);
    EXPECT_EQ(before, "3");
    DispatcherClient sender;
    for (int i = 0; i < kPolls; ++i)
        ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/peer/p" + std::to_string(i)), "m").status, 200);
    for (auto& p : polls) {
        ASSERT_EQ(p.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(p.get().body, "m");
    }
}

TEST_F(DispatcherRedis, LostRedisIsAnswered503AndTheNodeReconnectsByItself) {
    QORMsgDispatcher& a = StartNode();
    DispatcherClient sender, poller, probe;
    ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/peer/bob"), "kept").status, 200);
    auto held = PollAsync(poller, Url(a, "/msgdispatcher/carol"));
    ASSERT_TRUE(WaitUntil([&] { return a.Snapshot().heldPolls == 1; }));

    redis_->Stop(SIGKILL);
    // The held poll is told at once rather than left to its hold.
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    auto h = held.get();
    EXPECT_EQ(h.status, 503);
    EXPECT_NE(h.body.find("mailbox store unavailable"), std::string::npos) << h.body;
    auto send = sender.Post(Url(a, "/msgreceiver/peer/bob"), "refused");
    EXPECT_EQ(send.status, 503);
    EXPECT_NE(send.body.find("mailbox store unavailable"), std::string::npos) << send.body;
    auto health = probe.Get(Url(a, "/healthz"));
    EXPECT_EQ(health.status, 503);
    EXPECT_NE(health.body.find("Redis"), std::string::npos) << health.body;
    EXPECT_EQ(probe.Post(Url(a, "/msgdispatcher/bob")).status, 503);
    EXPECT_FALSE(a.Snapshot().storeUp);

    ASSERT_TRUE(redis_->Start());
    ASSERT_TRUE(WaitUntil([&] { return probe.Get(Url(a, "/healthz")).status == 200; }));
    // What was answered 200 came back from the append-only file.
    EXPECT_EQ(poller.Post(Url(a, "/msgdispatcher/bob")).body, "kept");
    const auto m = a.Snapshot();
    EXPECT_TRUE(m.storeUp);
    EXPECT_GE(m.storeReconnects, 1u);
    EXPECT_GT(m.storeRoundTrips, 0u);
    auto text = probe.Get(Url(a, "/metrics")).body;
    EXPECT_NE(text.find("qor_dispatcher_store_up 1\n"), std::string::npos);
    EXPECT_NE(text.find("qor_dispatcher_store_round_trip_seconds_count "), std::string::npos);
}

// A Redis that forgot the store's functions under a connected node (flushed
// by hand, or a replica promoted without them): the call that finds them
// gone is refused, not lost; the node loads them again by itself, and what
// was queued stays.
TEST_F(DispatcherRedis, ANodeLoadsTheStoreFunctionsAgainWhenRedisForgotThem) {
    QORMsgDispatcher& a = StartNode();
    DispatcherClient sender, poller;
    ASSERT_EQ(sender.Post(Url(a, "/msgreceiver/peer/bob"), "kept").status, 200);
    ASSERT_TRUE(redis_->FlushFunctions());
    EXPECT_EQ(sender.Post(Url(a, "/msgreceiver/peer/bob"), "refused").status, 503);
    ASSERT_TRUE(WaitUntil(
        [&] { return sender.Post(Url(a, "/msgreceiver/peer/bob"), "after").status == 200; }));
    const auto first = poller.PollAcking(Url(a, "/msgdispatcher/bob"), 0);
    EXPECT_EQ(first.body, "kept");
    const std::uint64_t id = std::stoull("0" + first.Header("QOR-Message-Id"));
    EXPECT_EQ(poller.PollAcking(Url(a, "/msgdispatcher/bob"), id).body, "after");
    EXPECT_GE(a.Snapshot().storeReconnects, 1u);
}

// A Redis that falls behind (here: stopped for a moment, under the reply
// time-out) holds up what was sent to it; sends after the bound are refused
// at once with 503 "store busy" and Retry-After, and never reach Redis,
// while polls are still let through and answered once it catches up.
TEST_F(DispatcherRedis, SendsToARedisThatFellBehindGet503StoreBusyWhilePollsGoOn) {
    QORMsgDispatcher& a = StartNode();
    DispatcherClient first, second, group, poller;
    // bob becomes a member, and the poll below acknowledges what it had.
    ASSERT_EQ(first.Post(Url(a, "/msgreceiver/peer/bob"), "zero").status, 200);
    const auto zero = poller.PollAcking(Url(a, "/msgdispatcher/bob"), 0);
    ASSERT_EQ(zero.body, "zero");
    const std::uint64_t zeroId = std::stoull(zero.Header("QOR-Message-Id"));
    ASSERT_TRUE(QORTestFreeze(redis_->Pid()));
    auto admitted = std::async(std::launch::async,
                               [&] { return first.Post(Url(a, "/msgreceiver/peer/bob"), "one"); });
    std::this_thread::sleep_for(400ms);  // past the 200 ms bound
    const auto busy = second.Post(Url(a, "/msgreceiver/peer/bob"), "two");
    const auto groupBusy = group.Post(Url(a, "/msgreceiver/group"), "all");
    auto poll = std::async(std::launch::async,
                           [&] { return poller.PollAcking(Url(a, "/msgdispatcher/bob"), zeroId); });
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(redis_->Pid(), SIGCONT), 0);

    for (const auto* refused : {&busy, &groupBusy}) {
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(refused->body, "store busy\n");
        EXPECT_EQ(refused->Header("Retry-After"), "1");
    }
    ASSERT_EQ(admitted.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(admitted.get().status, 200);
    ASSERT_EQ(poll.wait_for(10s), std::future_status::ready);
    const auto got = poll.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "one");  // the refused ones were never queued
    const auto m = a.Snapshot();
    EXPECT_EQ(m.storeBusy, 2u);
    EXPECT_GE(m.messagesRejected, 2u);
    DispatcherClient probe;
    const std::string text = probe.Get(Url(a, "/metrics")).body;
    EXPECT_NE(text.find("qor_dispatcher_store_busy_total 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("qor_dispatcher_store_in_flight "), std::string::npos);
    EXPECT_NE(text.find("qor_dispatcher_store_oldest_in_flight_seconds "), std::string::npos);
}

}  // namespace
