// QORP2PHTTPCreateExtension.h - what the two creation extensions have in
// common: the one operation a tie calls on them.
//
// A tie reaches its extension through the QORBaseUnknown* that the runtime
// hands it. Deriving both extensions from this class puts CreateInstance in
// the slot right after QORBaseUnknown's (where QORICreateInstance has its
// own) and lets the tie make that call as ordinary, checked C++ rather than
// through a pointer to an unrelated type.
#pragma once

#include "platform/runtime/QORBaseUnknown.h"

class QORP2PHTTPCreateExtension : public QORBaseUnknown {
  public:
    // Makes a new endpoint and writes it, or null, to *newObject. S_OK when
    // an endpoint was made; the caller owns it.
    virtual HRESULT CreateInstance(QORBaseUnknown** newObject) = 0;

  protected:
    QORP2PHTTPCreateExtension() = default;
    ~QORP2PHTTPCreateExtension() override = default;
};
