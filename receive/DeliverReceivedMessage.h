// DeliverReceivedMessage.h - publishes one received message on the local
// peer's publisher, on the main thread.
#pragma once

class QORThrMessage;

// Wraps `message` in a QORP2PReceiveDataNotif and dispatches it on the local
// peer's publisher; the subscribed callbacks run inside the call. Then
// releases the notification, then the message (the reference handed in).
// A null message: nothing happens. No local peer, or no memory for the
// notification: the message is released and nothing is published (the
// latter said on standard error and counted in
// QORMainThreadMessageQueue::DroppedForMemory). A std::bad_alloc while the
// callbacks run drops the message the same way; none leaves the call.
void DeliverReceivedMessage(QORThrMessage* message);
