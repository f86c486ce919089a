// QORP2PReceiveDataNotif.h - the notification that carries one received
// message to the endpoint's callback on the local peer's publisher.
//
// It points at the message without a reference of its own: it never
// releases it. The callback that takes the payload clears the pointer.
#pragma once

#include "platform/threads/QORNotification.h"
#include "registration/QORP2PHTTPLateType.h"

class QORThrMessage;

class QORP2PReceiveDataNotif : public QORNotification {
  public:
    // The base is made as QORNotification(0).
    explicit QORP2PReceiveDataNotif(QORThrMessage* message);
    // Clears the message pointer; releases nothing.
    ~QORP2PReceiveDataNotif() override;

    // Late type "QORP2PReceiveDataNotif", kind 1, base QORNotification,
    // extended-class name "QORNull".
    QOR_P2PHTTP_DECLARE_LATE_TYPE()

    // The message, or null once cleared.
    QORThrMessage* GetReceivedMessage() const { return message_; }
    void ClearReceivedMessage() { message_ = nullptr; }

  private:
    // Not owned, not counted.
    QORThrMessage* message_;
};
