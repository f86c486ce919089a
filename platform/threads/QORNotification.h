// QORNotification.h - the base of everything published on a publisher.
//
// A notification is counted like any QORBaseUnknown: the publisher of a
// notification creates it, calls DispatchCallbacks, and releases it.
#pragma once

#include "platform/runtime/QORBaseUnknown.h"

class QOR_PLATFORM_API QORNotification : public QORBaseUnknown {
  public:
    explicit QORNotification(int kind = 0);
    ~QORNotification() override;

    QORMetaClass* GetMetaObject() const override;
    const char* IsA() const override;
    int IsAKindOf(const char* name) const override;

    // The description of QORNotification itself ("QORNotification", base
    // QORBaseUnknown).
    static QORMetaClass* MetaObject();

    int GetKind() const { return kind_; }

  private:
    int kind_;
};
