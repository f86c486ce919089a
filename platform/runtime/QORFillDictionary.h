// QORFillDictionary.h - the dictionary that says which late types offer which
// interface, and the lookup that hosts create objects through.
//
// A plug-in constructs one static QORFillDictionary record per late type
// while it is loaded: "objects of the late type that this extension extends
// offer this interface; call this function to get a tie for it". A host
// asks for an interface on a late type by name; when no record is known yet
// the runtime loads the module that declares the late type (see
// QORDeclareLateTypeModule) so that its static records register, then asks
// again.
#pragma once

#include <string>

#include "platform/runtime/QORBaseUnknown.h"

class QORICreateInstance;
class QORMetaClass;

// A tie creation function, exported by the plug-in with C linkage.
typedef QORICreateInstance* (*QORTieCreationFunction)(QORBaseUnknown* first,
                                                      QORBaseUnknown* second);

class QOR_PLATFORM_API QORFillDictionary {
  public:
    // `extension` is the description of a creation extension (kind 3); its
    // extended-class name is the late type the entry is for. `interfaceClass`
    // is the interface's description.
    QORFillDictionary(QORMetaClass* extension, QORMetaClass* interfaceClass,
                      QORTieCreationFunction createTie, void* reserved, int flags);
    ~QORFillDictionary();

    QORFillDictionary(const QORFillDictionary&) = delete;
    QORFillDictionary& operator=(const QORFillDictionary&) = delete;
};

// One recorded entry, for lookups and tests.
struct QORDictionaryEntry {
    const char* lateType;       // the extended-class name of the extension
    const char* interfaceName;  // the interface description's class name
    QORMetaClass* extension;
    QORMetaClass* interfaceClass;
    QORTieCreationFunction createTie;
    int flags;
};

// Every entry recorded so far, in the order they were made.
QOR_PLATFORM_API int QORDictionaryCount();
QOR_PLATFORM_API QORDictionaryEntry QORDictionaryAt(int index);

// Says that the late type is provided by the module `moduleName`, which the
// runtime loads as lib<moduleName>.so on demand (from the directory in the
// environment variable QOR_MODULE_PATH, else from the directory that holds
// the platform library, else through the dynamic loader's own search).
QOR_PLATFORM_API void QORDeclareLateTypeModule(const char* lateType, const char* moduleName);

// Loads lib<moduleName>.so, searching as QORDeclareLateTypeModule says, and
// answers its handle (the module stays loaded for the life of the process).
// Null when no candidate loads; *error (if given) then names every place
// tried and why it failed. The name must be an identifier (letters, digits,
// '_'), so that it cannot point to a file elsewhere.
QOR_PLATFORM_API void* QORLoadModule(const char* moduleName, std::string* error = nullptr);

// The tie creation function that offers `interfaceName` on `lateType`,
// loading the declared module when no entry is known yet. Null when neither
// works; *error (if given) then says why.
QOR_PLATFORM_API QORTieCreationFunction QORFindTieCreation(const char* lateType,
                                                           const char* interfaceName,
                                                           std::string* error = nullptr);

// The host's road to a new object: finds the creation interface on the late
// type, makes a tie, calls CreateInstance, releases the tie. S_OK with the
// new object (owned by the caller) in *newObject, or a failure code with
// *newObject null and *error saying why. Never throws: a std::bad_alloc on
// the way is E_OUTOFMEMORY.
QOR_PLATFORM_API HRESULT QORCreateByLateType(const char* lateType, QORBaseUnknown** newObject,
                                             std::string* error = nullptr);
