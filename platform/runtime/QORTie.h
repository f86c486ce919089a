// QORTie.h - the runtime functions behind every tie class.
//
// A tie is a small object that presents an implementation object (here, a
// creation extension) under an interface. A plug-in's tie class keeps no
// state of its own: it holds the implementation pointer, a reference count
// and a second object pointer in its QORICreateInstance base and hands them
// to these functions, which own the counting.
//
// The implementation objects of one tie class are shared: the tie class
// caches the pointer that Tie_Construct returned and passes it back to the
// next Tie_Construct, which reuses it. The runtime keeps that shared object
// alive for the life of the process, so the cache never dangles.
#pragma once

#include "platform/runtime/QORBaseUnknown.h"
#include "platform/runtime/QORMetaClass.h"

typedef QORBaseUnknown* (*QORExtensionCreationFunction)();

// Makes the tie stand for an implementation object: `cachedObject` when it is
// not null, else a new one from `createExtension`. Sets *implAddress and
// *secondAddress (to `secondArgument`) and answers the implementation object,
// which the tie class caches. The tie holds one reference to it until its
// count drops to 0; a new object made here is also kept by the runtime for
// the life of the process (that is the one the cache points at). The tie's
// own count starts at 1 (QORICreateInstance's constructor sets it). Null when
// no object could be had.
QOR_PLATFORM_API QORBaseUnknown* Tie_Construct(IUnknown* tie, QORMetaClass* tieClass,
                                               QORBaseUnknown** implAddress, int flags,
                                               QORBaseUnknown* firstArgument, const IID& iid,
                                               ENUMTypeOfClass kind, QORBaseUnknown* cachedObject,
                                               QORExtensionCreationFunction createExtension,
                                               QORBaseUnknown* secondArgument,
                                               QORBaseUnknown** secondAddress);

// What the latest Tie_Construct call was given and answered, and how many
// calls there were: for tests that check what a tie class passes.
struct QORTieConstructCall {
    IUnknown* tie;
    QORMetaClass* tieClass;
    QORBaseUnknown** implAddress;
    int flags;
    QORBaseUnknown* firstArgument;
    IID iid;
    ENUMTypeOfClass kind;
    QORBaseUnknown* cachedObject;
    QORExtensionCreationFunction createExtension;
    QORBaseUnknown* secondArgument;
    QORBaseUnknown** secondAddress;
    QORBaseUnknown* result;
};
QOR_PLATFORM_API QORTieConstructCall QORLastTieConstruct();
QOR_PLATFORM_API int QORTieConstructCount();
// The shared extension objects that Tie_Construct made and keeps for the
// life of the process (one per tie class that made a tie).
QOR_PLATFORM_API int QORTieKeptCount();

// Answers the tie itself (counted) for the tie class's interface identifier
// or IUnknown's; E_NOINTERFACE, with *out null, for anything else.
QOR_PLATFORM_API HRESULT Tie_Query(IUnknown* tie, QORBaseUnknown* impl, QORBaseUnknown* second,
                                   QORMetaClass* tieClass, int flags, const IID& iid, void** out);

// Counts one more reference on the tie; answers the new count.
QOR_PLATFORM_API ULONG Tie_AddRef(QORBaseUnknown* impl, ENUMTypeOfClass kind, int* refCount);

// Gives one reference back; answers the new count. When it reaches 0 the
// runtime lets go of the implementation object (*implAddress becomes null)
// and sets *deleteFlag to 1: the tie must then delete itself.
QOR_PLATFORM_API ULONG Tie_Release(int* deleteFlag, QORBaseUnknown** implAddress,
                                   QORBaseUnknown* second, ENUMTypeOfClass kind, int* refCount);

// Run by the tie's destructor: lets go of whatever the tie still holds.
QOR_PLATFORM_API void Tie_Destruct(IUnknown* tie, QORBaseUnknown** implAddress,
                                   ENUMTypeOfClass kind, int refCount);

// The context of one call through a tie, made on the caller's stack. Run
// records, in the context's two words, where the runtime keeps the object of
// the call in progress on this thread and what it held before, and answers
// the object to call: the tie's implementation, else the cached one. The tie
// undoes the context on leaving by writing `saved` back to `*place`.
struct QOR_PLATFORM_API Tie_StackCtx {
    void** place = nullptr;
    void* saved = nullptr;

    static QORBaseUnknown* Run(Tie_StackCtx* context, QORBaseUnknown* cachedObject,
                               QORBaseUnknown* impl);

    // The object of the innermost call through a tie on this thread, or null.
    static QORBaseUnknown* Current();
};
