// A send whose answer is lost is sent again with its QOR-Send-Id, and
// stored once: a dispatcher frozen (SIGSTOP) between receiving the send and
// answering it, and a Redis frozen under the dispatcher. The dispatcher is
// the program; this process sends with the platform's HTTP client. Sends
// refused with 503 "store busy" while Redis is behind are retried the same
// way, and each is delivered once, in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpSettings.h"
#include "tests/delivery/DeliveryTestSupport.h"
#include "tests/dispatcher/DispatcherProcess.h"
#include "tests/dispatcher/RedisTestServer.h"
#include "tests/support/QORTestFreeze.h"

namespace {

using namespace delivery_test;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kFreeze{1500};

class DeliveryRetry : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        QORHttpSettings s;
        s.timeoutMs = 20000;
        s.attemptTimeoutMs = 300;  // a frozen dispatcher costs several tries
        ASSERT_TRUE(QORHttpSettings::Set(s));
    }
    void TearDown() override { QORHttpSettings::Reset(); }

    static std::string Base(const DispatcherProcess& d) {
        return "http://127.0.0.1:" + std::to_string(d.Port()) + "/p2p";
    }
    // Sends `body` to bob while `frozen` is stopped for kFreeze; the
    // send's result.
    int SendWhileFrozen(const DispatcherProcess& d, pid_t frozen, const std::string& body) {
        EXPECT_TRUE(QORTestFreeze(frozen));
        auto sent = std::async(std::launch::async, [&] {
            QORHttpClient client(nullptr, 1, 1);
            return client.PostRetried((Base(d) + "/msgreceiver/peer/bob").c_str(), "QOR-Send-Id",
                                      body.data(), body.size(), nullptr, nullptr, nullptr);
        });
        std::this_thread::sleep_for(kFreeze);
        ::kill(frozen, SIGCONT);
        return sent.get();
    }
    // Everything bob has, acknowledged as it goes.
    static std::vector<std::string> Drain(const DispatcherProcess& d, int most = 10) {
        QORHttpClient poller(nullptr, 1, 1);
        std::vector<std::string> got;
        for (int i = 0; i < most; ++i) {
            char* answer = nullptr;
            int length = 0;
            if (poller.Post((Base(d) + "/msgdispatcher/bob").c_str(), 1, nullptr, 0,
                            QORHttpFormat_Raw, nullptr, &answer, &length) != 0 ||
                length == 0)
                break;
            got.emplace_back(answer, static_cast<std::size_t>(length));
        }
        return got;
    }
    // Whether a poll for bob is answered 200 (with nothing queued yet).
    static bool StoreUp(const DispatcherProcess& d) {
        QORHttpClient poller(nullptr, 1, 1);
        return poller.Post((Base(d) + "/msgdispatcher/bob").c_str(), 1, nullptr, 0,
                           QORHttpFormat_Raw, nullptr, nullptr, nullptr) == 0;
    }
    // The sends the dispatcher answered 200 (its verbose log's lines).
    static int SendsAnswered(const DispatcherProcess& d) {
        const std::string log = d.Log();
        int n = 0;
        for (std::size_t at = 0;
             (at = log.find("/msgreceiver/peer/bob -> 200", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
};

TEST_F(DeliveryRetry, ASendRetriedPastAFrozenDispatcherIsStoredOnce) {
    DispatcherProcess dispatcher({"--path", "p2p", "--hold-ms", "200", "--verbose"});
    ASSERT_NE(dispatcher.Port(), 0) << dispatcher.Log();
    EXPECT_EQ(SendWhileFrozen(dispatcher, dispatcher.Pid(), "once"), 0);
    EXPECT_EQ(Drain(dispatcher), std::vector<std::string>{"once"});
    // The tries the client gave up on reached the dispatcher too.
    EXPECT_GE(SendsAnswered(dispatcher), 2) << dispatcher.Log();
}

TEST_F(DeliveryRetry, ASendRetriedPastAFrozenRedisIsStoredOnce) {
    RedisTestServer redis;
    ASSERT_TRUE(redis.Start()) << "redis-server did not start";
    DispatcherProcess dispatcher({"--path", "p2p", "--hold-ms", "200", "--verbose", "--store",
                                  redis.Url(), "--store-prefix", "retry:"});
    ASSERT_NE(dispatcher.Port(), 0) << dispatcher.Log();
    ASSERT_TRUE(WaitUntil([&] { return StoreUp(dispatcher); }));
    EXPECT_EQ(SendWhileFrozen(dispatcher, redis.Pid(), "once"), 0);
    EXPECT_EQ(Drain(dispatcher), std::vector<std::string>{"once"});
    EXPECT_GE(SendsAnswered(dispatcher), 2) << dispatcher.Log();
}

// One sender sends in turn while Redis stops for a moment (under the
// node's reply time-out): the send out when it stopped is held up, its
// later tries find the store behind and get 503 "store busy" with
// Retry-After, and the client keeps trying with the same send id until
// Redis is back. Every message then arrives once, in the order sent.
TEST_F(DeliveryRetry, SendsRefusedStoreBusyAreRetriedAndDeliveredOnceInOrder) {
    RedisTestServer redis;
    ASSERT_TRUE(redis.Start()) << "redis-server did not start";
    DispatcherProcess dispatcher({"--path", "p2p", "--hold-ms", "200", "--verbose", "--store",
                                  redis.Url(), "--store-prefix", "busy:", "--store-busy-ms",
                                  "100"});
    ASSERT_NE(dispatcher.Port(), 0) << dispatcher.Log();
    ASSERT_TRUE(WaitUntil([&] { return StoreUp(dispatcher); }));
    constexpr int kMessages = 20;
    std::atomic<int> sent{0};
    auto sender = std::async(std::launch::async, [&] {
        QORHttpClient client(nullptr, 1, 1);
        std::vector<int> results;
        for (int i = 0; i < kMessages; ++i) {
            const std::string body = "m" + std::to_string(i);
            results.push_back(client.PostRetried(
                (Base(dispatcher) + "/msgreceiver/peer/bob").c_str(), "QOR-Send-Id", body.data(),
                body.size(), nullptr, nullptr, nullptr));
            sent++;
            std::this_thread::sleep_for(10ms);
        }
        return results;
    });
    ASSERT_TRUE(WaitUntil([&] { return sent >= kMessages / 4; }));
    ASSERT_TRUE(QORTestFreeze(redis.Pid()));
    std::this_thread::sleep_for(1000ms);
    ::kill(redis.Pid(), SIGCONT);
    ASSERT_EQ(sender.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(sender.get(), std::vector<int>(kMessages, 0));

    std::vector<std::string> expected;
    for (int i = 0; i < kMessages; ++i) expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(Drain(dispatcher, kMessages + 5), expected);
    // "store busy\n" is the 11 bytes of the answer; a store unavailable
    // says more.
    const std::string log = dispatcher.Log();
    EXPECT_NE(log.find("/msgreceiver/peer/bob -> 503 (11 bytes)"), std::string::npos) << log;
}

}  // namespace
