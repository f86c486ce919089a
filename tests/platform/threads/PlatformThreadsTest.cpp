// Threads owned by objects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/threads/QORThreads.h"

namespace {

// Runs a thread body held on a flag, so that the first test can check the running state without
// racing the body's end. That test sets the flag, joins, and only then reads what the body left
// behind. The second test gives a plain thread object a function instead, and lets the destructor
// do the waiting.
class Worker : public QORThreads {
  public:
    Worker() : QORThreads(nullptr, nullptr, -1, 0, 0) {}
    // Joins here because the body uses this class's atomics, which are gone once a base destructor
    // runs.
    ~Worker() override { Join(); }
    int ThreadBody() override {
        ++calls;
        bodyThread = std::this_thread::get_id();
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        finished = true;
        return 42;
    }
    std::atomic<int> calls{0};
    // Must be set before a Join on a running worker, or the body loops on and Join never returns.
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    // Not atomic: read it only after Join.
    std::thread::id bodyThread;
};

TEST(PlatformThreads, RunCallsTheBodyOnceOnANewThreadAndJoinWaitsForIt) {
    Worker w;
    EXPECT_EQ(w.GetStatus(), 0);
    EXPECT_EQ(w.Join(), 0);  // nothing run yet: at once
    ASSERT_EQ(w.Run(0), 0);
    EXPECT_EQ(w.IsRunning(), 1);
    EXPECT_EQ(w.Run(0), -1);  // already running
    EXPECT_EQ(w.End(0), -1);  // the stand-in cannot stop a body
    w.release = true;
    EXPECT_EQ(w.Join(), 0);
    EXPECT_TRUE(w.finished.load());
    EXPECT_EQ(w.calls.load(), 1);
    EXPECT_NE(w.bodyThread, std::this_thread::get_id());
    EXPECT_EQ(w.IsRunning(), 0);
    EXPECT_EQ(w.GetStatus(), 2);
    EXPECT_EQ(w.GetThreadReturnCode(), 42);
    EXPECT_NE(w.GetThreadId(), 0u);
    EXPECT_EQ(w.End(0), 0);
}

TEST(PlatformThreads, SetFunctionRunsAFunctionAndTheDestructorJoins) {
    // Static, so the captureless lambda can reach it.
    static std::atomic<int> ran{0};
    ran = 0;
    int seven = 7;
    {
        QORThreads t("platform-test-thread-name-longer-than-15", nullptr, -1, 0, 0);
        t.SetFunction(
            [](void* argument) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++ran;
                return *static_cast<int*>(argument);
            },
            &seven);
        ASSERT_EQ(t.Run(1), 0);
        // No Join: the destructor must wait rather than leave the thread running.
    }
    EXPECT_EQ(ran.load(), 1);

    QORThreads bare(nullptr, nullptr, -1, 0, 0);
    ASSERT_EQ(bare.Run(0), 0);
    bare.Join();
    EXPECT_EQ(bare.GetThreadReturnCode(), -1);  // no function: -1
}

}  // namespace
