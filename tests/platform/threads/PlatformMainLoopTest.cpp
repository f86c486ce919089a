// The main loop, main-thread queues and commands: messages put on another
// thread reach the main thread in order and at once; delayed destruction;
// queues that stop reacting or die while the loop runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/threads/QORCommand.h"
#include "platform/threads/QORMainLoop.h"
#include "platform/threads/QORMainThreadMessageQueue.h"
#include "platform/threads/QORThrMessageNotification.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> gLiveMessages{0};

class SeqMessage : public QORThrMessage {
  public:
    explicit SeqMessage(int seq) : seq(seq) { ++gLiveMessages; }
    ~SeqMessage() override { --gLiveMessages; }
    const char* GetMessageClassName() override { return "SeqMessage"; }
    const int seq;
    Clock::time_point put{};
};

void Put(QORThrMessageQueue* queue, int seq) {
    SeqMessage* m = new SeqMessage(seq);
    m->put = Clock::now();
    queue->PutMsg(m);  // the handle takes its own reference
    m->Release();
}

// Records what reaches it and takes over the message's reference.
class Recorder : public QORCommand {
  public:
    Recorder() : QORCommand(nullptr, nullptr) {}
    ~Recorder() override {
        if (destroyed) ++*destroyed;
        if (destroyedOn) *destroyedOn = std::this_thread::get_id();
    }
    int ReceiveNotification(QORBaseUnknown* from, QORNotification* notification) override {
        EXPECT_EQ(from, nullptr);
        EXPECT_STREQ(notification->IsA(), "QORThrMessageNotification");
        auto* n = static_cast<QORThrMessageNotification*>(notification);
        auto* m = static_cast<SeqMessage*>(n->GetMessageVar().Get());
        // One reference in the notification's handle, one for us.
        refsSeen.push_back(m->GetRefCount());
        seqs.push_back(m->seq);
        threads.push_back(std::this_thread::get_id());
        latency.push_back(Clock::now() - m->put);
        if (onMessage) onMessage(m->seq);
        m->Release();
        return 1;
    }
    std::vector<int> seqs, refsSeen;
    std::vector<std::thread::id> threads;
    std::vector<Clock::duration> latency;
    std::function<void(int)> onMessage;
    int* destroyed = nullptr;
    std::thread::id* destroyedOn = nullptr;
};

class PlatformMainLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        gLiveMessages = 0;
        queue_->SetDestinationCommand(recorder_);
        queue_->ReactFromMainLoop();
    }
    void TearDown() override {
        delete queue_;
        recorder_->RequestDelayedDestruction();
        QORMainLoop::RunPending();
        EXPECT_EQ(QORMainLoop::PendingDestructions(), 0);
        EXPECT_EQ(gLiveMessages.load(), 0);
    }
    QORMainThreadMessageQueue* queue_ = new QORMainThreadMessageQueue(nullptr);
    Recorder* recorder_ = new Recorder;
};

TEST_F(PlatformMainLoop, MessagesFromAnotherThreadArriveOnTheMainThreadInOrder) {
    const int count = 2000;
    std::thread producer([&] {
        for (int i = 0; i < count; ++i) Put(queue_, i);
    });
    const bool all = QORMainLoop::RunUntil(
        [&] { return static_cast<int>(recorder_->seqs.size()) == count; }, 20000);
    producer.join();
    ASSERT_TRUE(all) << recorder_->seqs.size() << " of " << count;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(recorder_->seqs[i], i);
        ASSERT_EQ(recorder_->threads[i], std::this_thread::get_id());
    }
    EXPECT_EQ(queue_->GetCount(), 0);
}

