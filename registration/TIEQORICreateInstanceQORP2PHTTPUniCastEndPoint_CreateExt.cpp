// TIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt.cpp - the peer tie's
// exported description and creation function.
#include "registration/TIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt.h"

// Forwards the peer tie's description and creation to the shared template, whose statics are
// separate for each tie class, so nothing built here touches the group tie's.
QORMetaClass* TIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt::MetaObject() {
    return BuildMetaObject();
}

extern "C" QORICreateInstance* CreateTIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt(
    QORBaseUnknown* first, QORBaseUnknown* second) {
    return TIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt::Create(first, second);
}
