#include "platform/threads/QORThreads.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/runtime/QORSystem.h"

namespace {

enum Status { kCreated = 0, kRunning = 1, kEnded = 2 };

}  // namespace

QORThreads::QORThreads(const char* name, void*, int, int, int)
    : name_(name ? ::strdup(name) : nullptr) {}

QORThreads::~QORThreads() {
    // Last safety net: a thread still running here would touch freed memory.
    // A subclass must Join in its own destructor; by now its part is gone.
    Join();
    std::free(name_);
}

int QORThreads::Run(unsigned long long startDelayMs) {
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (status_.load() == kRunning) return -1;
    // A body that ended before is joined, so that the object can run again.
    if (thread_.joinable()) thread_.join();
    status_.store(kRunning);
    try {
        thread_ = std::thread(&QORThreads::Body, this, startDelayMs);
    } catch (const std::system_error&) {
        // The OS refused a thread: the caller gets -1, as for a running one.
        status_.store(kCreated);
        return -1;
    } catch (const std::bad_alloc&) {
        // No memory for the thread's start: the same.
        status_.store(kCreated);
        return -1;
    }
    return 0;
}

void QORThreads::Body(unsigned long long startDelayMs) {
    threadId_.store(QORSystem::CurrentThreadId());
    if (name_) QORSystem::NameCurrentThread(name_);
    if (startDelayMs) std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs));
    returnCode_.store(ThreadBody());
    status_.store(kEnded);
}

int QORThreads::ThreadBody() { return function_ ? function_(argument_) : -1; }

void QORThreads::SetFunction(ThreadFunction function, void* argument) {
    function_ = function;
    argument_ = argument;
}

void QORThreads::SetFunction(ThreadFunction function) { SetFunction(function, nullptr); }

int QORThreads::Join() {
    std::lock_guard<std::mutex> lock(joinMutex_);
    if (!thread_.joinable()) return 0;
    // The body cannot wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) return -1;
    thread_.join();
    return 0;
}

int QORThreads::End(int) { return status_.load() == kRunning ? -1 : 0; }

int QORThreads::Kill(int exitCode) { return End(exitCode); }

int QORThreads::IsRunning() { return status_.load() == kRunning ? 1 : 0; }

int QORThreads::GetStatus() { return status_.load(); }

unsigned long long QORThreads::GetThreadId() { return threadId_.load(); }

int QORThreads::GetThreadReturnCode() { return returnCode_.load(); }

void QORThreads::EmitTrace(const char* text) {
    std::fprintf(stderr, "[%s] %s\n", name_ ? name_ : "thread", text ? text : "");
    std::fflush(stderr);
}
