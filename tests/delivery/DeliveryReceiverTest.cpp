// What the dispatcher counts as delivered must have been handed to the
// receiving application: a receiver whose handler blocks, one killed at
// random moments, and two receivers under one name. The receivers are
// delivery_peer processes; this process is the sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/p2p/QORP2PHost.h"
#include "tests/delivery/DeliveryTestSupport.h"

namespace {

using namespace delivery_test;

// The resident memory of process `pid` in KiB, or -1.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

class DeliveryReceiver : public ::testing::Test {
  protected:
    void OpenSender(const std::string& url) {
        std::string error;
        ASSERT_TRUE(sender_.Open("sender", url.c_str(), nullptr, &error)) << error;
    }
    void TearDown() override { sender_.Close(); }

    bool Send(const std::string& to, const std::string& text) {
        return sender_.SendToPeer(to.c_str(), "test", "text", text.data(), text.size()) == S_OK;
    }

    QORP2PHost sender_;
};

TEST_F(DeliveryReceiver, BlockedHandlerKeepsTheReceiverFlatAndTheSendersSee503) {
    auto settings = EmbeddedDispatcher::Defaults();
    settings.mailboxMaxMessages = 20;
    EmbeddedDispatcher dispatcher(settings);
    ASSERT_TRUE(dispatcher.Started());
    Receiver slow;
    ASSERT_TRUE(slow.Start(dispatcher.Url(), "slow", {"--block-after", "1"}));
    OpenSender(dispatcher.Url());

    // Each message is one chunk of about 60 KB: 150 of them would be 9 MB
    // in the receiver if it took what its handler cannot keep up with.
    const std::string pad(60000, 'x');
    int accepted = 0;
    int refused = 0;
    long residentAtFirstRefusal = -1;
    for (int i = 0; i < 150; ++i) {
        if (Send("slow", "m" + std::to_string(i) + " " + pad)) {
            ++accepted;
        } else if (++refused == 1) {
            residentAtFirstRefusal = ResidentKiB(slow.Pid());
        }
    }
    const long residentAtEnd = ResidentKiB(slow.Pid());
    slow.Read(milliseconds(100));

    EXPECT_GT(refused, 0);
    const auto m = dispatcher.Metrics();
    EXPECT_GT(m.Requests("peer", 503), 0u);
    // The mailbox holds all: the message in the handler is not acknowledged
    // until the handler returns, and nothing more is fetched meanwhile.
    EXPECT_EQ(accepted, 20);
    EXPECT_EQ(m.queuedMessages, 20u);
    EXPECT_EQ(m.messagesDelivered, 0u);
    EXPECT_EQ(slow.Got(), std::vector<std::string>{"m0"});
    ASSERT_GT(residentAtFirstRefusal, 0);
    EXPECT_LT(residentAtEnd - residentAtFirstRefusal, 2048)
        << "KiB grown while the handler was blocked";
}

TEST_F(DeliveryReceiver, KilledReceiverLosesNothingTheDispatcherCountedDelivered) {
    EmbeddedDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.Started());
    OpenSender(dispatcher.Url());
    constexpr int kMessages = 300;
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(Send("victim", "k" + std::to_string(i)));

    // A slow handler (3 ms a message), killed at random moments, each time
    // restarted under its name.
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> lifetimeMs(20, 250);
    constexpr int kKills = 4;
    Receiver victim;
    for (int k = 0; k < kKills; ++k) {
        ASSERT_TRUE(victim.Start(dispatcher.Url(), "victim", {"--handle-ms", "3"}));
        std::this_thread::sleep_for(milliseconds(lifetimeMs(random)));
        victim.Kill();
    }
    ASSERT_TRUE(victim.Start(dispatcher.Url(), "victim", {"--handle-ms", "3"}));
    const auto all = [&] {
        victim.Read();
        return victim.GotSet().size() >= static_cast<std::size_t>(kMessages);
    };
    WaitUntil(all, milliseconds(20000));

    std::vector<std::string> missing;
    const auto got = victim.GotSet();
    for (int i = 0; i < kMessages; ++i) {
        if (!got.count("k" + std::to_string(i))) missing.push_back("k" + std::to_string(i));
    }
    std::ostringstream list;
    for (const auto& name : missing) list << name << ' ';
    // With the queue bound of 1 nothing is at risk at a kill: the message
    // in the handler is acknowledged only once the handler has returned.
    EXPECT_TRUE(missing.empty()) << "seed " << seed
                                 << ", never handed to the handler: " << list.str();
    EXPECT_TRUE(WaitUntil([&] { return dispatcher.Metrics().queuedMessages == 0; }));
    EXPECT_EQ(dispatcher.Metrics().messagesDelivered, static_cast<std::uint64_t>(kMessages));
    RecordProperty("lost", static_cast<int>(missing.size()));
    RecordProperty("handed", static_cast<int>(victim.Got().size()));
}

