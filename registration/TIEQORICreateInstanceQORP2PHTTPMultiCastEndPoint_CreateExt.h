// TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt.h - the tie that
// presents the group endpoint's creation extension under QORICreateInstance.
//
// The platform makes these ties through the exported creation function
// below, which the dictionary entry made at load registers for the late
// type "QORP2PHTTPMultiCastEndPoint".
#pragma once

#include "registration/QORP2PHTTPCreateTie.h"
#include "registration/QORP2PHTTPMultiCastEndPoint_CreateExt.h"

class TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt final
    : public QORP2PHTTPCreateTie<TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt,
                                 QORP2PHTTPMultiCastEndPoint_CreateExt> {
  public:
    using QORP2PHTTPCreateTie::QORP2PHTTPCreateTie;

    // The tie class's description, built on the first call. Exported.
    QOR_EXPORT static QORMetaClass* MetaObject();
};

// A new group tie (count 1), or null when it cannot be allocated. The two
// creation arguments go to Tie_Construct unchanged. Exported.
extern "C" QOR_EXPORT QORICreateInstance*
CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt(QORBaseUnknown* first,
                                                                 QORBaseUnknown* second);
