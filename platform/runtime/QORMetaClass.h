// QORMetaClass.h - class descriptions ("late types") of the object model.
//
// A description names a class, its kind, its base description, the class it
// extends (for extensions), its framework and its object size. The runtime
// keeps one description per class name for the life of the process:
// fct_RetrieveMetaObject makes it on first request and answers the same
// object ever after. Descriptions are never freed.
//
// Thread-safety: fct_RetrieveMetaObject and Find may be called from any
// thread; a description does not change once made.
#pragma once

#include <cstddef>

#include "platform/runtime/QORCompat.h"

// The kinds of class the runtime knows. The values are part of the contract
// with plug-ins, which pass them as plain integers.
enum ENUMTypeOfClass : int {
    QORTypeOfClass_Unknown = 0,
    QORTypeOfClass_Component = 1,  // endpoints, notifications, ordinary classes
    QORTypeOfClass_Interface = 2,  // pure interfaces such as QORICreateInstance
    QORTypeOfClass_Extension = 3,  // an extension of another late type
    QORTypeOfClass_DataExtension = 4,
    QORTypeOfClass_CodeExtension = 5,
    QORTypeOfClass_TIE = 6,  // a tie that presents an object under an interface
};

class QOR_PLATFORM_API QORMetaClass {
  public:
    // The late-type form, used by fct_RetrieveMetaObject.
    QORMetaClass(const char* className, ENUMTypeOfClass kind, QORMetaClass* base,
                 const char* extendedClassName, const char* frameworkName, int objectSize);

    // The interface form, used for the descriptions of ties: the interface's
    // identifier and name, the interface's description as base, and the
    // description of the class that implements it.
    QORMetaClass(const IID* iid, const char* interfaceName, QORMetaClass* base,
                 QORMetaClass* implementingClass, ENUMTypeOfClass kind);

    ~QORMetaClass();

    // Never throws; null when memory runs out or the allocation seam says so.
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* memory) noexcept;

    const char* GetClassName() const { return className_; }
    ENUMTypeOfClass GetTypeOfClass() const { return kind_; }
    QORMetaClass* GetBaseClass() const { return base_; }
    const char* GetExtendedClassName() const { return extendedClassName_; }
    const char* GetFrameworkName() const { return frameworkName_; }
    int GetObjectSize() const { return objectSize_; }
    // The identifier of the interface this description stands for; all zero
    // for a description made by late type.
    const IID& GetIID() const { return iid_; }
    QORMetaClass* GetImplementingClass() const { return implementingClass_; }

    // Nonzero when this class, or a class of its chain of bases, is named
    // `name`. A null name is no kind of anything.
    int IsAKindOf(const char* name) const;

    // The description already made for `className`, or null. Does not make one.
    static QORMetaClass* Find(const char* className);

    // How many descriptions fct_RetrieveMetaObject has made so far (not found).
    static int CreatedCount();

    QORMetaClass(const QORMetaClass&) = delete;
    QORMetaClass& operator=(const QORMetaClass&) = delete;

  private:
    char* className_;
    ENUMTypeOfClass kind_;
    QORMetaClass* base_;
    char* extendedClassName_;
    char* frameworkName_;
    int objectSize_;
    IID iid_;
    QORMetaClass* implementingClass_;
};

// The description of the class named `className`: the one made before for that
// name, or a new one made from the other five arguments. Never null unless
// memory ran out.
QOR_PLATFORM_API QORMetaClass* fct_RetrieveMetaObject(const char* className, ENUMTypeOfClass kind,
                                                      QORMetaClass* base,
                                                      const char* extendedClassName,
                                                      const char* frameworkName, int objectSize);
