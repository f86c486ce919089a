// QORRedisClusterLink against a real cluster: 3 primaries and 3 replicas of
// redis-server on loopback (QORTestRedisCluster). Commands reach the owner
// of their slot; a slot moved under traffic is followed through ASK and
// MOVED with every command done exactly once; a killed primary's replica
// takes over and the link finds it. Also what a script may SPUBLISH.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "dispatcher/store/redis/QORRedisClusterLink.h"
#include "tests/support/QORTestRedisCluster.h"

namespace {

using Slots = QORRedisClusterSlots;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds of the test's waits: generous, since they only end a failing test.
constexpr auto kCallTimeout = 10s;
constexpr auto kReadyTimeout = 15s;
constexpr auto kFailoverBound = 20s;

// A reply, copied out of hiredis' buffer.
struct Reply {
    int type = 0;
    long long integer = 0;
    std::string str;
    std::size_t elements = 0;
};

Reply Copy(const redisReply* r) {
    Reply c;
    c.type = r->type;
    c.integer = r->integer;
    if (r->str) c.str.assign(r->str, r->len);
    c.elements = r->elements;
    return c;
}

// The link on an I/O thread of its own, as in the dispatcher; the test
// thread reaches it only through posted calls.
class Runner {
  public:
    explicit Runner(const std::string& seeds) {
        std::string why;
        auto parsed = QORRedisEndpoint::ParseClusterSeeds(seeds, &why);
        EXPECT_TRUE(parsed) << why;
        QORRedisClusterLink::Options o;
        if (parsed) o.seeds = *parsed;
        o.link.connectTimeout = 1s;
        o.link.replyTimeout = 2s;
        o.link.retryMax = 500ms;
        o.refreshRetry = 100ms;
        link_ = std::make_unique<QORRedisClusterLink>(io_, o);
        thread_ = std::thread([this] { io_.run(); });
        Call([this] {
            link_->Start();
            return 0;
        });
    }
    ~Runner() {
        Call([this] {
            link_->Stop();
            return 0;
        });
        guard_.reset();
        thread_.join();
    }

    // Call runs f on the I/O thread and gives its result.
    template <class F>
    auto Call(F f) -> decltype(f()) {
        std::promise<decltype(f())> p;
        auto fut = p.get_future();
        boost::asio::post(io_, [&] { p.set_value(f()); });
        if (fut.wait_for(kCallTimeout) != std::future_status::ready) std::abort();
        return fut.get();
    }

    bool WaitReady(std::chrono::milliseconds timeout = kReadyTimeout) {
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            if (Call([this] { return link_->Ready(); })) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Command sends one command and waits for its answer; nullopt for null.
    std::optional<Reply> Command(const std::string& key, std::vector<std::string> args) {
        std::promise<std::optional<Reply>> p;
        auto fut = p.get_future();
        boost::asio::post(io_, [&] {
            std::vector<std::string_view> v(args.begin(), args.end());
            link_->Command(key, v, [&](const redisReply* r) {
                p.set_value(r ? std::optional<Reply>(Copy(r)) : std::nullopt);
            });
        });
        if (fut.wait_for(kCallTimeout) != std::future_status::ready) std::abort();
        return fut.get();
    }

    QORRedisClusterLink::Counters Count() {
        return Call([this] { return link_->Count(); });
    }

    boost::asio::io_context& Io() { return io_; }
    QORRedisClusterLink& Link() { return *link_; }  // on the I/O thread only

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ =
        boost::asio::make_work_guard(io_);
    std::unique_ptr<QORRedisClusterLink> link_;
    std::thread thread_;
};

// Traffic keeps one INCR in flight per key, on the I/O thread, until
// stopped, and counts what each key was answered.
class Traffic {
  public:
    Traffic(Runner& runner, std::vector<std::string> keys)
        : ok_(keys.size(), 0), runner_(runner), keys_(std::move(keys)) {}

