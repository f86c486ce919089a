// QORThreads.h - a thread of execution owned by an object.
//
// Run starts a real thread that calls ThreadBody once (or the function given
// to SetFunction, when the class does not override ThreadBody). Join waits
// until that call has returned. The object must outlive its thread: delete it
// only after Join (the destructor joins a thread still running, as a last
// safety net, rather than leave it touching freed memory).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORThreads {
  public:
    typedef int (*ThreadFunction)(void* argument);

    // name: shown in traces and given to the OS thread (may be null);
    // owner: not used by the runtime, kept for the subclass; priority: -1 is
    // the default; stackSize: 0 is the default; flags: reserved, 0.
    QORThreads(const char* name, void* owner, int priority, int stackSize, int flags);

    virtual ~QORThreads();

    // Starts the thread. `startDelayMs` delays the first call of the body.
    // 0 on success, -1 when a thread already runs or could not be started.
    virtual int Run(unsigned long long startDelayMs);
    // The body, on the new thread. The default calls the function given to
    // SetFunction and answers its result, or -1 without one.
    virtual int ThreadBody();
    virtual void SetFunction(ThreadFunction function, void* argument);
    virtual void SetFunction(ThreadFunction function);
    // Returns after the body has returned (at once when no thread was run).
    virtual int Join();
    // Ends the thread politely: the body is expected to watch IsRunning.
    // The stand-in cannot cancel a body and answers -1 if it still runs.
    virtual int End(int exitCode);
    virtual int Kill(int exitCode);
    // 1 from Run until the body has returned.
    virtual int IsRunning();
    // 0 created, 1 running, 2 ended.
    virtual int GetStatus();
    virtual unsigned long long GetThreadId();
    virtual int GetThreadReturnCode();
    // Writes "[thread name] text" to standard error.
    virtual void EmitTrace(const char* text);

    QORThreads(const QORThreads&) = delete;
    QORThreads& operator=(const QORThreads&) = delete;

  private:
    void Body(unsigned long long startDelayMs);

    char* name_;
    ThreadFunction function_ = nullptr;
    void* argument_ = nullptr;
    std::thread thread_;
    std::mutex joinMutex_;
    std::atomic<int> status_{0};
    std::atomic<int> returnCode_{0};
    std::atomic<unsigned long long> threadId_{0};
};
