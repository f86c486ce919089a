// QORP2PHTTPCreateTie.h - what the two tie classes of this library share:
// a tie that presents a creation extension under QORICreateInstance.
//
//     class TIE... final : public QORP2PHTTPCreateTie<TIE..., Extension> { ... };
//
// The tie keeps no data of its own: the implementation pointer, the count
// and the second object pointer live in its QORICreateInstance base, and
// every counting decision is the runtime's (the Tie_ functions). Per tie
// class, two plain statics: the class's own description, built once by
// MetaObject, and the cached object pointer, null until the first tie is
// made and then what the latest Tie_Construct answered (the runtime keeps
// that object alive for the life of the process, so the cache never
// dangles). No lock guards them: ties are made and used on the threads that
// create endpoints, never on the polling thread.
//
// `Tie` must declare `static QORMetaClass* MetaObject()` (exported by the
// plug-in) that answers BuildMetaObject().
#pragma once

#include "platform/runtime/QORICreateInstance.h"
#include "platform/runtime/QORMetaClass.h"
#include "platform/runtime/QORTie.h"
#include "registration/QORP2PHTTPCreateExtension.h"

template <class Tie, class Extension>
class QORP2PHTTPCreateTie : public QORICreateInstance {
  public:
    // The tie creation function's work: a new tie standing for the tie
    // class's extension, or null when the tie cannot be allocated (then
    // nothing else is asked for: neither description nor cache changes).
    // An exception from a later step passes on after the QORICreateInstance
    // base has been destroyed and the memory given back.
    static QORICreateInstance* Create(QORBaseUnknown* first, QORBaseUnknown* second) {
        return new Tie(first, second);
    }

    using QORBaseUnknown::QueryInterface;
    HRESULT QueryInterface(const IID& iid, void** out) override {
        return Tie_Query(static_cast<IUnknown*>(this), _pImpl, _pSecond, Tie::MetaObject(), 1, iid,
                         out);
    }

    ULONG AddRef() override { return Tie_AddRef(_pImpl, Kind(), &_refCount); }

    // The count that Tie_Release answers, also when it told the tie to go.
    ULONG Release() override {
        int deleteFlag = 0;
        ULONG count = Tie_Release(&deleteFlag, &_pImpl, _pSecond, Kind(), &_refCount);
        if (deleteFlag != 0) delete this;
        return count;
    }

    ~QORP2PHTTPCreateTie() override {
        Tie_Destruct(static_cast<IUnknown*>(this), &_pImpl, Kind(), _refCount);
    }

    QORMetaClass* GetMetaObject() const override { return Tie::MetaObject(); }

    HRESULT CreateInstance(QORBaseUnknown** newObject) override {
        // Undoes the call context on every way out, exceptions included.
        struct ContextGuard {
            Tie_StackCtx context;
            ~ContextGuard() {
                if (context.place) *context.place = context.saved;
            }
        } guard;
        QORBaseUnknown* target = Tie_StackCtx::Run(&guard.context, cachedObject_, _pImpl);
        // No object when the extension could not be allocated: the same
        // answer as an endpoint that could not be allocated.
        if (!target) {
            *newObject = nullptr;
            return E_UNEXPECTED;
        }
        return static_cast<QORP2PHTTPCreateExtension*>(target)->CreateInstance(newObject);
    }

    // The tie class's description if built already, else null; for tests.
    static QORMetaClass* PeekMetaObject() { return tieMeta_; }
    // The tie class's cached object pointer; for tests.
    static QORBaseUnknown* PeekCachedObject() { return cachedObject_; }

    // Steps after the allocation: the descriptions, then Tie_Construct,
    // whose answer becomes the cached object pointer. Create is the road
    // to a tie; the constructor is public only so that the tie classes can
    // inherit it.
    QORP2PHTTPCreateTie(QORBaseUnknown* first, QORBaseUnknown* second) {
        QORMetaClass* tieClass = Tie::MetaObject();
        QORBaseUnknown* cached = cachedObject_;
        QORMetaClass* extension = Extension::ClassMetaObject();
        // Without the extension's description (memory ran out while the
        // module loaded) the tie passes what that description would hold:
        // no interface identifier of its own, and the extension kind.
        static const IID kNoIID{};
        cachedObject_ =
            Tie_Construct(static_cast<IUnknown*>(this), tieClass, &_pImpl, 1, first,
                          extension ? extension->GetIID() : kNoIID,
                          extension ? extension->GetTypeOfClass() : QORTypeOfClass_Extension,
                          cached, &Extension::CreateExtensionObject, second, &_pSecond);
    }

  protected:
    // The description of the tie class: "QORICreateInstance", kind 6, the
    // interface's description as base, the extension's as implementing
    // class. Null when it cannot be allocated; the next call tries again.
    static QORMetaClass* BuildMetaObject() {
        if (tieMeta_) return tieMeta_;
        void* memory = QORMetaClass::operator new(sizeof(QORMetaClass));
        if (memory) {
            QORMetaClass* extension = Extension::ClassMetaObject();
            QORMetaClass* interfaceClass = QORICreateInstance::MetaObject();
            try {
                memory = ::new (memory) QORMetaClass(&IID_QORICreateInstance, "QORICreateInstance",
                                                     interfaceClass, extension, QORTypeOfClass_TIE);
            } catch (...) {
                QORMetaClass::operator delete(memory);
                throw;
            }
        }
        tieMeta_ = static_cast<QORMetaClass*>(memory);
        return tieMeta_;
    }

  private:
    // The kind recorded in the tie class's description. Should the
    // description never have been built (memory ran out), a tie is still a
    // tie: the kind it would have recorded.
    static ENUMTypeOfClass Kind() {
        return tieMeta_ ? tieMeta_->GetTypeOfClass() : QORTypeOfClass_TIE;
    }

    static inline QORMetaClass* tieMeta_ = nullptr;
    static inline QORBaseUnknown* cachedObject_ = nullptr;
};
