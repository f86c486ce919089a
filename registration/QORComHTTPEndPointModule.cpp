// QORComHTTPEndPointModule.cpp - the marker export and the module's three
// load-time initialisers, kept in this one translation unit because their
// order (group entry, trace flag, peer entry) is part of the module's
// contract and C++ orders dynamic initialisation only within a unit.
#include "registration/QORComHTTPEndPointModule.h"

#include <new>

#include "platform/runtime/QORFillDictionary.h"
#include "platform/runtime/QORICreateInstance.h"
#include "receive/QORP2PHTTPThread.h"
#include "registration/TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt.h"
#include "registration/TIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt.h"

extern "C" int BRIXEL_WORKS_VEXA_INTERNAL_QORComHTTPEndPoint() { return 1; }

namespace {

// The records live in static storage that no destructor ever runs on: the
// platform may refer to what they registered until the process ends, even
// after the module is unloaded.
alignas(QORFillDictionary) unsigned char groupEntryStorage[sizeof(QORFillDictionary)];
alignas(QORFillDictionary) unsigned char peerEntryStorage[sizeof(QORFillDictionary)];

// "Objects of the late type that `Extension` extends offer QORICreateInstance;
// `createTie` makes the tie."
template <class Extension>
QORFillDictionary* MakeDictionaryEntry(void* storage, QORTieCreationFunction createTie) {
    QORMetaClass* interfaceClass = QORICreateInstance::MetaObject();
    QORMetaClass* extension = Extension::ClassMetaObject();
    return ::new (storage) QORFillDictionary(extension, interfaceClass, createTie, nullptr, 1);
}

[[maybe_unused]] QORFillDictionary* const groupEntry =
    MakeDictionaryEntry<QORP2PHTTPMultiCastEndPoint_CreateExt>(
        groupEntryStorage, &CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt);

[[maybe_unused]] const bool traceFlagLoaded = (QORP2PHTTPThread::LoadTraceFlag(), true);

[[maybe_unused]] QORFillDictionary* const peerEntry =
    MakeDictionaryEntry<QORP2PHTTPUniCastEndPoint_CreateExt>(
        peerEntryStorage, &CreateTIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt);

}  // namespace
