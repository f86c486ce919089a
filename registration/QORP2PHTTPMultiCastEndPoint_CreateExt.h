// QORP2PHTTPMultiCastEndPoint_CreateExt.h - the creation extension of the
// group endpoint.
//
// Its description (kind 3, extending "QORP2PHTTPMultiCastEndPoint") is what
// the dictionary entry made at load is keyed on. The extension itself plays
// no part in what it makes: every CreateInstance gives a new, separate
// endpoint that the caller owns, and the extension keeps no reference to it.
// The runtime makes one extension per tie class and shares it.
#pragma once

#include "registration/QORP2PHTTPCreateExtension.h"
#include "registration/QORP2PHTTPLateType.h"

class QORP2PHTTPMultiCastEndPoint_CreateExt : public QORP2PHTTPCreateExtension {
  public:
    QORP2PHTTPMultiCastEndPoint_CreateExt();
    ~QORP2PHTTPMultiCastEndPoint_CreateExt() override;

    QOR_P2PHTTP_DECLARE_LATE_TYPE()

    // A new group endpoint, not opened and with its one reference, in
    // *newObject: S_OK. When it cannot be allocated, null and E_UNEXPECTED.
    HRESULT CreateInstance(QORBaseUnknown** newObject) override;

    // The extension creation function that the tie hands to Tie_Construct:
    // a new extension object, or null when it cannot be allocated.
    static QORBaseUnknown* CreateExtensionObject();
};
