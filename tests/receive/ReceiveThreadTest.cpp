// The polling thread against the scriptable test server on loopback: what
// it queues, how it paces failed polls, its trace, and how it stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORString.h"
#include "platform/threads/QORThrMessageQueue.h"
#include "receive/QORP2PHTTPMainThreadMQ.h"
#include "receive/QORP2PHTTPPollState.h"
#include "receive/QORP2PHTTPThread.h"
#include "receive/QORP2PHTTPThreadContext.h"
#include "tests/receive/ReceiveTestSupport.h"
#include "tests/support/QORTestHttpServer.h"
#include "tests/support/QORTestPosix.h"

using namespace std::chrono_literals;
using receive_test::kPollPath;
using receive_test::PayloadOf;
using receive_test::WaitFor;

namespace {

// The poller and the thread share the context's first three fields as they
// always have: the running flag, the queue (any message queue), the poll
// URL. What was added since comes after them.
using Context = QORP2PHTTPThreadContext;
static_assert(std::is_standard_layout_v<Context>);
static_assert(std::is_same_v<decltype(Context::Queue), QORThrMessageQueue*>);
static_assert(std::is_same_v<decltype(Context::PollUrl), QORString*>);
static_assert(offsetof(Context, Running) == 0);
static_assert(offsetof(Context, Running) < offsetof(Context, Queue));
static_assert(offsetof(Context, Queue) < offsetof(Context, PollUrl));
static_assert(offsetof(Context, PollUrl) < offsetof(Context, MaxQueued));
static_assert(offsetof(Context, MaxQueued) < offsetof(Context, StopMutex));
static_assert(offsetof(Context, StopMutex) < offsetof(Context, StopSignal));
static_assert(offsetof(Context, StopSignal) < offsetof(Context, PollState));

constexpr const char* kTraceVariable = "QORP2PHTTPThreadsTra";

// An answer like a dispatcher's long poll that found nothing, kept short:
// without it the thread would poll as fast as the server answers.
QORTestHttpAnswer EmptyPoll() {
    QORTestHttpAnswer answer;
    answer.delay = 5ms;
    return answer;
}

QORTestHttpAnswer Body(int status, std::string body) {
    QORTestHttpAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    return answer;
}

QORTestHttpAnswer Cut() {
    QORTestHttpAnswer answer = Body(200, "cut short here");
    answer.cutBodyAfter = 3;
    return answer;
}

QORTestHttpAnswer Closed() {
    QORTestHttpAnswer answer;
    answer.closeWithoutAnswer = true;
    return answer;
}

class ReceiveThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv(kTraceVariable);
        QORP2PHTTPThread::LoadTraceFlag();
        ASSERT_TRUE(server_.Start()) << server_.LastError();
        server_.SetDefaultAnswer(EmptyPoll());
        url_ = (server_.BaseUrl() + kPollPath).c_str();
    }

    void TearDown() override {
        StopThread();
        server_.Stop();
        while (QORThrMessage* message = queue_.GetFirstMessage()) message->Release();
        ::unsetenv(kTraceVariable);
        QORP2PHTTPThread::LoadTraceFlag();
    }

    // A context as the poller makes it, owned by the new thread.
    // Most tests look at what piles up in the queue, so nothing waits for
    // the main thread unless a test sets a bound.
    void MakeThread(int32_t running = 1, int maxQueued = 1000) {
        context_ = new QORP2PHTTPThreadContext;
        context_->Running.store(running);
        context_->Queue = &queue_;
        context_->MaxQueued = maxQueued;
        context_->PollUrl = &url_;
        if (running == 0) stopRequested_ = true;
        thread_ = new QORP2PHTTPThread(context_);
    }

    void StartThread(int maxQueued = 1000) {
        MakeThread(1, maxQueued);
        ASSERT_EQ(thread_->Run(0), 0);
    }

    // From a server handler, while the thread's Post is in flight (so the
    // context is still alive): the pass in progress is the last.
    void StopFromServer() {
        stopRequested_ = true;
        context_->RequestStop();
    }

    // As the poller does it: flag 0 (unless already asked), Join, delete.
    // The context is the thread's: it is gone once the body ended.
    void StopThread() {
        if (!thread_) return;
        if (!stopRequested_.exchange(true)) context_->RequestStop();
        thread_->Join();
        delete thread_;
        thread_ = nullptr;
        context_ = nullptr;
    }

    std::vector<std::string> TakeMessages() {
        std::vector<std::string> taken;
        while (QORThrMessage* message = queue_.GetFirstMessage()) {
            taken.push_back(PayloadOf(message));
            message->Release();
        }
        return taken;
    }

    bool WaitForQueued(int n) {
        return WaitFor([&] { return queue_.GetCount() >= n; }, 10s);
    }

    QORTestHttpServer server_;
    QORP2PHTTPMainThreadMQ queue_;            // not reacting: the tests take from it
    QORThrMessageQueue plainQueue_{"plain"};  // knows nothing of the main thread
    QORString url_;
    QORP2PHTTPThreadContext* context_ = nullptr;
    QORP2PHTTPThread* thread_ = nullptr;
    std::atomic<bool> stopRequested_{false};
};

