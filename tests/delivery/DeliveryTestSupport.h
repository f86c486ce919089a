// DeliveryTestSupport.h - what the delivery tests share: an embedded
// dispatcher on 127.0.0.1, receiving peers as processes of their own
// (delivery_peer), and bounded waits.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/QORMsgDispatcher.h"
#include "support/QORChildProcess.h"
#include "tests/support/QORTestPort.h"

namespace delivery_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kStart{10000};   // a process is up
constexpr milliseconds kArrive{10000};  // a message arrives

// Waits, boundedly, until `done` holds.
inline bool WaitUntil(const std::function<bool()>& done, milliseconds bound = kArrive) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return done();
}

// A dispatcher in this process, quiet, on an ephemeral port, path "p2p"
// unless the settings name another.
class EmbeddedDispatcher {
  public:
    explicit EmbeddedDispatcher(QORMsgDispatcher::Settings s = Defaults()) {
        s.port = 0;
        if (s.pathPrefix.empty()) s.pathPrefix = "p2p";
        path_ = s.pathPrefix;
        s.logSink = [](const std::string&) {};
        dispatcher_ = std::make_unique<QORMsgDispatcher>(s);
        std::string error;
        started_ = dispatcher_->Start(&error);
        EXPECT_TRUE(started_) << error;
    }
    static QORMsgDispatcher::Settings Defaults() {
        QORMsgDispatcher::Settings s;
        s.holdMs = 2000;
        return s;
    }
    bool Started() const { return started_; }
    int Port() const { return dispatcher_->Port(); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/" + path_; }
    QORMsgDispatcher::Metrics Metrics() const { return dispatcher_->Snapshot(); }
    std::uint64_t Polls() const {
        std::uint64_t n = 0;
        for (const auto& [key, count] : Metrics().requests)
            if (key.first == "poll") n += count;
        return n;
    }

  private:
    std::unique_ptr<QORMsgDispatcher> dispatcher_;
    std::string path_;  // the routes' prefix
    bool started_ = false;
};

// One delivery_peer process: a receiving peer whose handler writes
// "got <word>" for each message it is handed.
class Receiver {
  public:
    bool Start(const std::string& url, const std::string& name,
               const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{QOR_DELIVERY_PEER, url, name};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_ = std::make_unique<QORChildProcess>();
        QORChildProcess::Options options;
        options.pipeStdin = false;
        std::string error;
        if (!process_->Start(argv, options, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        while (auto line = process_->ReadLine(kStart)) {
            if (*line == "ready") return true;
            Take(*line);
        }
        ADD_FAILURE() << name << " did not get ready";
        return false;
    }

    // Reads what the peer has written so far, waiting at most `wait`.
    void Read(milliseconds wait = milliseconds(0)) {
        while (process_) {
            auto line = process_->ReadLine(wait);
            if (!line) return;
            Take(*line);
            wait = milliseconds(0);
        }
    }

    // Reads until the peer writes `line` (keeping what it wrote before), at
    // most `wait`; whether it came.
    bool ReadUntil(const std::string& line, milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (process_ && std::chrono::steady_clock::now() < deadline) {
            auto next = process_->ReadLine(std::chrono::duration_cast<milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!next) return false;
            if (*next == line) return true;
            Take(*next);
        }
        return false;
    }

    // Kills it (SIGKILL) and keeps every line it wrote before.
    void Kill() {
        if (!process_) return;
        process_->Signal(SIGKILL);
        process_->Wait(kStart);
        while (auto line = process_->ReadLine(milliseconds(100))) Take(*line);
        process_.reset();
    }

    pid_t Pid() const { return process_ ? process_->Pid() : -1; }
    const std::vector<std::string>& Got() const { return got_; }
    std::set<std::string> GotSet() const { return {got_.begin(), got_.end()}; }

    ~Receiver() { Kill(); }

  private:
    void Take(const std::string& line) {
        if (line.rfind("got ", 0) == 0) got_.push_back(line.substr(4));
    }
    std::unique_ptr<QORChildProcess> process_;
    std::vector<std::string> got_;
};

}  // namespace delivery_test
