// QORP2PHTTPThreadContext.h - what the poller hands its polling thread.
//
// Made by the poller's Start with the running flag at 1; owned by the
// thread from its construction, and deleted by the thread body when its loop
// ends. The poller keeps a pointer only to stop the thread (RequestStop).
//
// A plain record: the running flag, the queue and the poll URL come first,
// in that order, as the thread and the poller have always read them; what
// was added since (the bound on the queue, the stop signal, the poll state)
// follows them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class QORP2PHTTPPollState;
class QORThrMessageQueue;
class QORString;

struct QORP2PHTTPThreadContext {
    // RequestStop writes 0 into Running and wakes a back-off wait at once.
    // The poller's way to stop the thread; any thread.
    void RequestStop() {
        std::lock_guard<std::mutex> lock(StopMutex);
        Running.store(0, std::memory_order_release);
        StopSignal.notify_all();
    }
    // WaitForStop blocks the polling thread up to `timeout`, or until a
    // stop is asked for; answers whether one is. One wake-up per wait,
    // however long: a peer whose dispatcher is gone costs no CPU between
    // its retries.
    bool WaitForStop(std::chrono::steady_clock::duration timeout) {
        std::unique_lock<std::mutex> lock(StopMutex);
        return StopSignal.wait_for(lock, timeout,
                                   [this] { return Running.load(std::memory_order_acquire) == 0; });
    }

    // 1 while the thread is to go on; RequestStop writes 0. The thread
    // reads it at the top of every pass and wakes from a back-off wait when
    // it goes to 0.
    std::atomic<int32_t> Running{1};
    // The queue that receives the messages (the poller's main-thread queue);
    // not owned. When it is a QORP2PHTTPMainThreadMQ the thread also waits
    // on it for room (MaxQueued).
    QORThrMessageQueue* Queue = nullptr;
    // The poller's poll URL; not owned; unchanged while the thread runs.
    QORString* PollUrl = nullptr;

    // The thread polls again only while fewer messages than this are queued
    // or being delivered (QORP2PCoreSettings::receiveQueueMax); unchanged
    // while the thread runs.
    int MaxQueued = 1;
    // Guard Running's change to 0 and its signal, so that a wait cannot miss
    // it. The thread takes StopMutex once more before deleting the context,
    // so that a RequestStop still notifying is done with both.
    std::mutex StopMutex;
    std::condition_variable StopSignal;
    // What the poller knows of its polls: the id each poll acknowledges and
    // the polls not yet queued; not owned (the poller's, which outlives the
    // thread). Null: the thread keeps one of its own for its lifetime.
    QORP2PHTTPPollState* PollState = nullptr;
};