TEST_F(PlatformMainLoop, APutWakesASleepingLoopAtOnce) {
    // The loop sleeps with nothing to do; a put on another thread must wake
    // it long before the run's end (a generous bound, not a speed goal).
    recorder_->onMessage = [](int) { QORMainLoop::Quit(7); };
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Put(queue_, 1);
    });
    const auto start = Clock::now();
    const int quit = QORMainLoop::RunFor(30000);
    producer.join();
    EXPECT_EQ(quit, 1);
    ASSERT_EQ(recorder_->seqs.size(), 1u);
    EXPECT_LT(recorder_->latency[0], std::chrono::seconds(1));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST_F(PlatformMainLoop, RunEndsWithTheCodeGivenToQuitFromAnotherThread) {
    std::thread quitter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        QORMainLoop::Quit(3);
    });
    EXPECT_EQ(QORMainLoop::Run(), 3);
    quitter.join();
}

TEST_F(PlatformMainLoop, MessagesWaitWhileTheQueueDoesNotReact) {
    queue_->CeaseReactingFromMainLoop();
    EXPECT_FALSE(queue_->IsReacting());
    Put(queue_, 1);
    Put(queue_, 2);
    QORMainLoop::RunPending();
    EXPECT_TRUE(recorder_->seqs.empty());
    EXPECT_EQ(queue_->GetCount(), 2);
    queue_->ReactFromMainLoop();
    EXPECT_EQ(QORMainLoop::RunPending(), 2);
    EXPECT_EQ(recorder_->seqs, (std::vector<int>{1, 2}));
    // The putter let go of its references before: one in the notification's
    // handle, one for the receiver.
    EXPECT_EQ(recorder_->refsSeen, (std::vector<int>{2, 2}));
}

TEST_F(PlatformMainLoop, AQueueThatStopsReactingDuringADeliveryKeepsTheRest) {
    for (int i = 0; i < 5; ++i) Put(queue_, i);
    recorder_->onMessage = [&](int seq) {
        if (seq == 1) queue_->CeaseReactingFromMainLoop();
    };
    QORMainLoop::RunPending();
    EXPECT_EQ(recorder_->seqs, (std::vector<int>{0, 1}));
    EXPECT_EQ(queue_->GetCount(), 3);
}

TEST_F(PlatformMainLoop, AQueueDestroyedDuringItsOwnDeliveryIsLeftAlone) {
    auto* doomed = new QORMainThreadMessageQueue("doomed");
    doomed->SetDestinationCommand(recorder_);
    for (int i = 0; i < 5; ++i) Put(doomed, 100 + i);
    recorder_->onMessage = [&](int seq) {
        if (seq == 101) delete doomed;  // releases 102..104 still queued
    };
    doomed->ReactFromMainLoop();
    Put(queue_, 1);  // a later queue in the same pass still goes out
    QORMainLoop::RunPending();
    EXPECT_EQ(recorder_->seqs, (std::vector<int>{1, 100, 101}));
}

TEST_F(PlatformMainLoop, WithoutADestinationOrATakerMessagesAreReleased) {
    // A plain command does not take the notification: the queue gives the
    // message's reference back.
    QORCommand* plain = new QORCommand(nullptr, "plain");
    queue_->SetDestinationCommand(plain);
    Put(queue_, 1);
    QORMainLoop::RunPending();
    queue_->SetDestinationCommand(nullptr);
    Put(queue_, 2);
    QORMainLoop::RunPending();
    EXPECT_EQ(gLiveMessages.load(), 0);
    EXPECT_EQ(queue_->GetCount(), 0);
    plain->RequestDelayedDestruction();
    QORMainLoop::RunPending();
    EXPECT_EQ(QORMainLoop::PendingDestructions(), 0);
}

// A command that owns its queue, as the receive path's does.
class OwningCommand : public Recorder {
  public:
    explicit OwningCommand(QORMainThreadMessageQueue* queue) : queue_(queue) {
        queue_->SetDestinationCommand(this);
        queue_->ReactFromMainLoop();
    }
    ~OwningCommand() override {
        queue_->SetDestinationCommand(nullptr);
        queue_->CeaseReactingFromMainLoop();
        delete queue_;
    }
    QORMainThreadMessageQueue* queue_;
};

