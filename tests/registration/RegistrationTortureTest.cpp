// RegistrationTortureTest.cpp - allocation torture of a whole peer session
// through the host API: load the plug-in, open, connect, send to the group
// and to a peer (a message of several chunks), receive, close.
//
// Step N runs the session in a process of its own (so that the plug-in is
// loaded by that very session) with its Nth allocation failed, and the
// steps go on until a session runs through without reaching the failed
// allocation. Two kinds of allocation fail:
//   - the platform's allocation seam (class-level operator new answers
//     null, the core's own checks answer out of memory);
//   - the ordinary global operator new (std::bad_alloc), replaced in this
//     program by QORFailingNew.
// Only allocations of the main thread (the host's) are counted, so every
// run of a step fails the same allocation.
//
// Every step must end in one of two ways: the session did everything, or a
// call failed with its documented error (Open: false with "out of memory"
// in the reason; a send: a failure code). No exception reaches the host; no
// object stays alive that the runtime does not keep on purpose; and a
// second session in the same process, nothing failed, does everything.
// Leaks are LeakSanitizer's to report in the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/QORMsgDispatcher.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PHost.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORBaseUnknown.h"
#include "platform/runtime/QORTie.h"
#include "platform/threads/QORMainLoop.h"
#include "platform/threads/QORMainThreadMessageQueue.h"
#include "support/QORChildProcess.h"
#include "tests/support/QORFailingNew.h"

