// QORP2PHTTPMainThreadMQ.h - the poller's main-thread queue: the polling
// thread puts messages on it, the main loop hands them to the poller's
// command on the main thread.
//
// It also tells the polling thread when the main thread is done with a
// message, so that the thread's next poll, which acknowledges the previous
// answer to the dispatcher, waits until then (WaitForRoom). A message holds
// its slot from its put until its delivery has returned (the handler
// included), not only until the main loop takes it out: a process that
// dies in the handler has acknowledged nothing it did not finish, and the
// next run gets that message again.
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
    // How often WaitForRoom looks at the running flag.
    static constexpr int kWaitSliceMs = 5;

    // The base is made with a null name.
    QORP2PHTTPMainThreadMQ();
    ~QORP2PHTTPMainThreadMQ() override;

    // WaitForRoom blocks the calling (polling) thread until fewer than
    // `bound` messages hold a slot (queued, or being delivered), or
    // `running` goes to 0. Answers whether there is room.
    bool WaitForRoom(int bound, const std::atomic<int32_t>& running);

    // PutMsg queues as the base does; the message holds a slot from now on.
    int PutMsg(QORThrMessage_var message) override;
    // Takes outside the main loop (tests) give their slots back at once.
    QORThrMessage* GetFirstMessage() override;
    QORThrMessage* GetLastMessage() override;
    int GetMessages(QORThrMessage** messages, int capacity) override;

    // On the main thread, from the main loop, with each message taken out:
    // delivers as the base does, then gives the slot back and wakes a
    // waiting polling thread.
    int MessageHandler(QORThrMessage* message) override;

    // Messages holding a slot now (queued, or in their delivery).
    int Unfinished();

    // Queues of this class alive now, for tests of the teardown order.
    static int LiveCount();

  private:
    // Gives back `count` slots and wakes the polling thread.
    void Finished(int count);

    std::mutex slotsMutex_;
    std::condition_variable finished_;
    int unfinished_ = 0;  // guarded by slotsMutex_
};