    void Start() {
        runner_.Call([this] {
            for (std::size_t i = 0; i < keys_.size(); ++i) Next(i);
            return 0;
        });
    }
    // Stop lets the commands out finish; true when all did in time.
    bool Stop() {
        runner_.Call([this] {
            running_ = false;
            return 0;
        });
        const auto until = Clock::now() + kCallTimeout;
        while (Clock::now() < until) {
            if (ended_ == keys_.size()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Answers counted so far (any thread: a rough figure while running).
    std::uint64_t Answers() const { return answers_; }

    std::vector<long long> ok_;  // INCRs answered with a number, per key
    std::uint64_t nulls = 0, errors = 0;
    std::string lastError;

  private:
    void Next(std::size_t i) {
        if (!running_) {
            ended_++;
            return;
        }
        const std::string& key = keys_[i];
        runner_.Link().Command(key, {"INCR", key}, [this, i](const redisReply* r) {
            answers_++;
            if (!r) {
                nulls++;
            } else if (r->type == REDIS_REPLY_INTEGER) {
                ok_[i]++;
            } else {
                errors++;
                if (r->str) lastError.assign(r->str, r->len);
            }
            Next(i);
        });
    }

    Runner& runner_;
    std::vector<std::string> keys_;
    bool running_ = true;
    std::atomic<std::size_t> ended_{0};
    std::atomic<std::uint64_t> answers_{0};
};

// Keys with the given hash tag: all in one slot.
std::vector<std::string> KeysIn(const std::string& tag, int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("{" + tag + "}k" + std::to_string(i));
    return keys;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class RedisClusterLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto t0 = Clock::now();
        std::string why;
        ASSERT_TRUE(cluster_.Start(&why)) << why;
        std::printf(
            "cluster of %zu nodes up in %lld ms\n", cluster_.Nodes(),
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
        runner_ = std::make_unique<Runner>(cluster_.Seeds());
        ASSERT_TRUE(runner_->WaitReady())
            << runner_->Call([this] { return runner_->Link().LastError(); });
    }
    void TearDown() override { runner_.reset(); }

    // After traffic over `keys` stopped: nothing failed, and every key's
    // counter is the number of answers it got (each INCR done once).
    void ExpectEachCountedOnce(const Traffic& traffic, const std::vector<std::string>& keys) {
        EXPECT_EQ(traffic.nulls, 0u);
        EXPECT_EQ(traffic.errors, 0u) << traffic.lastError;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            auto r = runner_->Command(keys[i], {"GET", keys[i]});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->str, std::to_string(traffic.ok_[i])) << keys[i];
        }
    }

    QORTestRedisCluster cluster_;
    std::unique_ptr<Runner> runner_;
};

TEST_F(RedisClusterLinkTest, SlotsAndMapAgreeWithTheServer) {
    for (const char* key : {"123456789", "foo", "{user1000}.following", "foo{}{bar}",
                            "foo{{bar}}zap", "{}", "a{b", "mailbox{alice}", "x{y}z{w}"}) {
        auto out = cluster_.Cli(0, {"CLUSTER", "KEYSLOT", key});
        ASSERT_TRUE(out);
        EXPECT_EQ(std::to_string(Slots::SlotOf(key)) + "\n", *out) << key;
    }
    const auto map = runner_->Call([this] { return runner_->Link().Slots(); });
    ASSERT_EQ(map.Shards().size(), 3u);
    for (const auto& shard : map.Shards()) EXPECT_EQ(shard.replicas.size(), 1u);
    for (unsigned slot : {0u, 5460u, 5461u, 10922u, 10923u, 16383u}) {
        auto owner = cluster_.PrimaryOf(slot);
        ASSERT_TRUE(owner);
        EXPECT_EQ(map.Owner(slot)->port, cluster_.Port(*owner)) << "slot " << slot;
    }
}

TEST_F(RedisClusterLinkTest, CommandsReachTheOwnerOfTheirSlot) {
    std::set<std::size_t> owners;
    for (int i = 0; i < 30; ++i) {
        const std::string key = "spread:" + std::to_string(i);
        auto r = runner_->Command(key, {"SET", key, "v" + std::to_string(i)});
        ASSERT_TRUE(r) << key;
        EXPECT_EQ(r->str, "OK") << key;
        // The owner has it: a plain client there is not redirected.
        auto owner = cluster_.PrimaryOf(Slots::SlotOf(key));
        ASSERT_TRUE(owner);
        owners.insert(*owner);
        EXPECT_EQ(cluster_.Cli(*owner, {"GET", key}).value_or(""), "v" + std::to_string(i) + "\n");
    }
    EXPECT_EQ(owners.size(), 3u) << "the keys did not reach every shard";
    // EVALSHA with keys goes the same way.
    auto sha =
        runner_->Command("spread:0", {"SCRIPT", "LOAD", "return redis.call('GET', KEYS[1])"});
    ASSERT_TRUE(sha);
    for (int i = 0; i < 30; ++i) {
        const std::string key = "spread:" + std::to_string(i);
        runner_->Command(key, {"SCRIPT", "LOAD", "return redis.call('GET', KEYS[1])"});
        auto r = runner_->Command(key, {"EVALSHA", sha->str, "1", key});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->str, "v" + std::to_string(i));
    }
    const auto c = runner_->Count();
    EXPECT_EQ(c.moved, 0u);
    EXPECT_EQ(c.asked, 0u);
    EXPECT_EQ(c.unanswered, 0u);
}

TEST_F(RedisClusterLinkTest, SlotMovedUnderTrafficIsFollowedThroughAskAndMoved) {
    const std::string tag = "moving";
    const unsigned slot = Slots::SlotOf(tag);
    auto from = cluster_.PrimaryOf(slot);
    ASSERT_TRUE(from);
    const auto primaries = cluster_.Primaries();
    ASSERT_EQ(primaries.size(), 3u);
    const std::size_t to = primaries[0] == *from ? primaries[1] : primaries[0];

    auto keys = KeysIn(tag, 40);
    // Keys elsewhere too, so that traffic to other slots is seen unharmed.
    for (int i = 0; i < 20; ++i) keys.push_back("other:" + std::to_string(i));
    Traffic traffic(*runner_, keys);
    traffic.Start();
    ASSERT_TRUE(WaitFor([&] { return traffic.Answers() > 500; }, 10s));

    ASSERT_TRUE(cluster_.BeginMove(slot, *from, to));
    ASSERT_EQ(cluster_.MigrateKeys(slot, *from, to, 20), 20);
    // Half the keys are on the target: their commands are answered ASK.
    ASSERT_TRUE(WaitFor([&] { return runner_->Count().asked > 50; }, 10s));
    ASSERT_EQ(cluster_.MigrateKeys(slot, *from, to, 100), 20);
    ASSERT_TRUE(cluster_.FinishMove(slot, to));
    // Now the old owner answers MOVED, once: the map follows.
    ASSERT_TRUE(WaitFor([&] { return runner_->Count().moved > 0; }, 10s));
    const auto afterMove = traffic.Answers();
    ASSERT_TRUE(WaitFor([&] { return traffic.Answers() > afterMove + 500; }, 10s));
    ASSERT_TRUE(traffic.Stop());
    ExpectEachCountedOnce(traffic, keys);
    EXPECT_EQ(runner_->Call([&] { return runner_->Link().Slots().Owner(slot)->port; }),
              cluster_.Port(to));
    const auto c = runner_->Count();
    EXPECT_GT(c.refreshes, 1u);
    // The map was corrected, not redirected again and again.
    EXPECT_LT(c.moved, 100u);
}

TEST_F(RedisClusterLinkTest, RedirectsAreBoundedWhenNodesDisagree) {
    // Migrating on its owner but not importing on the target: the owner
    // answers ASK for a key it lacks, the target MOVED back, for ever.
    const std::string key = "{pingpong}absent";
    const unsigned slot = Slots::SlotOf(key);
    auto from = cluster_.PrimaryOf(slot);
    ASSERT_TRUE(from);
    const auto primaries = cluster_.Primaries();
    const std::size_t to = primaries[0] == *from ? primaries[1] : primaries[0];
    ASSERT_TRUE(cluster_.Cli(
        *from, {"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", cluster_.NodeId(to)}));
    auto r = runner_->Command(key, {"GET", key});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, REDIS_REPLY_ERROR);
    EXPECT_TRUE(Slots::ParseRedirect(r->str)) << "the last redirect is the answer: " << r->str;
    const auto c = runner_->Count();
    EXPECT_EQ(c.moved + c.asked, QORRedisClusterLink::kMaxRedirects);
    // Once the nodes agree again, the same command gets through.
    ASSERT_TRUE(cluster_.Cli(*from, {"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"}));
    r = runner_->Command(key, {"GET", key});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, REDIS_REPLY_NIL) << r->str;
}