TEST_F(ReceiveThreadTest, AcceptedAnswerBecomesOneMessageHeldOnlyByTheQueue) {
    const std::string bytes("\x00\x01payload\xfe", 10);
    server_.QueueAnswer(kPollPath, Body(200, bytes));
    StartThread();
    ASSERT_TRUE(WaitForQueued(1));
    // Let a few more (empty) polls pass: none of them may add a message.
    ASSERT_TRUE(server_.WaitForRequests(4, 10s));
    StopThread();

    ASSERT_EQ(queue_.GetCount(), 1);
    QORThrMessage* message = queue_.GetFirstMessage();
    // The thread gave up its creator's reference: the queue's is the only one.
    EXPECT_EQ(message->GetRefCount(), 1);
    EXPECT_EQ(PayloadOf(message), bytes);
    message->Release();

    // Every poll is a POST without a body to the poll URL.
    for (const QORTestHttpRequest& request : server_.Requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, kPollPath);
        EXPECT_EQ(request.body, "");
    }
}

// Each poll acknowledges the message before it, from the poll state the
// context names; a context without one still acknowledges, from the
// thread's own.
TEST_F(ReceiveThreadTest, EachPollCarriesTheIdOfTheMessageBeforeIt) {
    for (const bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "the context's poll state" : "the thread's own");
        server_.ClearRequests();
        server_.QueueAnswer(kPollPath, Body(200, "m1").Header("QOR-Message-Id", "7"));
        server_.QueueAnswer(kPollPath, Body(200, "m2").Header("QOR-Message-Id", "9"));
        QORP2PHTTPPollState polls;
        stopRequested_ = false;
        MakeThread();
        if (shared) context_->PollState = &polls;
        ASSERT_EQ(thread_->Run(0), 0);
        ASSERT_TRUE(WaitForQueued(2));
        // Two more: the one that acknowledges 9, and one after its empty answer.
        ASSERT_TRUE(server_.WaitForRequestsTo(kPollPath, 4, 10s));
        StopThread();
        const auto requests = server_.RequestsTo(kPollPath);
        const std::vector<std::string> expected{"0", "7", "9", "0"};
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(requests[i].Header("QOR-Ack"), expected[i]) << "poll " << i;
            EXPECT_FALSE(requests[i].HasHeader("QOR-Ack-Only"));
        }
        EXPECT_EQ(polls.Held(), 0);
        EXPECT_EQ(polls.Owed(), 0u);
        TakeMessages();
    }
}

