/*
 * Runs one child program at a time and learns where it listens by polling a port file that the
 * child writes. Start ends a previous child, launches the new one, then fills in the port and URL
 * that the accessors return. Those two values outlive Stop, so they still name the last successful
 * start.
 */
#include "tests/support/QORTestDispatcherProgram.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/QORChildProcess.h"

namespace {

// How long the program may take to listen, and to end after a signal.
constexpr std::chrono::milliseconds kStart{10000};
constexpr std::chrono::milliseconds kEnd{5000};

}  // namespace

QORTestDispatcherProgram::QORTestDispatcherProgram(std::string program, std::string folder)
    : program_(std::move(program)), folder_(std::move(folder)) {}

QORTestDispatcherProgram::~QORTestDispatcherProgram() { Stop(); }

bool QORTestDispatcherProgram::Start(const std::vector<std::string>& args, const Options& options) {
    Stop();
    // The number keeps a restart from reading the port its predecessor wrote: the first start uses
    // port-1, the next port-2.
    const std::string portFile = folder_ + "/port-" + std::to_string(++starts_);
    std::vector<std::string> argv{program_,      "--port", std::to_string(options.port),
                                  "--port-file", portFile, "--path",
                                  options.path};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<QORChildProcess>();
    QORChildProcess::Options childOptions;
    childOptions.pipeStdin = false;
    childOptions.pipeStdout = options.readStartLine;
    childOptions.mergeStderr = options.readStartLine;
    std::string error;
    if (!process_->Start(argv, childOptions, &error)) {
        ADD_FAILURE() << error;
        process_.reset();
        return false;
    }
    startLine_.clear();
    if (options.readStartLine) {
        // No line within kStart leaves startLine_ empty but is not a failure by itself; the port
        // file decides.
        auto line = process_->ReadLine(kStart);
        startLine_ = line ? *line : "";
    }
    const auto deadline = std::chrono::steady_clock::now() + kStart;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(portFile);
        int bound = 0;
        // The file may be absent or empty at first, so a failed read just means another round. A
        // requested port must match, while port 0 accepts any positive number.
        if (in >> bound && bound > 0 && (options.port == 0 || bound == options.port)) {
            port_ = bound;
            url_ = std::string(options.tls ? "https" : "http") +
                   "://127.0.0.1:" + std::to_string(bound) + "/" + options.path;
            return true;
        }
        if (process_->Wait(std::chrono::milliseconds(0))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // process_ is kept here, so the next Start, Stop or the destructor ends a child still running.
    ADD_FAILURE() << "the dispatcher did not start" << (startLine_.empty() ? "" : ": ")
                  << startLine_;
    return false;
}

std::optional<int> QORTestDispatcherProgram::Stop(int signal) {
    if (!process_) return std::nullopt;
    process_->Signal(signal);
    auto code = process_->Wait(kEnd);
    process_.reset();  // kills and reaps one that did not end
    return code;
}

void QORTestDispatcherProgram::Signal(int signal) {
    if (process_) process_->Signal(signal);
}
