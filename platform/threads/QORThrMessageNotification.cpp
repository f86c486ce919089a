/*
 * Carries one message to a receiver through a counted handle, and describes its own class as
 * derived from QORNotification.
 */
#include "platform/threads/QORThrMessageNotification.h"

#include <atomic>

#include "platform/runtime/QORMetaClass.h"

QORThrMessageNotification::QORThrMessageNotification(QORThrMessage* message)
    : QORNotification(0), message_(message) {}

// Destroying message_ releases whatever the handle holds by then, which a receiver may have
// changed through GetMessageVar.
QORThrMessageNotification::~QORThrMessageNotification() = default;

QORMetaClass* QORThrMessageNotification::GetMetaObject() const { return MetaObject(); }

const char* QORThrMessageNotification::IsA() const {
    QORMetaClass* meta = GetMetaObject();
    return meta ? meta->GetClassName() : "QORThrMessageNotification";
}

int QORThrMessageNotification::IsAKindOf(const char* name) const {
    QORMetaClass* meta = GetMetaObject();
    return meta ? meta->IsAKindOf(name) : QORNotification::IsAKindOf(name);
}

QORMetaClass* QORThrMessageNotification::MetaObject() {
    static std::atomic<QORMetaClass*> meta{nullptr};
    QORMetaClass* m = meta.load(std::memory_order_acquire);
    if (!m) {
        // The base's description is an argument here, so it is obtained before this class's own is
        // requested.
        m = fct_RetrieveMetaObject("QORThrMessageNotification", QORTypeOfClass_Component,
                                   QORNotification::MetaObject(), "QORnull", "System",
                                   static_cast<int>(sizeof(QORThrMessageNotification)));
        // Pairs with the acquire load, so a thread that sees the pointer also sees the writes made
        // before it.
        if (m) meta.store(m, std::memory_order_release);
    }
    return m;
}
