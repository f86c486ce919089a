// QORICreateInstance.h - the platform's creation interface and the shape of a
// tie that presents an object under it.
//
// A host that wants an object of a late type asks the platform for this
// interface on that late type (QORCreateByLateType in QORFillDictionary.h);
// CreateInstance on what it gets makes a new object, owned by the caller.
#pragma once

#include "platform/runtime/QORBaseUnknown.h"

QOR_PLATFORM_API extern const IID IID_QORICreateInstance;

class QOR_PLATFORM_API QORICreateInstance : public QORBaseUnknown {
  public:
    QORICreateInstance();
    ~QORICreateInstance() override;

    // The slot right after those of QORBaseUnknown. Writes the new object,
    // or null, to *newObject.
    virtual HRESULT CreateInstance(QORBaseUnknown** newObject) = 0;

    // The description of the interface ("QORICreateInstance", kind 2).
    static QORMetaClass* MetaObject();

  protected:
    // What a tie holds through this base and hands to the Tie_ functions
    // (QORTie.h): the object it stands for, its own reference count, and a
    // second object pointer set by Tie_Construct. A new tie starts with
    // one reference, like every new object.
    QORBaseUnknown* _pImpl = nullptr;
    int _refCount = 1;
    QORBaseUnknown* _pSecond = nullptr;
};
