// QORP2PHTTPPoller.h - one endpoint's receive side: Start makes the
// main-thread queue, the command that drains it and the polling thread; the
// destructor stops and joins the thread and hands the command (and with it
// the queue) to the main loop for destruction.
//
// Start and the destructor run on the thread that uses the endpoint, never
// on the polling thread. The destructor blocks until the Post in flight
// returns.
//
// The poller keeps what its polls owe the dispatcher (QORP2PHTTPPollState),
// and while it polls it is the process's receive side for a closing host
// (QORP2PReceiveDrain): the host waits until no poll's answer is on its way
// to the queue, stops the polling, and has the poller acknowledge the last
// message it got.
#pragma once

#include "platform/p2p/QORP2PReceiveDrain.h"
#include "platform/runtime/QORCompat.h"
#include "platform/runtime/QORString.h"
#include "receive/QORP2PHTTPPollState.h"

class QORP2PHTTPMainThreadMQ;
class QORP2PHTTPCommand;
class QORP2PHTTPThread;
struct QORP2PHTTPThreadContext;

class QORP2PHTTPPoller {
  public:
    // Idle: nothing made, the poll URL empty.
    QORP2PHTTPPoller();
    // Polling: flag 0, Join, delete the thread, then RequestDelayedDestruction
    // on the command. Idle: only the URL goes.
    ~QORP2PHTTPPoller();

    // Starts polling `pollUrl` (copied). 0, else E_FAIL: when the poller
    // already polls (nothing changes), or when the queue, the command, the
    // context or the thread cannot be made, or the thread run; for those the
    // reason, "out of memory ...", is in QORP2PFailure. On failure what was
    // made is undone; the poller stays idle with the URL assigned.
    HRESULT Start(QORString& pollUrl);

    bool IsPolling() const { return thread_ != nullptr; }

    // Stop ends the polling: the stop, Join, the thread deleted; the queue
    // and the command stay until the destructor. Nothing when not polling.
    void Stop();
    // AcknowledgeReceived tells the dispatcher, with one request that only
    // acknowledges (it takes nothing), that the last message polled was
    // handed over; gives up after about `boundMs`. True when nothing is
    // owed any more. Only once stopped (false while polling), and with no
    // cancel of requests in force.
    bool AcknowledgeReceived(int boundMs);
    // Polls whose answers are not queued yet. Any thread.
    int PendingAnswers() const { return pollState_.Held(); }
    const QORP2PHTTPPollState& GetPollState() const { return pollState_; }

    // For tests and diagnostics.
    QORP2PHTTPMainThreadMQ* GetQueue() const { return queue_; }
    QORP2PHTTPCommand* GetCommand() const { return command_; }
    QORP2PHTTPThread* GetThread() const { return thread_; }
    QORP2PHTTPThreadContext* GetContext() const { return context_; }
    const QORString& GetPollUrl() const { return pollUrl_; }

    QORP2PHTTPPoller(const QORP2PHTTPPoller&) = delete;
    QORP2PHTTPPoller& operator=(const QORP2PHTTPPoller&) = delete;

  private:
    // Owned by the command.
    QORP2PHTTPMainThreadMQ* queue_ = nullptr;
    // Owned until handed to the main loop by RequestDelayedDestruction.
    QORP2PHTTPCommand* command_ = nullptr;
    // Owned.
    QORP2PHTTPThread* thread_ = nullptr;
    // Owned by the thread; kept only to clear its running flag.
    QORP2PHTTPThreadContext* context_ = nullptr;
    // The context points at it; outlives the thread.
    QORString pollUrl_;

    // The poller's side of a host's close.
    class Drain final : public QORP2PReceiveDrain {
      public:
        explicit Drain(QORP2PHTTPPoller& poller) : poller_(poller) {}
        int Pending() override { return poller_.PendingAnswers(); }
        void StopReceiving() override { poller_.Stop(); }
        bool ConfirmHandedOver(int boundMs) override {
            return poller_.AcknowledgeReceived(boundMs);
        }

      private:
        QORP2PHTTPPoller& poller_;
    };

    // The id owed and the polls in flight; the context points at it, and it
    // outlives the thread.
    QORP2PHTTPPollState pollState_;
    // Registered while polling.
    Drain drain_{*this};
};
