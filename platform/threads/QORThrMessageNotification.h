// QORThrMessageNotification.h - the notification in which a main-thread queue
// hands one message to its destination command.
#pragma once

#include "platform/threads/QORNotification.h"
#include "platform/threads/QORThrMessage_var.h"

class QOR_PLATFORM_API QORThrMessageNotification : public QORNotification {
  public:
    // The notification takes a reference to the message of its own.
    explicit QORThrMessageNotification(QORThrMessage* message);
    ~QORThrMessageNotification() override;

    QORMetaClass* GetMetaObject() const override;
    const char* IsA() const override;
    int IsAKindOf(const char* name) const override;
    static QORMetaClass* MetaObject();

    // The handle that holds the message.
    QORThrMessage_var& GetMessageVar() { return message_; }

  private:
    QORThrMessage_var message_;
};