TEST_F(RedisClusterLinkTest, ReshardUnderTrafficLosesAndRepeatsNothing) {
    const auto primaries = cluster_.Primaries();
    ASSERT_EQ(primaries.size(), 3u);
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) keys.push_back("reshard:" + std::to_string(i));
    Traffic traffic(*runner_, keys);
    traffic.Start();
    ASSERT_TRUE(WaitFor([&] { return traffic.Answers() > 500; }, 10s));
    std::string why;
    ASSERT_TRUE(cluster_.Reshard(primaries[0], primaries[1], 200, &why)) << why;
    const auto after = traffic.Answers();
    ASSERT_TRUE(WaitFor([&] { return traffic.Answers() > after + 500; }, 10s));
    ASSERT_TRUE(traffic.Stop());
    ExpectEachCountedOnce(traffic, keys);
    EXPECT_GT(runner_->Count().moved, 0u);
}

TEST_F(RedisClusterLinkTest, KilledPrimaryIsReplacedAndTheLinkRecovers) {
    const std::string key = "failover:key";
    const unsigned slot = Slots::SlotOf(key);
    ASSERT_TRUE(runner_->Command(key, {"SET", key, "1"}));
    // WAIT: the replica has it before its primary dies.
    auto waited = runner_->Command(key, {"WAIT", "1", "2000"});
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->integer, 1);
    auto old = cluster_.PrimaryOf(slot);
    ASSERT_TRUE(old);

    const auto killed = Clock::now();
    cluster_.Kill(*old);
    std::optional<Reply> r;
    std::uint64_t attempts = 0;
    while (Clock::now() - killed < kFailoverBound) {
        attempts++;
        r = runner_->Command(key, {"INCR", key});
        if (r && r->type == REDIS_REPLY_INTEGER) break;
        std::this_thread::sleep_for(50ms);
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count();
    ASSERT_TRUE(r && r->type == REDIS_REPLY_INTEGER)
        << "no answer " << took << " ms after the kill: " << (r ? r->str : "null");
    std::printf("slot %u answered again %lld ms after its primary was killed (%llu tries)\n", slot,
                static_cast<long long>(took), static_cast<unsigned long long>(attempts));
    EXPECT_EQ(r->integer, 2) << "the write the replica had was lost";
    auto now = cluster_.PrimaryOf(slot);
    ASSERT_TRUE(now);
    EXPECT_NE(*now, *old);
    EXPECT_TRUE(runner_->WaitReady()) << "every slot's owner connected again";
    // The other shards answer too.
    for (int i = 0; i < 20; ++i) {
        const std::string k = "after:" + std::to_string(i);
        auto s = runner_->Command(k, {"SET", k, "x"});
        ASSERT_TRUE(s) << k;
        EXPECT_EQ(s->str, "OK") << k;
    }
}

