// QORP2PHTTPThread.h - the polling thread: it posts to the poll URL over and
// over through an HTTP client of its own and puts every non-empty answer on
// the context's queue as a QORP2PHTTPThrMessage.
//
// Each poll acknowledges the answer before it (QOR-Ack, from the poller's
// QORP2PHTTPPollState, given to the client as the poll's own header
// fields), so the thread polls again only once the main thread
// has delivered enough of the queued answers (their handlers returned): the
// context's MaxQueued bounds what is queued or being delivered, and what
// the dispatcher counts as delivered before the process has handled it. What the
// thread does not take stays at the dispatcher, whose full mailbox then
// pushes back on the senders.
//
// Lifecycle, driven by the poller on the thread that uses the endpoint:
// construct with the context, Run(0), the context's RequestStop, Join,
// delete. A Post in flight is never interrupted: a stop takes
// effect when it returns (the host can cancel requests through the HTTP
// client to make that immediate). A back-off wait after a failed poll ends
// as soon as the context's RequestStop is called.
#pragma once

#include <atomic>

#include "platform/threads/QORThreads.h"

class QORHttpClient;
struct QORP2PHTTPThreadContext;

class QORP2PHTTPThread : public QORThreads {
  public:
    // Waits after a poll whose result is neither 0 nor 200, or that came
    // back empty at once: the first wait, doubled after each further failure
    // up to the last. Other answers with result 0 reset it: the
    // dispatcher's long poll paces those.
    static constexpr int kFirstBackoffMs = 50;
    static constexpr int kMaxBackoffMs = 2000;
    // An empty answer sooner than this is no long poll: a proxy or a wrong
    // path answering at once. It is paced like a failed poll, or the thread
    // would spin. A held poll that ends empty after its hold is not paced.
    static constexpr int kInstantEmptyMs = 100;

    // Takes ownership of `context` (may be null: the body then returns -1).
    explicit QORP2PHTTPThread(QORP2PHTTPThreadContext* context);
    // Deletes the HTTP client. Call only after Join.
    ~QORP2PHTTPThread() override;

    // The polling loop, on the new thread. 0 after a stop, -1 without a
    // context.
    int ThreadBody() override;

    // Reads QORGetEnv("QORP2PHTTPThreadsTra"): the trace is on when the
    // variable is set, whatever its value. The library's load-time hook: a
    // static initialiser of the plug-in calls it once; tests call it again
    // after changing the variable, while no polling thread runs.
    static void LoadTraceFlag();
    static bool IsTraceOn();

  private:
    // Owned from construction until the body deletes it when its loop ends.
    QORP2PHTTPThreadContext* context_;
    // This thread's own client: made in the first pass, deleted by the
    // destructor. Never used by another thread.
    QORHttpClient* client_ = nullptr;

    static std::atomic<bool> traceOn_;
};
