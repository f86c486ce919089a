// Allocation torture of the dispatcher's connections: each allocation its
// I/O thread makes for a request is failed in turn (QORFailingNew replaces
// operator new for this program), and the failure must end that request's
// connection at most, never the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/QORMsgDispatcher.h"
#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/support/QORFailingNew.h"

namespace {

// The steps tried at most; the allocations a request makes are far fewer.
constexpr long kMaxSteps = 4000;

// The request whose answer arms the failure, from the I/O thread that logs
// it, and the one that is then read and handled: chunked, with a chunk
// extension and a trailer, so that the whole reading runs.
const std::string kArming = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kTortured =
    "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    "Transfer-Encoding: chunked\r\n\r\n3;e=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n";

std::atomic<long> armNext{-1};  // the step to arm at the next arming line; -1: none

// The log line of the arming request's answer arms the failing allocation
// at the step set for it.
void ArmOnHealthAnswer(const std::string& line) {
    if (line.find("GET /healthz -> 200") == std::string::npos) return;
    const long step = armNext.exchange(-1);
    if (step >= 0) QORFailingNew::FailAfter(step);
}

// With one I/O thread the store answers inside the connection's call; with
// four, each connection reaches it through a strand, and the answers come
// back posted.
class DispatcherTorture : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DispatcherTorture, AFailedAllocationEndsOnlyItsConnection) {
    QORMsgDispatcher::Settings s;
    s.port = 0;
    s.threads = GetParam();
    s.verbose = true;  // the line of the arming request's answer arms
    s.readTimeoutMs = 2000;
    s.logSink = ArmOnHealthAnswer;
    QORMsgDispatcher dispatcher(s);
    std::string error;
    ASSERT_TRUE(dispatcher.Start(&error)) << error;

    long step = 0;
    for (; step < kMaxSteps; ++step) {
        SCOPED_TRACE("allocation " + std::to_string(step));
        const std::uint64_t failedBefore = dispatcher.Snapshot().requestsFailedInternal;
        bool failed = false;
        {
            RawConnection c(dispatcher.Port());
            armNext = step;
            ASSERT_TRUE(c.Send(kArming + kTortured));
            const std::vector<int> statuses = RawConnection::Statuses(c.ReadToClose());
            QORFailingNew::Disarm();
            failed = QORFailingNew::Failed();
            // Each request answered as usual, told of the failure (500), or
            // closed without its answer when that was under way already.
            using Statuses = std::vector<int>;
            EXPECT_TRUE(statuses == Statuses{} || statuses == Statuses{200} ||
                        statuses == (Statuses{200, 200}) || statuses == (Statuses{200, 500}))
                << ::testing::PrintToString(statuses);
            if (!failed) EXPECT_EQ(statuses, (Statuses{200, 200}));
        }
        // The failure is counted once at most (some are handled where they
        // happen, by Beast or the allocator's callers), and the next
        // connection is served.
        EXPECT_LE(dispatcher.Snapshot().requestsFailedInternal - failedBefore, 1u);
        RawConnection probe(dispatcher.Port());
        ASSERT_TRUE(probe.Send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
        ASSERT_EQ(RawConnection::Statuses(probe.ReadToClose()), std::vector<int>{200});
        if (!failed) break;  // every allocation of the request was tried
    }
    EXPECT_LT(step, kMaxSteps) << "the request never ran without a failure";
    EXPECT_GT(dispatcher.Snapshot().requestsFailedInternal, 0u);
    dispatcher.Stop();
}

// The listener's accept runs outside every connection: each allocation
// from the end of one request to the next connection's answer is failed in
// turn, the accept of that connection among them. A failure there loses
// that newcomer at most; the accepts go on, and no count is left behind.
TEST(DispatcherTortureAccept, AFailedAllocationInTheAcceptLosesOnlyThatConnection) {
    QORMsgDispatcher::Settings s;
    s.port = 0;
    s.threads = 1;  // the listener's thread is the connections' thread
    s.verbose = true;
    s.readTimeoutMs = 2000;
    s.lingerMs = 60000;  // no sweep in between
    s.logSink = ArmOnHealthAnswer;
    QORMsgDispatcher dispatcher(s);
    std::string error;
    ASSERT_TRUE(dispatcher.Start(&error)) << error;
    const std::string close = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    long step = 0;
    for (; step < kMaxSteps; ++step) {
        SCOPED_TRACE("allocation " + std::to_string(step));
        {
            RawConnection arming(dispatcher.Port());
            armNext = step;
            ASSERT_TRUE(arming.Send(close));
            arming.ReadToClose();
        }
        std::vector<int> statuses;
        {
            RawConnection next(dispatcher.Port(), 3);
            next.Send(close);
            statuses = RawConnection::Statuses(next.ReadToClose());
        }
        QORFailingNew::Disarm();
        const bool failed = QORFailingNew::Failed();
        using Statuses = std::vector<int>;
        EXPECT_TRUE(statuses == Statuses{} || statuses == Statuses{200} ||
                    statuses == Statuses{500})
            << ::testing::PrintToString(statuses);
        RawConnection probe(dispatcher.Port());
        ASSERT_TRUE(probe.Send(close));
        ASSERT_EQ(RawConnection::Statuses(probe.ReadToClose()), std::vector<int>{200});
        if (!failed) break;
    }
    EXPECT_LT(step, kMaxSteps) << "the scenario never ran without a failure";
    const auto m = dispatcher.Snapshot();
    EXPECT_GT(m.handlersFailedInternal, 0u) << "no failure landed in the accept";
    // Every connection's count given back, the lost newcomers' included.
    for (int i = 0; i < 100 && dispatcher.Snapshot().connections != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dispatcher.Snapshot().connections, 0u);
    dispatcher.Stop();
}

INSTANTIATE_TEST_SUITE_P(Threads, DispatcherTorture, ::testing::Values(1u, 4u),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
