// PeerOutOfMemoryTest.cpp - the peer program when operator new fails: each
// run fails one allocation of its main thread (qor_test_failing_new_preload,
// preloaded), and the program must end the way its exit codes promise: 0
// when the failure was survived; 1 (could not run) or 4 (the send failed)
// with "out of memory" said; never an abort (134), never "unreachable" (3).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatcher/QORMsgDispatcher.h"
#include "support/QORChildProcess.h"
#include "support/QORTempFolder.h"

namespace {

constexpr auto kRunLimit = std::chrono::seconds(30);
// Runs spread over the whole count of the program's allocations: all of the
// first ones (start-up, loading, opening), then evenly to the end.
constexpr long kFirstSteps = 150;
constexpr long kSpreadSteps = 100;
constexpr int kParallelRuns = 4;
// Counts every allocation and fails none.
constexpr long kNever = 1L << 50;

struct PeerRun {
    std::optional<int> code;
    std::string output;
};

class PeerOutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        QORMsgDispatcher::Settings settings;
        settings.port = 0;
        settings.pathPrefix = "p2p";
        settings.holdMs = 200;
        settings.logSink = [](const std::string&) {};
        dispatcher_ = std::make_unique<QORMsgDispatcher>(settings);
        std::string error;
        ASSERT_TRUE(dispatcher_->Start(&error)) << error;
        url_ = "http://127.0.0.1:" + std::to_string(dispatcher_->Port()) + "/p2p";
    }

    // Starts the peer with allocation `after` + 1 of its main thread failed;
    // it says one thing to the group and ends with its input.
    std::unique_ptr<QORChildProcess> Start(long after, const std::string& countFile) {
        QORChildProcess::Options options;
        options.mergeStderr = true;
        options.environment = {std::string("LD_PRELOAD=") + QOR_FAILING_NEW_PRELOAD,
                               "QOR_FAILING_NEW_COUNT_FILE=" + countFile,
                               // The sanitizer runtimes want to be first; the
                               // preloaded library only replaces operator new.
                               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
        if (after >= 0)
            options.environment.push_back("QOR_FAILING_NEW_AFTER=" + std::to_string(after));
        auto child = std::make_unique<QORChildProcess>();
        std::string error;
        EXPECT_TRUE(child->Start({QOR_PEER_PROGRAM, "--name", "oom", "--dispatcher", url_}, options,
                                 &error))
            << error;
        child->WriteLine("say hello");
        child->CloseInput();
        return child;
    }

    static PeerRun Finish(QORChildProcess& child) {
        PeerRun run;
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto line = child.ReadLine(std::chrono::milliseconds(500));
            if (line)
                run.output += *line + "\n";
            else if (child.AtEnd())
                break;
        }
        run.code = child.Wait(std::chrono::seconds(5));
        return run;
    }

    void TearDown() override {
        if (dispatcher_) dispatcher_->Stop();
    }

    std::unique_ptr<QORMsgDispatcher> dispatcher_;
    std::string url_;
    QORTempFolder folder_{"qor-peer-oom"};
};

TEST_F(PeerOutOfMemory, EveryFailedAllocationEndsInExitZeroOrOneNeverAnAbort) {
    const std::string countFile = folder_.Path() + "/count";
    // A run with nothing failed: it works, and says how far there is to go.
    auto plain = Start(kNever, countFile);
    const PeerRun reference = Finish(*plain);
    ASSERT_EQ(reference.code, 0) << reference.output;
    long total = 0;
    std::ifstream(countFile) >> total;
    ASSERT_GT(total, 0) << "the preloaded operator new counted nothing";

    std::set<long> steps;
    for (long i = 0; i < std::min(total, kFirstSteps); ++i) steps.insert(i);
    for (long i = 0; i < kSpreadSteps; ++i)
        steps.insert(kFirstSteps + (total - kFirstSteps) * i / kSpreadSteps);
    std::vector<long> order(steps.begin(), steps.end());
    int failures = 0;
    for (std::size_t at = 0; at < order.size() && failures < 5; at += kParallelRuns) {
        std::vector<std::pair<long, std::unique_ptr<QORChildProcess>>> running;
        for (std::size_t i = at; i < order.size() && i < at + kParallelRuns; ++i)
            running.emplace_back(order[i], Start(order[i], countFile + std::to_string(i)));
        for (auto& [after, child] : running) {
            const PeerRun run = Finish(*child);
            const bool ok =
                run.code == 0 || ((run.code == 1 || run.code == 4) &&
                                  run.output.find("out of memory") != std::string::npos);
            if (!ok) ++failures;
            EXPECT_TRUE(ok) << "allocation " << after + 1 << " of " << total << " failed: exit "
                            << (run.code ? std::to_string(*run.code) : "none") << "\n"
                            << run.output;
        }
    }
}

}  // namespace
