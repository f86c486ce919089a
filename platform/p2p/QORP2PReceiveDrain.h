// QORP2PReceiveDrain.h - what a closing host asks of the transport's
// receive side.
//
// A transport's receive side takes messages from a server on a thread of its
// own and queues them for the main thread; the server keeps what it handed
// out until the receive side confirms it. A host that closes after handing
// over everything received asks, through this contract, whether anything is
// still on its way to the queue, then stops the receiving and has the
// receive side confirm what was handed over, so that the next run under the
// same name does not get it again. How it confirms is the transport's.
//
// One receive side at a time is registered in a process (a transport polls
// once per process). Register, Unregister and the calls below run on the
// thread that uses the endpoints (the host's); only Pending's answer is
// made by the receive thread.
#pragma once

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORP2PReceiveDrain {
  public:
    virtual ~QORP2PReceiveDrain() = default;

    // Pending: requests of the receive side whose answers are not queued
    // yet (taken before the request goes out, given back once its answer is
    // queued or dropped). Never blocks for long.
    virtual int Pending() = 0;
    // StopReceiving: no request of the receive side goes out after it
    // returns; waits for the one in progress. Safe to call more than once.
    virtual void StopReceiving() = 0;
    // ConfirmHandedOver: tells the server that everything received was
    // handed over, within about `boundMs`. True when nothing is left to
    // confirm. Call after StopReceiving, with no cancel of requests in force.
    virtual bool ConfirmHandedOver(int boundMs) = 0;

    // Register makes `side` the process's receive side (in place of any
    // other); Unregister forgets it when it is the one registered.
    static void Register(QORP2PReceiveDrain* side);
    static void Unregister(QORP2PReceiveDrain* side);

    // The registered side's answers: 0, nothing, and true when none is.
    static int PendingNow();
    static void StopNow();
    static bool ConfirmNow(int boundMs);
};
