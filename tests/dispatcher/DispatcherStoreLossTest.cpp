// A store that comes back without its members: group sends made at once
// afterwards reach every peer that polls again, and in the order the
// dispatcher accepted them among the direct sends. Over both stores: the
// memory store loses its data by a restart without a state file, Redis by
// a restart without its append-only file (a private, throwaway server).
#include <gtest/gtest.h>

#include <thread>

#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

using namespace std::chrono_literals;

class DispatcherStoreLoss : public DispatcherStoreTest {
  protected:
    void SetUp() override {
        DispatcherStoreTest::SetUp();
        if (store_ == StoreKind::Redis) {
            redis_ = std::make_unique<RedisTestServer>();  // no AOF: a restart empties it
            ASSERT_TRUE(redis_->Start()) << "redis-server did not start";
        }
    }

    QORMsgDispatcher::Settings Settings() {
        auto s = TestSettings();
        if (redis_) s.store = redis_->Url();
        return s;
    }

    // Makes alice and bob members, then loses every piece of the store's
    // data: the dispatcher restarts without a state file, or Redis restarts
    // empty under a node that stays up.
    void MembersThenLoseTheData() {
        StartDispatcher(Settings());
        DispatcherClient alice, bob;
        ASSERT_EQ(alice.Post(PollUrl("alice")).status, 200);
        ASSERT_EQ(bob.Post(PollUrl("bob")).status, 200);
        ASSERT_EQ(Metrics().members, 2u);
        if (store_ == StoreKind::Memory) {
            ASSERT_TRUE(dispatcher_->Stop());
            StartDispatcher(Settings());
        } else {
            redis_->Stop(SIGKILL);
            ASSERT_TRUE(redis_->Start());
        }
    }

    // Sends as a peer's retried send does: again after a 503 that says,
    // with Retry-After, that it passes (boundedly). The last answer.
    DispatcherClient::Answer SendRetried(DispatcherClient& c, const std::string& url,
                                         const std::string& body) {
        DispatcherClient::Answer a;
        for (int tries = 0; tries < 200; ++tries) {
            a = c.Post(url, body);
            if (a.status != 503 || a.Header("Retry-After").empty()) return a;
            retried_++;
            std::this_thread::sleep_for(10ms);
        }
        return a;
    }

    std::unique_ptr<RedisTestServer> redis_;
    int retried_ = 0;
};

TEST_P(DispatcherStoreLoss, GroupSendsAtOnceAfterTheStoreLostItsDataReachEveryMember) {
    MembersThenLoseTheData();
    // At once, before any peer polls again: each send is answered 200 or
    // refused with a 503 that its retry gets past, never 200 for nobody.
    DispatcherClient sender;
    constexpr int kSends = 30;
    for (int i = 0; i < kSends; ++i) {
        auto a = SendRetried(sender, GroupUrl(), "g" + std::to_string(i));
        ASSERT_EQ(a.status, 200) << "send " << i << ": " << a.body;
    }
    for (const std::string name : {"alice", "bob"}) {
        DispatcherClient peer;
        for (int i = 0; i < kSends; ++i)
            ASSERT_EQ(peer.Post(PollUrl(name)).body, "g" + std::to_string(i)) << name;
        EXPECT_EQ(peer.Post(PollUrl(name)).body, "") << name;
    }
    const auto metrics = DispatcherClient().Get(Url("/metrics")).body;
    if (store_ == StoreKind::Redis) {
        // Told and counted: the node noticed that Redis came back empty.
        EXPECT_NE(metrics.find("qor_dispatcher_store_data_lost_total 1\n"), std::string::npos);
        bool logged = false;
        for (const auto& line : LogLines())
            logged = logged || line.find("lost its data") != std::string::npos;
        EXPECT_TRUE(logged);
    } else {
        // A memory store without a state file starts empty by design: its
        // start-without-members rule keeps the backlog, nothing is "lost".
        EXPECT_NE(metrics.find("qor_dispatcher_store_data_lost_total 0\n"), std::string::npos);
    }
}

TEST_P(DispatcherStoreLoss, BacklogAndMailboxAreHandedOverInTheOrderTheyWereAccepted) {
    MembersThenLoseTheData();
    DispatcherClient alice;
    // Group, direct, group, direct, before bob polls again: the group sends
    // wait in the backlog, the direct ones in bob's mailbox.
    for (const auto& [url, body] :
         std::vector<std::pair<std::string, std::string>>{{GroupUrl(), "g1"},
                                                          {PeerUrl("bob"), "d2"},
                                                          {GroupUrl(), "g3"},
                                                          {PeerUrl("bob"), "d4"}})
        ASSERT_EQ(SendRetried(alice, url, body).status, 200) << body;
    DispatcherClient bob;
    std::vector<std::string> got;
    std::uint64_t lastId = 0;
    for (int i = 0; i < 4; ++i) {
        auto a = bob.Post(PollUrl("bob"));
        got.push_back(a.body);
        const std::uint64_t id = std::stoull("0" + a.Header("QOR-Message-Id"));
        EXPECT_GT(id, lastId) << a.body;  // ids grow in the order handed over
        lastId = id;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"g1", "d2", "g3", "d4"}));
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "");
}

// Redis emptied under a node whose links stay up: the first group send
// finds the epoch changed, is refused with Retry-After instead of being
// queued for nobody, and its retry goes into the backlog.
TEST_P(DispatcherStoreLoss, AGroupSendNoticesARedisEmptiedUnderAConnectedNode) {
    if (store_ != StoreKind::Redis) GTEST_SKIP() << "a memory store cannot lose its data alive";
    StartDispatcher(Settings());
    DispatcherClient alice, sender;
    ASSERT_EQ(alice.Post(PollUrl("alice")).status, 200);
    ASSERT_TRUE(redis_->FlushAll());
    auto first = sender.Post(GroupUrl(), "after");
    EXPECT_EQ(first.status, 503) << first.body;
    EXPECT_EQ(first.Header("Retry-After"), "1");
    ASSERT_EQ(SendRetried(sender, GroupUrl(), "after").status, 200);
    EXPECT_EQ(Metrics().storeDataLost, 1u);
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "after");
    EXPECT_EQ(alice.Post(PollUrl("alice")).body, "");
}

QOR_DISPATCHER_STORES(DispatcherStoreLoss);

}  // namespace