namespace {

// Set in the process that runs one step: "seam:N" or "new:N".
constexpr const char* kStepVariable = "QOR_TORTURE_STEP";
constexpr const char* kStepTest = "AllocationTortureStep.RunsOneStep";

// Bounds of the stepping: far above what a session allocates on the main
// thread, so that reaching one means the session grew, not that it is done.
constexpr int kMaxSeamSteps = 400;
constexpr int kMaxNewSteps = 20000;
// Steps run side by side, each in its own process.
constexpr int kParallelSteps = 4;
constexpr std::chrono::seconds kStepTimeLimit{60};
// How long the session waits for its own direct message to come back.
constexpr int kReceiveWaitMs = 10000;

// A small chunk size, so that the direct message is several chunks.
constexpr uint32_t kChunkBytes = 512;
constexpr std::size_t kDirectBytes = 1800;

enum class Outcome { Complete, OpenFailed, SendFailed, NotReceived, Corrupted, Threw };

const char* Name(Outcome outcome) {
    switch (outcome) {
        case Outcome::Complete:
            return "complete";
        case Outcome::OpenFailed:
            return "open-failed";
        case Outcome::SendFailed:
            return "send-failed";
        case Outcome::NotReceived:
            return "not-received";
        case Outcome::Corrupted:
            return "corrupted";
        case Outcome::Threw:
            return "threw";
    }
    return "?";
}

std::string DirectMessage() {
    std::string data(kDirectBytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
    return data;
}

// What a session sends and how it hears back, made before any allocation
// is failed: the host's own preparations are not what is tested.
struct Session {
    std::string url;
    std::string group = "to the group";
    std::string direct = DirectMessage();
    bool received = false;
    bool corrupted = false;
    QORP2PMessageHandler onMessage = [this](const QORP2PReceivedMessage& m) {
        if (std::strcmp(m.sender, "tess") != 0 || m.toGroup) return;
        received = true;
        corrupted = m.length != direct.size() || std::memcmp(m.data, direct.data(), m.length) != 0;
    };
    std::string why;
    HRESULT sendResult = S_OK;
};

// One session of the peer "tess"; session->why says what failed.
Outcome RunSession(Session* session) {
    session->received = false;
    session->corrupted = false;
    try {
        QORP2PHost host;
        if (!host.Open("tess", session->url.c_str(), session->onMessage, &session->why))
            return Outcome::OpenFailed;
        HRESULT hr = host.SendToGroup("g", "text", session->group.data(), session->group.size(),
                                      &session->why);
        if (SUCCEEDED(hr))
            hr = host.SendToPeer("tess", "d", "bin", session->direct.data(), session->direct.size(),
                                 &session->why);
        session->sendResult = hr;
        if (FAILED(hr)) return Outcome::SendFailed;
        // The main loop is the platform's, not the host API's: operator new
        // is not failed in it (see docs/reliability.md), the seam is.
        QORFailingNew::Pause();
        // A message dropped for want of memory (counted) ends the wait too.
        const long dropped = QORMainThreadMessageQueue::DroppedForMemory();
        QORMainLoop::RunUntil(
            [session, dropped] {
                return session->received || QORMainThreadMessageQueue::DroppedForMemory() > dropped;
            },
            kReceiveWaitMs);
        QORFailingNew::Resume();
        host.Close();
        if (!session->received) return Outcome::NotReceived;
        if (session->corrupted) return Outcome::Corrupted;
        return Outcome::Complete;
    } catch (const std::bad_alloc&) {
        return Outcome::Threw;
    }
}

// Objects alive beyond those the process had before any session and those
// the runtime keeps for the life of the process.
struct Baseline {
    int live = QORBaseUnknown::LiveCount();
    int kept = QORTieKeptCount();
    int Outstanding() const {
        return QORBaseUnknown::LiveCount() - live - (QORTieKeptCount() - kept);
    }
};

// The body of one step, in its own process: `kind` "seam" or "new", `step`
// 1-based. Prints "step KIND N outcome=... failed=0|1" for the parent.
void RunStep(const std::string& kind, int step) {
    QORMsgDispatcher::Settings settings;
    settings.port = 0;
    settings.pathPrefix = "p2p";
    settings.holdMs = 500;
    settings.logSink = [](const std::string&) {};
    QORMsgDispatcher dispatcher(settings);
    std::string error;
    ASSERT_TRUE(dispatcher.Start(&error)) << error;
    const std::string url = "http://127.0.0.1:" + std::to_string(dispatcher.Port()) + "/p2p";
    QORP2PCoreSettings core = QORP2PCoreSettings::Get();
    core.chunkBytes = kChunkBytes;
    ASSERT_TRUE(QORP2PCoreSettings::Set(core, &error)) << error;

    Session session;
    session.url = url;
    const Baseline baseline;
    Outcome outcome;
    bool failed = false;
    {
        QORAllocationSeamGuard guard;
        if (kind == "seam") {
            QORAllocationSeam::FailAfter(step - 1, 1, QORAllocationSeam::Threads::Caller);
            outcome = RunSession(&session);
            failed = QORAllocationSeam::FailedCount() > 0;
        } else {
            QORFailingNew::FailAfter(step - 1);
            outcome = RunSession(&session);
            QORFailingNew::Disarm();
            failed = QORFailingNew::Failed();
        }
    }
    std::printf("step %s %d outcome=%s failed=%d why=%s\n", kind.c_str(), step, Name(outcome),
                failed ? 1 : 0, session.why.c_str());
    std::fflush(stdout);

    switch (outcome) {
        case Outcome::Complete:
            break;
        case Outcome::SendFailed:
            // The transport fails a send with E_FAIL and says why; the host
            // tells its caller that memory ran out, not that the dispatcher
            // refused.
            EXPECT_EQ(session.sendResult, E_OUTOFMEMORY) << session.why;
            EXPECT_NE(session.why.find("out of memory"), std::string::npos)
                << "a send failed for lack of memory and said: " << session.why;
            break;
        case Outcome::OpenFailed:
            EXPECT_NE(session.why.find("out of memory"), std::string::npos)
                << "Open failed for lack of memory and said: " << session.why;
            break;
        case Outcome::NotReceived:
            // The one loss that is documented: a message given up on the
            // main thread for want of memory to hand it over.
            EXPECT_GT(QORMainThreadMessageQueue::DroppedForMemory(), 0)
                << "the direct message was lost without being counted";
            break;
        case Outcome::Corrupted:
        case Outcome::Threw:
            ADD_FAILURE() << Name(outcome);
            break;
    }
    EXPECT_EQ(baseline.Outstanding(), 0) << "objects left alive by the failed session";

    // The same process, nothing failed: everything works.
    session.why.clear();
    EXPECT_EQ(RunSession(&session), Outcome::Complete) << "second session: " << session.why;
    EXPECT_EQ(baseline.Outstanding(), 0) << "objects left alive by the second session";
    dispatcher.Stop();
}

// The parent's side: every step of `kind` until one runs through, each in
// a process of its own, kParallelSteps at a time.
void StepThrough(const std::string& kind, int maxSteps) {
    int step = 1;
    bool ranThrough = false;
    int failedSteps = 0;
    while (!ranThrough && step <= maxSteps && failedSteps < 5) {
        std::vector<std::unique_ptr<QORChildProcess>> children;
        std::vector<int> steps;
        for (int i = 0; i < kParallelSteps && step <= maxSteps; ++i, ++step) {
            QORChildProcess::Options options;
            options.pipeStdin = false;
            options.mergeStderr = true;
            options.environment = {std::string(kStepVariable) + "=" + kind + ":" +
                                   std::to_string(step)};
            auto child = std::make_unique<QORChildProcess>();
            std::string error;
            ASSERT_TRUE(child->Start({"/proc/self/exe", std::string("--gtest_filter=") + kStepTest},
                                     options, &error))
                << error;
            children.push_back(std::move(child));
            steps.push_back(step);
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            std::string output;
            const auto deadline = std::chrono::steady_clock::now() + kStepTimeLimit;
            while (std::chrono::steady_clock::now() < deadline) {
                auto line = children[i]->ReadLine(std::chrono::milliseconds(500));
                if (line)
                    output += *line + "\n";
                else if (children[i]->AtEnd())
                    break;
            }
            const std::optional<int> code = children[i]->Wait(std::chrono::seconds(5));
            const std::string marker = "step " + kind + " " + std::to_string(steps[i]) + " ";
            const std::size_t at = output.find(marker);
            if (!code || *code != 0 || at == std::string::npos) {
                ++failedSteps;
                ADD_FAILURE() << kind << " step " << steps[i] << " failed (exit "
                              << (code ? std::to_string(*code) : "none") << "):\n"
                              << output;
                continue;
            }
            if (output.find("failed=0", at) < output.find('\n', at)) ranThrough = true;
        }
    }
    EXPECT_TRUE(ranThrough) << "no session ran through within " << maxSteps << " " << kind
                            << " steps";
    std::printf("%s: %d steps\n", kind.c_str(), step - 1);
}

TEST(AllocationTorture, EverySeamFailureOfASessionEndsInItsDocumentedError) {
    StepThrough("seam", kMaxSeamSteps);
}

TEST(AllocationTorture, EveryBadAllocOfASessionEndsInItsDocumentedError) {
    StepThrough("new", kMaxNewSteps);
}

// Runs only in a step's own process.
TEST(AllocationTortureStep, RunsOneStep) {
    const char* step = std::getenv(kStepVariable);
    if (!step) GTEST_SKIP() << "runs inside AllocationTorture's steps";
    const std::string text = step;
    const std::size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos) << text;
    RunStep(text.substr(0, colon), std::atoi(text.c_str() + colon + 1));
}

}  // namespace