TEST_F(PlatformMainLoop, DelayedDestructionRunsOnTheMainLoopAfterTheDeliveries) {
    int destroyed = 0;
    std::thread::id destroyedOn;
    auto* queue = new QORMainThreadMessageQueue(nullptr);
    auto* command = new OwningCommand(queue);
    command->destroyed = &destroyed;
    command->destroyedOn = &destroyedOn;
    for (int i = 0; i < 6; ++i) Put(queue, i);
    command->onMessage = [&](int seq) {
        if (seq == 2) {
            command->RequestDelayedDestruction();
            command->RequestDelayedDestruction();  // once is enough
        }
        // Still alive for the rest of this pass.
        EXPECT_EQ(destroyed, 0);
    };
    EXPECT_EQ(QORMainLoop::PendingDestructions(), 0);
    QORMainLoop::RunUntil([&] { return destroyed == 1; }, 10000);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
    EXPECT_EQ(QORMainLoop::PendingDestructions(), 0);
}

// A handler that runs the pending work itself (as a host's shutdown does)
// must not destroy the command whose delivery it runs inside.
TEST_F(PlatformMainLoop, APassInsideADeliveryLeavesTheDestructionsToTheOuterPass) {
    int destroyed = 0;
    auto* queue = new QORMainThreadMessageQueue(nullptr);
    auto* command = new OwningCommand(queue);
    command->destroyed = &destroyed;
    Put(queue, 0);
    command->onMessage = [&](int) {
        command->RequestDelayedDestruction();
        QORMainLoop::RunPending();
        EXPECT_EQ(destroyed, 0) << "destroyed inside its own delivery";
    };
    QORMainLoop::RunUntil([&] { return destroyed == 1; }, 10000);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(QORMainLoop::PendingDestructions(), 0);
}

TEST_F(PlatformMainLoop, ADestructionRequestedOnAnotherThreadWakesTheLoop) {
    int destroyed = 0;
    std::thread::id destroyedOn;
    auto* command = new Recorder;
    command->destroyed = &destroyed;
    command->destroyedOn = &destroyedOn;
    std::thread requester([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        command->RequestDelayedDestruction();
    });
    EXPECT_TRUE(QORMainLoop::RunUntil([&] { return destroyed == 1; }, 10000));
    requester.join();
    EXPECT_EQ(destroyedOn, std::this_thread::get_id());
}

TEST_F(PlatformMainLoop, QueuesMadeAndDestroyedOnAnotherThreadWhileTheLoopRuns) {
    std::atomic<bool> done{false};
    std::atomic<int> delivered{0};
    recorder_->onMessage = [&](int) { ++delivered; };
    std::thread churn([&] {
        for (int round = 0; round < 40; ++round) {
            auto* q = new QORMainThreadMessageQueue("churn");
            q->SetDestinationCommand(recorder_);
            q->ReactFromMainLoop();
            for (int i = 0; i < 10; ++i) Put(q, i);
            if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            delete q;  // waits for a delivery from it in progress
        }
        done = true;
    });
    EXPECT_TRUE(QORMainLoop::RunUntil([&] { return done.load(); }, 20000));
    churn.join();
    // Whatever was not delivered was released with its queue.
    EXPECT_EQ(gLiveMessages.load(), 0);
    EXPECT_LE(delivered.load(), 400);
}

TEST(PlatformMessageQueue, WaitReturnsOnAPutOrAtTheTimeOut) {
    QORThrMessageQueue queue("plain");
    EXPECT_EQ(queue.Wait(10), 0);
    std::thread producer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Put(&queue, 1);
        Put(&queue, 2);
        Put(&queue, 3);
    });
    EXPECT_EQ(queue.Wait(10000), 1);
    producer.join();
    EXPECT_EQ(queue.PutMsg(QORThrMessage_var()), -1);
    QORThrMessage* last = queue.GetLastMessage();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(static_cast<SeqMessage*>(last)->seq, 3);
    last->Release();
    QORThrMessage* some[4] = {};
    EXPECT_EQ(queue.GetMessages(some, 4), 2);
    EXPECT_EQ(static_cast<SeqMessage*>(some[0])->seq, 1);
    some[0]->Release();
    some[1]->Release();
    Put(&queue, 4);  // left queued: the destructor releases it
}

}  // namespace
