// QORP2PHTTPCommand.h - the command that receives the poller's messages on
// the main thread and hands each one to its delivery function.
//
// Made by the poller's Start with the queue it then owns; it makes itself
// the queue's destination and the queue react from the main loop. Never
// deleted directly: the poller calls RequestDelayedDestruction, and the main
// loop destroys it, and with it the queue, on the main thread.
#pragma once

#include "platform/threads/QORCommand.h"

class QORThrMessage;
class QORP2PHTTPMainThreadMQ;

// Takes a message with one reference that becomes the callee's.
typedef void (*QORP2PHTTPDeliveryFunction)(QORThrMessage* message);

class QORP2PHTTPCommand : public QORCommand {
  public:
    QORP2PHTTPCommand(QORP2PHTTPDeliveryFunction deliver, QORP2PHTTPMainThreadMQ* queue);
    // Stops the queue's deliveries to this command, stops it reacting and
    // deletes it.
    ~QORP2PHTTPCommand() override;

    // On the main thread, from the queue, with a QORThrMessageNotification.
    // `from` is not read. The delivery comes with one reference to the
    // message for the receiver, besides the one the notification's handle
    // holds (the platform gives that one back); the delivery function gets
    // the receiver's reference with the plain message pointer. Answers 1,
    // also for a null notification.
    int ReceiveNotification(QORBaseUnknown* from, QORNotification* notification) override;

    QORP2PHTTPMainThreadMQ* GetQueue() const { return queue_; }

  private:
    // Always DeliverReceivedMessage in this library.
    QORP2PHTTPDeliveryFunction deliver_;
    // Owned; deleted by the destructor.
    QORP2PHTTPMainThreadMQ* queue_;
};
