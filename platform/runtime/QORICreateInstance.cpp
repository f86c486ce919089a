/*
 * Defines the interface's identifier and builds its class description on first request, with
 * QORBaseUnknown's description as the base.
 */
#include "platform/runtime/QORICreateInstance.h"

#include <atomic>

#include "platform/runtime/QORMetaClass.h"

// {6F1C2A40-8B3D-4E57-9A21-3C5D7E9F0B14}
const IID IID_QORICreateInstance = {
    0x6F1C2A40, 0x8B3D, 0x4E57, {0x9A, 0x21, 0x3C, 0x5D, 0x7E, 0x9F, 0x0B, 0x14}};

QORICreateInstance::QORICreateInstance() = default;

QORICreateInstance::~QORICreateInstance() = default;

QORMetaClass* QORICreateInstance::MetaObject() {
    static std::atomic<QORMetaClass*> meta{nullptr};
    QORMetaClass* m = meta.load(std::memory_order_acquire);
    if (!m) {
        m = fct_RetrieveMetaObject("QORICreateInstance", QORTypeOfClass_Interface,
                                   QORBaseUnknown::MetaObject(), "QORnull", "System",
                                   static_cast<int>(sizeof(QORICreateInstance)));
        // Null is not cached, so a call after memory ran out asks again. Threads racing here store
        // the same pointer, because the registry keeps one description per name.
        if (m) meta.store(m, std::memory_order_release);
    }
    return m;
}