// A subscriber of a shard channel, on its own plain connection.
class ShardSubscriber {
  public:
    ShardSubscriber(int port, const std::string& channel) {
        timeval tv{2, 0};
        c_ = redisConnectWithTimeout("127.0.0.1", port, tv);
        if (!c_ || c_->err) return;
        redisSetTimeout(c_, tv);
        auto* r = static_cast<redisReply*>(redisCommand(c_, "SSUBSCRIBE %s", channel.c_str()));
        ok_ = r && r->type == REDIS_REPLY_ARRAY;
        if (r) freeReplyObject(r);
    }
    ~ShardSubscriber() {
        if (c_) redisFree(c_);
    }
    bool Ok() const { return ok_; }
    // Next gives the next message's payload; empty after the time-out.
    std::string Next() {
        void* out = nullptr;
        if (redisGetReply(c_, &out) != REDIS_OK || !out) return {};
        auto* r = static_cast<redisReply*>(out);
        std::string payload;
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3)
            payload.assign(r->element[2]->str, r->element[2]->len);
        freeReplyObject(r);
        return payload;
    }

  private:
    redisContext* c_ = nullptr;
    bool ok_ = false;
};

TEST_F(RedisClusterLinkTest, ScriptsMaySpublishToTheirOwnSlotOnly) {
    const std::string key = "{box7}messages";
    const std::string channel = "{box7}wake";
    ASSERT_EQ(Slots::SlotOf(key), Slots::SlotOf(channel));
    auto owner = cluster_.PrimaryOf(Slots::SlotOf(key));
    ASSERT_TRUE(owner);
    ShardSubscriber sub(cluster_.Port(*owner), channel);
    ASSERT_TRUE(sub.Ok());

    const std::string publish =
        "redis.call('RPUSH', KEYS[1], ARGV[1]) return redis.call('SPUBLISH', KEYS[2], ARGV[1])";
    // The channel declared as a key of the script's slot: allowed, delivered.
    auto r = runner_->Command(key, {"EVAL", publish, "2", key, channel, "m1"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, REDIS_REPLY_INTEGER) << r->str;
    EXPECT_EQ(r->integer, 1);
    EXPECT_EQ(sub.Next(), "m1");

    // A declared channel of another slot: refused before the script runs.
    const std::string elsewhere = "{box8}wake";
    ASSERT_NE(Slots::SlotOf(key), Slots::SlotOf(elsewhere));
    r = runner_->Command(key, {"EVAL", publish, "2", key, elsewhere, "m2"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, REDIS_REPLY_ERROR);
    EXPECT_EQ(r->str.rfind("CROSSSLOT", 0), 0u) << r->str;

    // Undeclared channels: one served by another node is refused; one of
    // another slot on the same node is let through by 7.0, which the
    // Redis docs do not promise (nothing here relies on it).
    const std::string undeclared = "return redis.call('SPUBLISH', ARGV[1], ARGV[2])";
    std::string local, remote;
    for (int i = 0; i < 1000 && (local.empty() || remote.empty()); ++i) {
        const std::string ch = "wake" + std::to_string(i);
        auto o = cluster_.PrimaryOf(Slots::SlotOf(ch));
        if (!o || Slots::SlotOf(ch) == Slots::SlotOf(key)) continue;
        (*o == *owner ? local : remote) = ch;
    }
    ASSERT_FALSE(local.empty());
    ASSERT_FALSE(remote.empty());
    r = runner_->Command(key, {"EVAL", undeclared, "1", key, remote, "m3"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, REDIS_REPLY_ERROR);
    EXPECT_NE(r->str.find("non local key"), std::string::npos) << r->str;
    r = runner_->Command(key, {"EVAL", undeclared, "1", key, local, "m4"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, REDIS_REPLY_INTEGER) << r->str;
}

}  // namespace
