// QORP2PHTTPUniCastEndPoint_CreateExt.cpp - the peer endpoint's creation
// extension.
#include "registration/QORP2PHTTPUniCastEndPoint_CreateExt.h"

#include "endpoints/QORP2PHTTPUniCastEndPoint.h"

QOR_P2PHTTP_IMPLEMENT_LATE_TYPE(QORP2PHTTPUniCastEndPoint_CreateExt,
                                "QORP2PHTTPUniCastEndPoint_CreateExt", QORTypeOfClass_Extension,
                                QORBaseUnknown::MetaObject(), "QORP2PHTTPUniCastEndPoint")

QORP2PHTTPUniCastEndPoint_CreateExt::QORP2PHTTPUniCastEndPoint_CreateExt() = default;

QORP2PHTTPUniCastEndPoint_CreateExt::~QORP2PHTTPUniCastEndPoint_CreateExt() = default;

HRESULT QORP2PHTTPUniCastEndPoint_CreateExt::CreateInstance(QORBaseUnknown** newObject) {
    // The class-level operator new answers null instead of throwing, so the
    // endpoint is only constructed when memory was had; should its
    // constructor throw, the memory goes back through the same class's
    // operator delete before the exception passes on.
    QORP2PHTTPUniCastEndPoint* endPoint = new QORP2PHTTPUniCastEndPoint();
    *newObject = endPoint;
    return endPoint ? S_OK : E_UNEXPECTED;
}

QORBaseUnknown* QORP2PHTTPUniCastEndPoint_CreateExt::CreateExtensionObject() {
    return new QORP2PHTTPUniCastEndPoint_CreateExt();
}
