// QORP2PHTTPLateType.h - the accessor triple that every class of this library
// with a late type answers through.
//
// In the class:          QOR_P2PHTTP_DECLARE_LATE_TYPE()
// In one source file:    QOR_P2PHTTP_IMPLEMENT_LATE_TYPE(Class, "Class", kind,
//                                                        BaseMeta(), "Extended")
//
// Each class keeps one static pointer to its description, null until the
// first of its accessors runs, which asks fct_RetrieveMetaObject for it; from
// then on the accessors only read the pointer. The accessors never use the
// object, so ClassMetaObject and ClassName also serve with no object at hand
// (the endpoint names the notification it subscribes to that way).
//
// The pointer is a plain static, as the platform expects: descriptions are
// made on the threads that use the endpoints, never on the polling thread.
// When the platform could give no description (memory ran out), the pointer
// stays null and is asked for again next time; meanwhile the class still
// answers its own name and is a kind of nothing, rather than crash.
#pragma once

#include "platform/runtime/QORMetaClass.h"

// Every late type of this library belongs to this framework.
#define QOR_P2PHTTP_FRAMEWORK "Communications"

#define QOR_P2PHTTP_DECLARE_LATE_TYPE()                             \
  public:                                                           \
    QORMetaClass* GetMetaObject() const override;                   \
    const char* IsA() const override;                               \
    int IsAKindOf(const char* name) const override;                 \
    static QORMetaClass* ClassMetaObject();                         \
    static const char* ClassName();                                 \
    /* The description if made already, else null; for tests. */    \
    static QORMetaClass* PeekMetaObject() { return lateTypeMeta_; } \
                                                                    \
  private:                                                          \
    static QORMetaClass* lateTypeMeta_;                             \
                                                                    \
  public:

#define QOR_P2PHTTP_IMPLEMENT_LATE_TYPE(Class, className, kind, baseMeta, extendedName)           \
    QORMetaClass* Class::lateTypeMeta_ = nullptr;                                                 \
    QORMetaClass* Class::ClassMetaObject() {                                                      \
        if (!lateTypeMeta_)                                                                       \
            lateTypeMeta_ = fct_RetrieveMetaObject(className, static_cast<ENUMTypeOfClass>(kind), \
                                                   baseMeta, extendedName, QOR_P2PHTTP_FRAMEWORK, \
                                                   static_cast<int>(sizeof(Class)));              \
        return lateTypeMeta_;                                                                     \
    }                                                                                             \
    const char* Class::ClassName() {                                                              \
        QORMetaClass* meta = ClassMetaObject();                                                   \
        return meta ? meta->GetClassName() : className;                                           \
    }                                                                                             \
    QORMetaClass* Class::GetMetaObject() const { return ClassMetaObject(); }                      \
    const char* Class::IsA() const { return ClassName(); }                                        \
    int Class::IsAKindOf(const char* name) const {                                                \
        QORMetaClass* meta = ClassMetaObject();                                                   \
        return meta ? meta->IsAKindOf(name) : 0;                                                  \
    }
