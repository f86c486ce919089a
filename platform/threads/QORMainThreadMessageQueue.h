// QORMainThreadMessageQueue.h - a queue whose messages go to a command on the
// main thread.
//
// While it reacts from the main loop, each message put on it reaches the
// destination command's ReceiveNotification on the main thread, inside a
// QORThrMessageNotification that holds it in a QORThrMessage_var: one
// reference that belongs to the receiver. A receiver that answers 0 (did not
// take the notification) leaves that reference to the queue, which releases
// it. Without a destination command the message is released; without
// memory for the notification it is dropped and counted (DroppedForMemory).
#pragma once

#include "platform/threads/QORThrMessageQueue.h"

class QORCommand;

class QOR_PLATFORM_API QORMainThreadMessageQueue : public QORThrMessageQueue {
  public:
    explicit QORMainThreadMessageQueue(const char* name);
    ~QORMainThreadMessageQueue() override;

    // Null stops deliveries. Not counted: the command outlives its use here.
    void SetDestinationCommand(QORCommand* command);
    QORCommand* GetDestinationCommand() const;

    int MessageHandler(QORThrMessage* message) override;

    // Messages that reached the main thread and were given up because memory
    // ran out for what hands them over (this queue's notification, or a
    // receiver's: it counts them here with CountDroppedForMemory). Each is
    // also said on standard error. Process-wide.
    static long DroppedForMemory();
    static void CountDroppedForMemory();

  private:
    std::atomic<QORCommand*> destination_{nullptr};
};
