// Close: a message that reached this process before or while it shuts
// down either reaches the handler or stays at the dispatcher for the next
// run under the name, never neither and never both.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "platform/p2p/QORP2PHost.h"
#include "platform/threads/QORMainLoop.h"
#include "tests/delivery/DeliveryTestSupport.h"

namespace {

using namespace delivery_test;

class DeliveryShutdown : public ::testing::Test {
  protected:
    bool Open(const std::string& url) {
        std::string error;
        const bool open = host_.Open(
            "alice", url.c_str(),
            [this](const QORP2PReceivedMessage& m) {
                handled_.insert(std::string(m.data, m.length));
            },
            &error);
        EXPECT_TRUE(open) << error;
        return open;
    }
    bool SendToSelf(const std::string& text) {
        return host_.SendToPeer("alice", "test", "text", text.data(), text.size()) == S_OK;
    }
    void TearDown() override { host_.Close(); }

    QORP2PHost host_;
    std::multiset<std::string> handled_;
};

// The polling thread has the message in its queue when Close comes; the
// main loop has not run since. Close hands it over before it tears down.
TEST_F(DeliveryShutdown, MessageQueuedAtCloseReachesTheHandler) {
    EmbeddedDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.Started());
    ASSERT_TRUE(Open(dispatcher.Url()));
    ASSERT_TRUE(WaitUntil([&] { return dispatcher.Metrics().heldPolls == 1; }));
    ASSERT_TRUE(SendToSelf("last words"));
    // Answered to the polling thread, which then waits for the main thread.
    ASSERT_TRUE(WaitUntil([&] { return dispatcher.Metrics().Requests("poll", 200) == 1; }));
    std::this_thread::sleep_for(milliseconds(50));  // the answer goes onto the queue
    host_.Close();
    EXPECT_EQ(handled_, std::multiset<std::string>{"last words"});
    // Handled, so acknowledged at the close: nothing is left for the next run.
    EXPECT_EQ(dispatcher.Metrics().queuedMessages, 0u);
    EXPECT_EQ(dispatcher.Metrics().messagesDelivered, 1u);
}

// Messages arriving at random moments around Close, run after run: each
// reaches a handler exactly once, in its run or in a later one.
TEST_F(DeliveryShutdown, MessageArrivingDuringShutdownIsHandledOrKeptForTheNextRun) {
    EmbeddedDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.Started());
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pauseMs(0, 15);
    constexpr int kRuns = 12;
    std::set<std::string> sent;
    for (int run = 0; run < kRuns; ++run) {
        ASSERT_TRUE(Open(dispatcher.Url()));
        const std::string text = "run " + std::to_string(run);
        ASSERT_TRUE(SendToSelf(text));
        sent.insert(text);
        // Sometimes the main loop runs a little, sometimes not at all.
        if (run % 2) QORMainLoop::RunFor(pauseMs(random));
        std::this_thread::sleep_for(milliseconds(pauseMs(random)));
        host_.Close();
    }
    // The next run under the name gets whatever is still at the dispatcher.
    ASSERT_TRUE(Open(dispatcher.Url()));
    QORMainLoop::RunUntil([&] { return dispatcher.Metrics().queuedMessages == 0; }, 10000);
    QORMainLoop::RunFor(50);
    for (const std::string& text : sent)
        EXPECT_EQ(handled_.count(text), 1u) << text << ", seed " << seed;
}

}  // namespace
