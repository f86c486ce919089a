// The poller: start, the failures of Start, teardown order, and the whole
// road of a polled answer to a callback on the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PFailure.h"
#include "platform/p2p/QORP2PPeer.h"
#include "platform/p2p/QORP2PReceiveDrain.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/threads/QORCallbacks.h"
#include "platform/threads/QORMainLoop.h"
#include "receive/QORP2PHTTPCommand.h"
#include "receive/QORP2PHTTPMainThreadMQ.h"
#include "receive/QORP2PHTTPPollState.h"
#include "receive/QORP2PHTTPPoller.h"
#include "receive/QORP2PHTTPThread.h"
#include "receive/QORP2PHTTPThreadContext.h"
#include "receive/QORP2PReceiveDataNotif.h"
#include "tests/receive/ReceiveTestSupport.h"
#include "tests/support/QORTestHttpServer.h"

using namespace std::chrono_literals;
using receive_test::kPollPath;
using receive_test::PayloadOf;
using receive_test::WaitFor;

namespace {

QORTestHttpAnswer Body(std::string body) {
    QORTestHttpAnswer answer;
    answer.body = std::move(body);
    return answer;
}

// Collects what reaches the local peer's publisher, as the endpoint would.
class Collector : public QORBaseUnknown {
  public:
    void OnReceiveData(const char*, void*, QORNotification* notification, void*, int) {
        auto* received = static_cast<QORP2PReceiveDataNotif*>(notification);
        payloads.push_back(PayloadOf(received->GetReceivedMessage()));
        threads.push_back(std::this_thread::get_id());
        if (during) during();
        received->ClearReceivedMessage();
    }
    std::function<void()> during;  // runs inside the handler, when set
    std::vector<std::string> payloads;
    std::vector<std::thread::id> threads;
};

class ReceivePollerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start()) << server_.LastError();
        QORTestHttpAnswer empty;
        empty.delay = 5ms;  // a short long-poll
        server_.SetDefaultAnswer(empty);
        url_ = (server_.BaseUrl() + kPollPath).c_str();
        std::string error;
        ASSERT_TRUE(QORP2PPeer::Configure("alice", (server_.BaseUrl() + "/p2p").c_str(), &error))
            << error;
        publisher_ = QORP2PPeer::GetLocalPeer()->GetP2PPublisher();
        collector_ = new Collector;
        cookie_ = AddCallback(collector_, publisher_, QORP2PReceiveDataNotif::ClassName(),
                              static_cast<QORCallbackMethod>(&Collector::OnReceiveData), nullptr);
        ASSERT_NE(cookie_, 0);
        liveQueues_ = QORP2PHTTPMainThreadMQ::LiveCount();
    }

    void TearDown() override {
        delete poller_;
        poller_ = nullptr;
        // Destroys the commands handed over, and with them their queues.
        QORMainLoop::RunPending();
        EXPECT_EQ(QORMainLoop::PendingDestructions(), 0);
        EXPECT_EQ(QORP2PHTTPMainThreadMQ::LiveCount(), liveQueues_);
        RemoveCallback(collector_, publisher_, cookie_);
        collector_->Release();
        QORP2PPeer::Reset();
        server_.Stop();
    }

    QORTestHttpServer server_;
    QORString url_;
    QORBaseUnknown* publisher_ = nullptr;
    Collector* collector_ = nullptr;
    int cookie_ = 0;
    int liveQueues_ = 0;
    QORP2PHTTPPoller* poller_ = new QORP2PHTTPPoller;
};