// A receiver that quits while answers are queued for its main thread, with
// one answer at a time and with a batch of several: everything it was handed
// it handled, and the next poller under the name gets exactly the rest, in
// order, from the first message the quitting one never got: no message the
// dispatcher counted delivered was left unhanded.
TEST_F(DeliveryReceiver, QuitWithAnswersQueuedLeavesTheNextPollerExactlyTheRest) {
    for (const char* bound : {"1", "8"}) {
        SCOPED_TRACE(std::string("queue bound ") + bound);
        EmbeddedDispatcher dispatcher;
        ASSERT_TRUE(dispatcher.Started());
        OpenSender(dispatcher.Url());
        constexpr int kMessages = 60;
        std::vector<std::string> sent;
        for (int i = 0; i < kMessages; ++i) {
            sent.push_back("q" + std::to_string(i));
            ASSERT_TRUE(Send("quitter", sent.back()));
        }
        // A slow handler, so that the polling thread has the next answers
        // queued behind it when the quit comes.
        ::setenv("QOR_P2P_RECEIVE_QUEUE_MAX", bound, 1);
        Receiver quitter;
        const bool started =
            quitter.Start(dispatcher.Url(), "quitter", {"--handle-ms", "2", "--quit-after", "20"});
        ::unsetenv("QOR_P2P_RECEIVE_QUEUE_MAX");
        ASSERT_TRUE(started);
        ASSERT_TRUE(quitter.ReadUntil("closed", milliseconds(20000)));
        const std::vector<std::string> first = quitter.Got();
        ASSERT_GE(first.size(), 20u);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), sent.begin()));

        Receiver next;
        ASSERT_TRUE(next.Start(dispatcher.Url(), "quitter"));
        const std::size_t rest = kMessages - first.size();
        ASSERT_TRUE(WaitUntil([&] {
            next.Read();
            return next.Got().size() >= rest;
        }));
        // Acknowledged at the close: nothing the first one handled comes
        // again, and nothing it did not is missing.
        EXPECT_TRUE(std::equal(next.Got().begin(), next.Got().end(),
                               sent.begin() + static_cast<std::ptrdiff_t>(first.size()),
                               sent.end()));
        EXPECT_EQ(next.Got().size(), rest);
        sender_.Close();
    }
}

TEST_F(DeliveryReceiver, MessageWhoseHandlerDidNotFinishComesAgainAfterAKill) {
    EmbeddedDispatcher dispatcher;
    ASSERT_TRUE(dispatcher.Started());
    OpenSender(dispatcher.Url());
    constexpr int kMessages = 10;
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(Send("stuck", "s" + std::to_string(i)));

    // The fourth message's handler never returns and keeps nothing.
    Receiver stuck;
    ASSERT_TRUE(stuck.Start(dispatcher.Url(), "stuck", {"--stall-after", "3"}));
    ASSERT_TRUE(WaitUntil([&] {
        stuck.Read();
        return stuck.Got().size() == 3;
    }));
    // Time for a poll that would acknowledge the stuck message to go out.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(dispatcher.Metrics().messagesDelivered, 3u);
    stuck.Kill();

    ASSERT_TRUE(stuck.Start(dispatcher.Url(), "stuck"));
    WaitUntil([&] {
        stuck.Read();
        return stuck.GotSet().size() >= static_cast<std::size_t>(kMessages);
    });
    std::vector<std::string> want;
    for (int i = 0; i < kMessages; ++i) want.push_back("s" + std::to_string(i));
    EXPECT_EQ(stuck.Got(), want);  // s3 once: its first handler kept nothing
}

TEST_F(DeliveryReceiver, TwoPollersOfOneNameMakeAtMostFivePollsASecond) {
    auto settings = EmbeddedDispatcher::Defaults();
    settings.holdMs = 25000;  // one idle poller alone would poll once in the window
    EmbeddedDispatcher dispatcher(settings);
    ASSERT_TRUE(dispatcher.Started());
    Receiver first, second;
    ASSERT_TRUE(first.Start(dispatcher.Url(), "alice"));
    ASSERT_TRUE(second.Start(dispatcher.Url(), "alice"));
    // Counted at the dispatcher over a fixed window, from the moment both run.
    constexpr int kWindowSeconds = 4;
    const std::uint64_t before = dispatcher.Polls();
    std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
    const std::uint64_t polls = dispatcher.Polls() - before;
    EXPECT_LE(polls, 5u * kWindowSeconds);
    EXPECT_GT(dispatcher.Metrics().pollsReplaced, 0u);  // they did meet
    RecordProperty("polls", static_cast<int>(polls));
}

}  // namespace
