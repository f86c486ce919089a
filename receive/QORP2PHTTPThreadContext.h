// QORP2PHTTPThreadContext.h - what the poller hands its polling thread.
//
// Made by the poller's Start with the running flag at 1; owned by the
// thread from its construction, and deleted by the thread body when its loop
// ends. The poller keeps a pointer only to write 0 into the flag.
#pragma once

#include <atomic>
#include <cstdint>

class QORP2PHTTPMainThreadMQ;
class QORString;

struct QORP2PHTTPThreadContext {
    // 1 while the thread is to go on; the poller writes 0 to stop it. The
    // only field written while both threads run. The thread reads it at the
    // top of every pass and, during a back-off wait, every few milliseconds
    // (which is why no condition variable is needed to end a wait at once).
    std::atomic<int32_t> Running{1};
    // The poller's main-thread queue, which receives the messages; not owned.
    QORP2PHTTPMainThreadMQ* Queue = nullptr;
    // The thread polls again only while fewer messages than this wait in
    // the queue (QORP2PCoreSettings::receiveQueueMax); unchanged while the
    // thread runs.
    int MaxQueued = 1;
    // The poller's poll URL; not owned; unchanged while the thread runs.
    QORString* PollUrl = nullptr;
};
