// QORP2PHTTPMainThreadMQ.h - the poller's main-thread queue: the polling
// thread puts messages on it, the main loop hands them to the poller's
// command on the main thread.
//
// It also tells the polling thread when the main thread has taken a
// message for delivery, so that the thread's next poll, which acknowledges
// the previous answer to the dispatcher, waits until then (WaitForRoom).
// The waiting thread is woken as the message is taken, so that its next
// poll runs beside the delivery; but a thread that may run only on the
// processor the delivery runs on (both pinned to one core) could only run
// by interrupting the delivery, and is woken once the delivery has
// returned.
//
// Made by the poller's Start, owned and deleted by the command.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/threads/QORMainThreadMessageQueue.h"

class QORP2PHTTPMainThreadMQ : public QORMainThreadMessageQueue {
  public:
    // How often WaitForRoom looks at the running flag, and at the count for
    // messages taken other than through the main loop.
    static constexpr int kWaitSliceMs = 5;

    // The base is made with a null name.
    QORP2PHTTPMainThreadMQ();
    ~QORP2PHTTPMainThreadMQ() override;

    // WaitForRoom blocks the calling (polling) thread until fewer than
    // `bound` messages are queued, or `running` goes to 0. Answers whether
    // there is room. Wakes when the main loop takes a message (see above).
    bool WaitForRoom(int bound, const std::atomic<int32_t>& running);

    // On the main thread, from the main loop, with each message taken out:
    // tells a waiting polling thread (before or after the delivery, see
    // above), and delivers as the base does.
    int MessageHandler(QORThrMessage* message) override;

    // Queues of this class alive now, for tests of the teardown order.
    static int LiveCount();

  private:
    std::mutex takenMutex_;
    std::condition_variable taken_;
    // Guarded by takenMutex_: whether the polling thread waits in
    // WaitForRoom, and the one processor it may run on (-1: several).
    bool waiting_ = false;
    int waiterCpu_ = -1;
    // The polling thread's own: its waits, and its affinity as last read
    // (every kAffinityReadEvery waits, so that a change is seen soon without
    // a system call per message).
    static constexpr unsigned kAffinityReadEvery = 64;
    unsigned waits_ = 0;
    int onlyCpu_ = -1;
};
