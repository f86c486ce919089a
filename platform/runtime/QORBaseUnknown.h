// QORBaseUnknown.h - the root class of the object model.
//
// Every platform object that is counted, created by late type or published
// on derives from QORBaseUnknown. A new object starts with one reference,
// owned by its creator; the last Release destroys it through the virtual
// destructor. AddRef and Release may be called from any thread.
//
// Objects are allocated with the class-level operator new, which never
// throws: it answers null when memory runs out (or when a test told the
// allocation seam to fail), and every caller tests for it.
#pragma once

#include <atomic>
#include <cstddef>

#include "platform/runtime/QORCompat.h"

class QORMetaClass;

class QOR_PLATFORM_API QORBaseUnknown : public IUnknown {
  public:
    QORBaseUnknown();

    // Slots 1-3: IUnknown. QueryInterface answers the object itself for the
    // interface of its own class description and E_NOINTERFACE otherwise.
    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // Slots 4-7: the dispatch family. The stand-in platform has no scripting
    // bridge; these answer E_NOTIMPL.
    virtual HRESULT GetTypeInfoCount(unsigned int* count);
    virtual HRESULT GetTypeInfo(unsigned int index, unsigned long locale, void** info);
    virtual HRESULT GetIDsOfNames(const IID& iid, char** names, unsigned int count,
                                  unsigned long locale, long* ids);
    virtual HRESULT Invoke(long id, const IID& iid, unsigned long locale, unsigned short flags,
                           void* params, void* result, void* exception, unsigned int* argError);

    // Slot 8: QueryInterface by interface name (compared with IsAKindOf).
    virtual HRESULT QueryInterface(const char* interfaceName, void** out);

    // Slot 9.
    virtual ~QORBaseUnknown();

    // Slots 10-12: the accessor triple. Every class with a late type
    // overrides all three.
    virtual QORMetaClass* GetMetaObject() const;
    virtual const char* IsA() const;
    virtual int IsAKindOf(const char* name) const;

    // Slots 13-17.
    virtual QORBaseUnknown* GetImpl() const;
    virtual void SetImpl(QORBaseUnknown* impl);
    virtual int IsNull() const;
    virtual int IsEqual(QORBaseUnknown* other) const;
    virtual HRESULT ChangeComponentState(int state);

    // The description of QORBaseUnknown itself ("QORBaseUnknown").
    static QORMetaClass* MetaObject();

    // Never throws; null when memory runs out or the allocation seam says so.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* memory) noexcept;

    // The current reference count, for tests and diagnostics only.
    int GetRefCount() const { return refCount_.load(std::memory_order_relaxed); }

    // Objects constructed and not yet destroyed, in the whole process; for
    // tests that check that a failed operation left no reference behind.
    static int LiveCount();

    QORBaseUnknown(const QORBaseUnknown&) = delete;
    QORBaseUnknown& operator=(const QORBaseUnknown&) = delete;

  private:
    std::atomic<int> refCount_{1};
    QORBaseUnknown* impl_ = nullptr;
};
