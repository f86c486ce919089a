// TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt.cpp - the group tie's
// exported description and creation function.
#include "registration/TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt.h"

// Forwards the group tie's description and creation to the shared template; the template's
// constructor calls MetaObject itself, so creating a tie needs no earlier MetaObject call.
QORMetaClass* TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt::MetaObject() {
    return BuildMetaObject();
}

extern "C" QORICreateInstance* CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt(
    QORBaseUnknown* first, QORBaseUnknown* second) {
    return TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt::Create(first, second);
}
