// QORP2PHTTPMultiCastEndPoint_CreateExt.cpp - the group endpoint's creation
// extension.
#include "registration/QORP2PHTTPMultiCastEndPoint_CreateExt.h"

#include "endpoints/QORP2PHTTPMultiCastEndPoint.h"

QOR_P2PHTTP_IMPLEMENT_LATE_TYPE(QORP2PHTTPMultiCastEndPoint_CreateExt,
                                "QORP2PHTTPMultiCastEndPoint_CreateExt", QORTypeOfClass_Extension,
                                QORBaseUnknown::MetaObject(), "QORP2PHTTPMultiCastEndPoint")

QORP2PHTTPMultiCastEndPoint_CreateExt::QORP2PHTTPMultiCastEndPoint_CreateExt() = default;

QORP2PHTTPMultiCastEndPoint_CreateExt::~QORP2PHTTPMultiCastEndPoint_CreateExt() = default;

HRESULT QORP2PHTTPMultiCastEndPoint_CreateExt::CreateInstance(QORBaseUnknown** newObject) {
    // The class-level operator new answers null instead of throwing, so the
    // endpoint is only constructed when memory was had; should its
    // constructor throw, the memory goes back through the same class's
    // operator delete before the exception passes on.
    QORP2PHTTPMultiCastEndPoint* endPoint = new QORP2PHTTPMultiCastEndPoint();
    *newObject = endPoint;
    return endPoint ? S_OK : E_UNEXPECTED;
}

QORBaseUnknown* QORP2PHTTPMultiCastEndPoint_CreateExt::CreateExtensionObject() {
    return new QORP2PHTTPMultiCastEndPoint_CreateExt();
}