// Only the poller's main-thread queue tells when the main thread took a
// message; on any other queue the answers are put without a wait for room.
TEST_F(ReceiveThreadTest, APlainMessageQueueTakesEveryAnswerWithoutAWaitForRoom) {
    server_.QueueAnswer(kPollPath, Body(200, "one"));
    server_.QueueAnswer(kPollPath, Body(200, "two"));
    MakeThread(1, /*maxQueued=*/1);
    context_->Queue = &plainQueue_;
    ASSERT_EQ(thread_->Run(0), 0);
    ASSERT_TRUE(WaitFor([&] { return plainQueue_.GetCount() >= 2; }, 10s));
    StopThread();
    std::vector<std::string> taken;
    while (QORThrMessage* message = plainQueue_.GetFirstMessage()) {
        taken.push_back(PayloadOf(message));
        message->Release();
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(queue_.GetCount(), 0);
}

TEST_F(ReceiveThreadTest, AnswersArriveInTheOrderTheyWereGiven) {
    const std::vector<std::string> bodies{"one", "two", std::string(100000, 'x'), "four"};
    for (const std::string& body : bodies) server_.QueueAnswer(kPollPath, Body(200, body));
    StartThread();
    ASSERT_TRUE(WaitForQueued(4));
    StopThread();
    EXPECT_EQ(TakeMessages(), bodies);
}

// Each refused answer is followed by the accepted one: nothing is queued for
// it, and the loop goes on.
struct RefusedCase {
    const char* name;
    QORTestHttpAnswer answer;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ReceiveThreadRefusedTest : public ReceiveThreadTest,
                                 public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ReceiveThreadRefusedTest, QueuesNothingAndPollsOn) {
    server_.QueueAnswer(kPollPath, GetParam().answer);
    server_.QueueAnswer(kPollPath, Body(200, "after"));
    StartThread();
    ASSERT_TRUE(WaitForQueued(1));
    ASSERT_TRUE(server_.WaitForRequests(3, 10s));
    StopThread();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"after"});
}

