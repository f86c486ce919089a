// QORP2PHTTPMainThreadMQ.h - the poller's main-thread queue: the polling
// thread puts messages on it, the main loop hands them to the poller's
// command on the main thread.
//
// Made by the poller's Start, owned and deleted by the command.
#pragma once

#include "platform/threads/QORMainThreadMessageQueue.h"

class QORP2PHTTPMainThreadMQ : public QORMainThreadMessageQueue {
  public:
    // The base is made with a null name.
    QORP2PHTTPMainThreadMQ();
    ~QORP2PHTTPMainThreadMQ() override;

    // Queues of this class alive now, for tests of the teardown order.
    static int LiveCount();
};