TEST_F(ReceivePollerTest, DeliversEachAnswerInOrderToTheCallbackOnTheMainThread) {
    const std::vector<std::string> bodies{"first", std::string("bin\0ary", 7),
                                          std::string(70000, 'z')};
    for (const std::string& body : bodies) server_.QueueAnswer(kPollPath, Body(body));
    ASSERT_EQ(poller_->Start(url_), S_OK);
    ASSERT_TRUE(QORMainLoop::RunUntil([&] { return collector_->payloads.size() >= 3; }, 10000));
    EXPECT_EQ(collector_->payloads, bodies);
    for (std::thread::id id : collector_->threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(ReceivePollerTest, StartWiresContextQueueCommandAndThread) {
    ASSERT_EQ(poller_->Start(url_), S_OK);
    EXPECT_TRUE(poller_->IsPolling());
    QORP2PHTTPThreadContext* context = poller_->GetContext();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Running.load(), 1);
    EXPECT_EQ(context->Queue, poller_->GetQueue());
    EXPECT_EQ(context->PollUrl, &poller_->GetPollUrl());
    EXPECT_EQ(context->PollState, &poller_->GetPollState());
    EXPECT_EQ(poller_->GetPollUrl(), url_);
    ASSERT_NE(poller_->GetCommand(), nullptr);
    EXPECT_EQ(poller_->GetCommand()->GetQueue(), poller_->GetQueue());
    EXPECT_EQ(poller_->GetQueue()->GetDestinationCommand(), poller_->GetCommand());
    EXPECT_TRUE(poller_->GetQueue()->IsReacting());
    EXPECT_EQ(QORP2PHTTPMainThreadMQ::LiveCount(), liveQueues_ + 1);
    ASSERT_TRUE(server_.WaitForRequestsTo(kPollPath, 1, 10s));
}

TEST_F(ReceivePollerTest, SecondStartOnAPollingPollerFailsAndChangesNothing) {
    ASSERT_EQ(poller_->Start(url_), S_OK);
    QORP2PHTTPThread* thread = poller_->GetThread();
    QORP2PHTTPCommand* command = poller_->GetCommand();
    QORString other("http://127.0.0.1:9/elsewhere");
    EXPECT_EQ(poller_->Start(other), E_FAIL);
    EXPECT_EQ(poller_->GetThread(), thread);
    EXPECT_EQ(poller_->GetCommand(), command);
    EXPECT_EQ(poller_->GetPollUrl(), url_);
    EXPECT_EQ(QORP2PHTTPMainThreadMQ::LiveCount(), liveQueues_ + 1);
}

TEST_F(ReceivePollerTest, IdlePollerIsDestroyedWithoutTouchingAnything) {
    const int pending = QORMainLoop::PendingDestructions();
    delete poller_;
    poller_ = nullptr;
    EXPECT_EQ(QORMainLoop::PendingDestructions(), pending);
    EXPECT_EQ(server_.RequestCount(), 0u);
}

// Start fails at each of the four things it makes (queue, command, context,
// thread), undoes what it made, stays idle with the URL, and can be started
// again afterwards.
class ReceivePollerStartFailureTest : public ReceivePollerTest,
                                      public ::testing::WithParamInterface<int> {};

TEST_P(ReceivePollerStartFailureTest, UndoesWhatItMadeAndStaysIdle) {
    {
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAfter(GetParam(), 1);
        QORP2PFailure::Clear();
        EXPECT_EQ(poller_->Start(url_), E_FAIL);
        EXPECT_EQ(QORAllocationSeam::FailedCount(), 1);
    }
    // The cause is the host's to report: not the dispatcher's doing.
    static const char* const causes[] = {
        "out of memory for the receive queue", "out of memory for the receive command",
        "out of memory for the polling thread's context", "out of memory for the polling thread"};
    EXPECT_EQ(QORP2PFailure::Take(), causes[GetParam()]);
    EXPECT_FALSE(poller_->IsPolling());
    EXPECT_EQ(poller_->GetQueue(), nullptr);
    EXPECT_EQ(poller_->GetCommand(), nullptr);
    EXPECT_EQ(poller_->GetContext(), nullptr);
    EXPECT_EQ(poller_->GetThread(), nullptr);
    EXPECT_EQ(poller_->GetPollUrl(), url_);
    QORMainLoop::RunPending();
    EXPECT_EQ(QORMainLoop::PendingDestructions(), 0);
    EXPECT_EQ(QORP2PHTTPMainThreadMQ::LiveCount(), liveQueues_);
    EXPECT_EQ(server_.RequestCount(), 0u);

    server_.QueueAnswer(kPollPath, Body("after"));
    ASSERT_EQ(poller_->Start(url_), S_OK);
    ASSERT_TRUE(QORMainLoop::RunUntil([&] { return !collector_->payloads.empty(); }, 10000));
    EXPECT_EQ(collector_->payloads, std::vector<std::string>{"after"});
}

std::string StartStepName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"Queue", "Command", "Context", "Thread"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Allocation, ReceivePollerStartFailureTest, ::testing::Values(0, 1, 2, 3),
                         StartStepName);

// The next poll acknowledges the answer before it, so the thread sends it
// only once the main thread has taken that answer for delivery: a main
// thread that does not run leaves the rest at the dispatcher.
TEST_F(ReceivePollerTest, NextPollWaitsUntilTheMainThreadTookTheAnswer) {
    for (const char* body : {"one", "two", "three"}) server_.QueueAnswer(kPollPath, Body(body));
    ASSERT_EQ(poller_->Start(url_), S_OK);
    QORP2PHTTPMainThreadMQ* queue = poller_->GetQueue();
    for (int taken = 0; taken < 3; ++taken) {
        SCOPED_TRACE(taken);
        ASSERT_TRUE(WaitFor([&] { return queue->GetCount() == 1; }, 10s));
        // Long enough for a thread that does not wait to poll many times.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(server_.RequestsTo(kPollPath).size(), static_cast<size_t>(taken + 1));
        EXPECT_EQ(queue->GetCount(), 1);
        ASSERT_EQ(QORMainLoop::RunPending(), 1);
        ASSERT_TRUE(server_.WaitForRequestsTo(kPollPath, taken + 2, 10s));
    }
    EXPECT_EQ(collector_->payloads, (std::vector<std::string>{"one", "two", "three"}));
}