INSTANTIATE_TEST_SUITE_P(Answers, ReceiveThreadRefusedTest,
                         ::testing::Values(RefusedCase{"Empty200", Body(200, "")},
                                           RefusedCase{"Created201", Body(201, "body")},
                                           RefusedCase{"NoContent204", Body(204, "")},
                                           RefusedCase{"Error500", Body(500, "body")},
                                           RefusedCase{"Unavailable503", Body(503, "busy")},
                                           RefusedCase{"CutShort", Cut()},
                                           RefusedCase{"ClosedWithoutAnswer", Closed()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dispatcher that answers errors is not hammered: a hot loop makes
// thousands of requests a second, the back-off a handful.
TEST_F(ReceiveThreadTest, ErrorAnswersArePacedByTheBackOff) {
    server_.SetDefaultAnswer(Body(500, "down"));
    StartThread();
    std::this_thread::sleep_for(1s);
    const size_t polls = server_.RequestCount();
    StopThread();
    EXPECT_GE(polls, 2u);
    EXPECT_LT(polls, 30u);
}

// Failures without any answer (result negative) are paced the same way.
TEST_F(ReceiveThreadTest, AnswerlessFailuresArePacedByTheBackOff) {
    server_.SetDefaultAnswer(Closed());
    StartThread();
    std::this_thread::sleep_for(1s);
    const size_t polls = server_.RequestCount();
    StopThread();
    EXPECT_GE(polls, 2u);
    EXPECT_LT(polls, 30u);
    EXPECT_EQ(queue_.GetCount(), 0);
}

// After four failures the next wait would be 800 ms; one answer with result
// 0 in between brings it back to the first, 50 ms. The bound between the two
// proves the reset without timing the wait itself.
TEST_F(ReceiveThreadTest, ResultZeroResetsTheBackOff) {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    const std::vector<QORTestHttpAnswer> script{Body(500, "down"), Body(500, "down"),
                                                Body(500, "down"), Body(500, "down"),
                                                Body(200, "ok"),   Body(500, "down")};
    server_.SetHandler(kPollPath, [&](const QORTestHttpRequest&) {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
        return arrivals.size() <= script.size() ? script[arrivals.size() - 1] : EmptyPoll();
    });
    StartThread();
    ASSERT_TRUE(server_.WaitForRequests(script.size() + 1, 10s));
    StopThread();
    server_.Stop();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"ok"});
    const auto gap = arrivals[script.size()] - arrivals[script.size() - 1];
    EXPECT_LT(gap, 400ms);
}

// An empty 200 at once is no long poll (a proxy or a wrong path answering
// for the dispatcher): paced like a failure, or the thread spins. Counted
// over a second, as the failure cases above.
TEST_F(ReceiveThreadTest, InstantEmptyAnswersArePacedByTheBackOff) {
    server_.SetDefaultAnswer(Body(200, ""));
    StartThread();
    std::this_thread::sleep_for(1s);
    const size_t polls = server_.RequestCount();
    StopThread();
    EXPECT_GE(polls, 2u);
    EXPECT_LT(polls, 30u);
}

// A poll held for its hold and ended empty is the dispatcher's pacing: the
// next poll follows at once. After four such answers a back-off would wait
// 400 ms and more; the gap stays near the hold.
TEST_F(ReceiveThreadTest, HeldEmptyAnswersAreNotPaced) {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    server_.SetHandler(kPollPath, [&](const QORTestHttpRequest&) {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
        return Body(200, "").Delay(150ms);
    });
    StartThread();
    ASSERT_TRUE(server_.WaitForRequests(6, 10s));
    StopThread();
    server_.Stop();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_LT(arrivals[5] - arrivals[4], 150ms + 250ms);
}

TEST_F(ReceiveThreadTest, StopDuringALongPollEndsAfterThatPoll) {
    QORTestHttpAnswer held = Body(200, "");
    held.hold = true;
    server_.SetDefaultAnswer(held);
    StartThread();
    ASSERT_TRUE(WaitFor([&] { return server_.HeldCount() == 1; }, 10s));

    QORP2PHTTPThread* thread = thread_;
    context_->RequestStop();
    stopRequested_ = true;
    std::future<int> joined = std::async(std::launch::async, [thread] { return thread->Join(); });
    // The Post in flight is not interrupted...
    EXPECT_EQ(joined.wait_for(100ms), std::future_status::timeout);
    // ...and once it returns the thread ends without another poll.
    EXPECT_EQ(server_.ReleaseHeld(), 1u);
    ASSERT_EQ(joined.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(server_.RequestCount(), 1u);
    StopThread();
}

TEST_F(ReceiveThreadTest, StopDuringABackOffWaitEndsAtOnce) {
    server_.SetDefaultAnswer(Body(500, "down"));
    StartThread();
    // Waits so far: 50, 100, 200, 400, 800 ms; the sixth poll is followed
    // by one of 1.6 s, the seventh by the longest, 2 s.
    ASSERT_TRUE(server_.WaitForRequests(6, 10s));
    std::this_thread::sleep_for(50ms);
    const auto before = std::chrono::steady_clock::now();
    StopThread();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

TEST_F(ReceiveThreadTest, NoContextReturnsMinusOneAndWritesNothing) {
    ::setenv(kTraceVariable, "1", 1);
    QORP2PHTTPThread::LoadTraceFlag();
    QORP2PHTTPThread thread(nullptr);
    testing::internal::CaptureStderr();
    const int result = thread.ThreadBody();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, -1);
}

TEST_F(ReceiveThreadTest, AFlagAlreadyZeroPostsNothing) {
    ::setenv(kTraceVariable, "1", 1);
    QORP2PHTTPThread::LoadTraceFlag();
    MakeThread(0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(thread_->Run(0), 0);
    thread_->Join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Entering  P2PHTTP Thread \nLeaving  P2PHTTP Thread \n");
    EXPECT_EQ(thread_->GetThreadReturnCode(), 0);
    EXPECT_EQ(server_.RequestCount(), 0u);
    StopThread();
}

// The trace switch: set (to anything, even 0 or nothing) when the flag is
// loaded means on; unset, or set only after loading, means off.
struct TraceCase {
    const char* name;
    const char* value;  // null: unset
    bool setAfterLoad;
    bool traced;
};

void PrintTo(const TraceCase& c, std::ostream* os) { *os << c.name; }

class ReceiveThreadTraceTest : public ReceiveThreadTest,
                               public ::testing::WithParamInterface<TraceCase> {};

TEST_P(ReceiveThreadTraceTest, WritesTheFourLinesExactlyWhenSwitchedOn) {
    const TraceCase& c = GetParam();
#if defined(_WIN32)
    if (c.value && !*c.value) GTEST_SKIP() << "Windows' C runtime cannot hold an empty value";
#endif
    if (c.value && !c.setAfterLoad) ::setenv(kTraceVariable, c.value, 1);
    QORP2PHTTPThread::LoadTraceFlag();
    if (c.value && c.setAfterLoad) ::setenv(kTraceVariable, c.value, 1);

    // One pass with an accepted answer, one with a refused one; the server
    // ends the loop during the second Post.
    server_.QueueAnswer(kPollPath, Body(200, "hello"));
    server_.SetHandler(kPollPath, [this](const QORTestHttpRequest&) {
        StopFromServer();
        return Body(500, "oops!!");
    });
    testing::internal::CaptureStderr();
    StartThread();
    thread_->Join();
    const std::string trace = testing::internal::GetCapturedStderr();
    StopThread();

    const std::string url = server_.BaseUrl() + kPollPath;
    const std::string expected =
        "Entering  P2PHTTP Thread \n"
        "Post on url  <" +
        url +
        "> \n"
        "Receiving  message with size <5> \n"
        "Post on url  <" +
        url +
        "> \n"
        "Receiving  message with size <6> \n"
        "Leaving  P2PHTTP Thread \n";
    EXPECT_EQ(trace, c.traced ? expected : "");
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"hello"});
}

INSTANTIATE_TEST_SUITE_P(Switch, ReceiveThreadTraceTest,
                         ::testing::Values(TraceCase{"Unset", nullptr, false, false},
                                           TraceCase{"SetToZero", "0", false, true},
                                           TraceCase{"SetEmpty", "", false, true},
                                           TraceCase{"SetToOne", "1", false, true},
                                           TraceCase{"SetAfterLoading", "1", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Memory that runs out for the message that takes over an answer loses that
// answer only (its block goes back); the next one arrives.
TEST_F(ReceiveThreadTest, AMessageThatCannotBeMadeQueuesNothingAndThePollingGoesOn) {
    QORAllocationSeamGuard guard;
    server_.SetHandler(kPollPath, [](const QORTestHttpRequest&) {
        // Armed while the answer goes out: the thread's next allocation is
        // the message that takes the answer's block.
        QORAllocationSeam::FailAfter(0, 1);
        return Body(200, "lost");
    });
    server_.QueueAnswer(kPollPath, Body(200, "ignored"));  // the first poll makes the client
    StartThread();
    ASSERT_TRUE(server_.WaitForRequests(2, 10s));
    ASSERT_TRUE(WaitFor([] { return QORAllocationSeam::FailedCount() == 1; }, 10s));
    server_.SetHandler(kPollPath, nullptr);
    server_.QueueAnswer(kPollPath, Body(200, "kept"));
    ASSERT_TRUE(WaitForQueued(2));
    StopThread();
    const std::vector<std::string> taken = TakeMessages();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], "ignored");
    EXPECT_EQ(taken[1], "kept");
}

TEST_F(ReceiveThreadTest, AClientThatCannotBeMadeIsTriedAgainLater) {
    QORAllocationSeamGuard guard;
    server_.QueueAnswer(kPollPath, Body(200, "first"));
    QORAllocationSeam::FailAll();
    StartThread();
    ASSERT_TRUE(WaitFor([] { return QORAllocationSeam::FailedCount() >= 2; }, 10s));
    EXPECT_EQ(server_.RequestCount(), 0u);
    QORAllocationSeam::Disarm();
    ASSERT_TRUE(WaitForQueued(1));
    StopThread();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"first"});
}

}  // namespace
