/*
 * Answers type questions about a notification from a class description, fetched on first use and
 * then cached, with fixed names as the fallback when there is none.
 */
#include "platform/threads/QORNotification.h"

#include <atomic>
#include <cstring>

#include "platform/runtime/QORMetaClass.h"

QORNotification::QORNotification(int kind) : kind_(kind) {}

QORNotification::~QORNotification() = default;

QORMetaClass* QORNotification::GetMetaObject() const { return MetaObject(); }

const char* QORNotification::IsA() const {
    QORMetaClass* meta = GetMetaObject();
    return meta ? meta->GetClassName() : "QORNotification";
}

int QORNotification::IsAKindOf(const char* name) const {
    QORMetaClass* meta = GetMetaObject();
    if (meta) return meta->IsAKindOf(name);
    // Reached only without a description; a null name answers 0, a match 1.
    return name &&
           (std::strcmp(name, "QORNotification") == 0 || std::strcmp(name, "QORBaseUnknown") == 0);
}

QORMetaClass* QORNotification::MetaObject() {
    static std::atomic<QORMetaClass*> meta{nullptr};
    QORMetaClass* m = meta.load(std::memory_order_acquire);
    if (!m) {
        // A null result is not cached, so the next call tries again; threads that arrive before
        // the first store may each get here.
        m = fct_RetrieveMetaObject("QORNotification", QORTypeOfClass_Component,
                                   QORBaseUnknown::MetaObject(), "QORnull", "System",
                                   static_cast<int>(sizeof(QORNotification)));
        if (m) meta.store(m, std::memory_order_release);
    }
    return m;
}