// A process that dies in the handler must not have acknowledged the
// message it was handling: the next poll goes out only once the delivery,
// the handler in it, has returned.
TEST_F(ReceivePollerTest, NextPollWaitsUntilTheHandlerReturned) {
    for (const char* body : {"one", "two"}) server_.QueueAnswer(kPollPath, Body(body));
    std::vector<std::size_t> pollsDuringHandler;
    collector_->during = [&] {
        // Long enough for a thread that does not wait to poll again.
        std::this_thread::sleep_for(50ms);
        pollsDuringHandler.push_back(server_.RequestsTo(kPollPath).size());
    };
    ASSERT_EQ(poller_->Start(url_), S_OK);
    ASSERT_TRUE(QORMainLoop::RunUntil([&] { return collector_->payloads.size() == 2; }, 10000));
    EXPECT_EQ(pollsDuringHandler, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(collector_->payloads, (std::vector<std::string>{"one", "two"}));
}

// Teardown: the thread is stopped and joined before the command goes to the
// main loop, and the queue lives until the main loop destroys the command,
// so what the thread queued before it stopped is still delivered.
TEST_F(ReceivePollerTest, TeardownJoinsFirstAndTheQueueOutlivesThePoller) {
    server_.QueueAnswer(kPollPath, Body("one"));
    server_.QueueAnswer(kPollPath, Body("two"));
    // Room for both, though the main loop does not run yet.
    QORP2PCoreSettings settings = QORP2PCoreSettings::Get();
    settings.receiveQueueMax = 2;
    ASSERT_TRUE(QORP2PCoreSettings::Set(settings));
    struct RestoreSettings {
        ~RestoreSettings() { QORP2PCoreSettings::Restore(); }
    } restore;
    ASSERT_EQ(poller_->Start(url_), S_OK);
    QORP2PHTTPMainThreadMQ* queue = poller_->GetQueue();
    ASSERT_TRUE(WaitFor([&] { return queue->GetCount() == 2; }, 10s));
    const int pending = QORMainLoop::PendingDestructions();

    delete poller_;  // returns: the flag was cleared before the join
    poller_ = nullptr;
    // The thread has ended: no poll follows the teardown.
    const size_t polls = server_.RequestCount();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(server_.RequestCount(), polls);
    // The command waits for the main loop; the queue with it.
    EXPECT_EQ(QORMainLoop::PendingDestructions(), pending + 1);
    EXPECT_EQ(QORP2PHTTPMainThreadMQ::LiveCount(), liveQueues_ + 1);
    EXPECT_EQ(queue->GetCount(), 2);

    QORMainLoop::RunPending();
    EXPECT_EQ(collector_->payloads, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(QORMainLoop::PendingDestructions(), pending);
    EXPECT_EQ(QORP2PHTTPMainThreadMQ::LiveCount(), liveQueues_);
}

// The endpoint may be destroyed on a thread other than the main one while
// the main loop runs. The command is handed over only after the join, so the
// queue is still there for the answer of the poll that was in flight, and
// that answer is delivered.
TEST_F(ReceivePollerTest, TeardownOnAnotherThreadKeepsTheQueueForThePollInFlight) {
    QORTestHttpAnswer held = Body("late");
    held.hold = true;
    server_.SetDefaultAnswer(held);
    ASSERT_EQ(poller_->Start(url_), S_OK);
    ASSERT_TRUE(WaitFor([&] { return server_.HeldCount() == 1; }, 10s));

    std::atomic<bool> destroyed{false};
    std::thread owner([&] {
        delete poller_;
        destroyed = true;
    });
    // Time for the main loop to destroy a command handed over too early.
    QORMainLoop::RunFor(100);
    EXPECT_FALSE(destroyed.load());  // still joining the thread
    EXPECT_EQ(server_.ReleaseHeld(), 1u);
    const bool delivered = QORMainLoop::RunUntil(
        [&] { return destroyed.load() && !collector_->payloads.empty(); }, 10000);
    owner.join();
    poller_ = nullptr;
    ASSERT_TRUE(delivered);
    EXPECT_EQ(collector_->payloads, std::vector<std::string>{"late"});
}

TEST_F(ReceivePollerTest, TeardownDuringAHeldPollWaitsForThatPollOnly) {
    QORTestHttpAnswer held;
    held.hold = true;
    server_.SetDefaultAnswer(held);
    ASSERT_EQ(poller_->Start(url_), S_OK);
    ASSERT_TRUE(WaitFor([&] { return server_.HeldCount() == 1; }, 10s));
    std::thread releaser([&] {
        std::this_thread::sleep_for(50ms);
        server_.ReleaseHeld();
    });
    delete poller_;
    poller_ = nullptr;
    releaser.join();
    EXPECT_EQ(server_.RequestCount(), 1u);
}

// What a closing host does through the receive side it finds registered:
// a held poll counts as pending; once it is stopped, the poller sends one
// acknowledge-only request for the last message, and nothing when nothing
// is owed.
TEST_F(ReceivePollerTest, ClosingHostSeesThePendingPollThenAcknowledgesTheLastMessage) {
    EXPECT_EQ(QORP2PReceiveDrain::PendingNow(), 0);
    server_.QueueAnswer(kPollPath, Body("m1").Header("QOR-Message-Id", "5"));
    server_.QueueAnswer(kPollPath, QORTestHttpAnswer::Ok().Hold());
    ASSERT_EQ(poller_->Start(url_), S_OK);
    ASSERT_TRUE(QORMainLoop::RunUntil([&] { return server_.HeldCount() == 1; }, 10000));
    EXPECT_EQ(collector_->payloads, std::vector<std::string>{"m1"});
    // The held poll carries the acknowledgement of m1; until it is answered
    // and its answer queued, it is pending.
    EXPECT_EQ(server_.RequestsTo(kPollPath).back().Header("QOR-Ack"), "5");
    EXPECT_EQ(QORP2PReceiveDrain::PendingNow(), 1);
    // Not while polling: the acknowledgement would race the next poll.
    EXPECT_FALSE(QORP2PReceiveDrain::ConfirmNow(1000));

    // As the host closes: the cancel ends the held poll, so m1's
    // acknowledgement never arrived and is still owed.
    QORHttpClient::CancelAll();
    ASSERT_TRUE(WaitFor([] { return QORP2PReceiveDrain::PendingNow() == 0; }, 10s));
    QORP2PReceiveDrain::StopNow();
    QORHttpClient::ResetCancel();
    EXPECT_FALSE(poller_->IsPolling());
    EXPECT_EQ(poller_->GetPollState().Owed(), 5u);
    server_.ReleaseHeld();
    const std::size_t polls = server_.RequestsTo(kPollPath).size();

    server_.SetDefaultAnswer(QORTestHttpAnswer::Status(503, "stopping"));
    // Refused: still owed.
    EXPECT_FALSE(QORP2PReceiveDrain::ConfirmNow(1000));
    server_.SetDefaultAnswer(QORTestHttpAnswer::Ok());
    EXPECT_TRUE(QORP2PReceiveDrain::ConfirmNow(1000));
    const auto requests = server_.RequestsTo(kPollPath);
    ASSERT_EQ(requests.size(), polls + 2);
    for (std::size_t i = polls; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].Header("QOR-Ack"), "5");
        EXPECT_EQ(requests[i].Header("QOR-Ack-Only"), "1");
    }
    EXPECT_EQ(poller_->GetPollState().Owed(), 0u);
    // Nothing owed: no request.
    EXPECT_TRUE(QORP2PReceiveDrain::ConfirmNow(1000));
    EXPECT_EQ(server_.RequestsTo(kPollPath).size(), polls + 2);

    // A destroyed poller is no receive side any more.
    delete poller_;
    poller_ = nullptr;
    EXPECT_TRUE(QORP2PReceiveDrain::ConfirmNow(1000));
}

// Without a local peer the messages are released unpublished (the leak
// check of the sanitizer build sees any that is not).
TEST_F(ReceivePollerTest, NothingIsPublishedWithoutALocalPeer) {
    RemoveCallback(collector_, publisher_, cookie_);
    QORP2PPeer::Reset();
    server_.QueueAnswer(kPollPath, Body("nobody"));
    ASSERT_EQ(poller_->Start(url_), S_OK);
    // The thread polls on once the main loop has taken "nobody".
    ASSERT_TRUE(
        QORMainLoop::RunUntil([&] { return server_.RequestsTo(kPollPath).size() >= 3; }, 10000));
    QORMainLoop::RunPending();
    EXPECT_EQ(poller_->GetQueue()->GetCount(), 0);
    EXPECT_TRUE(collector_->payloads.empty());
    // TearDown's RemoveCallback and Reset on a reset peer are harmless.
    std::string error;
    ASSERT_TRUE(QORP2PPeer::Configure("alice", (server_.BaseUrl() + "/p2p").c_str(), &error));
    publisher_ = QORP2PPeer::GetLocalPeer()->GetP2PPublisher();
}

}  // namespace
