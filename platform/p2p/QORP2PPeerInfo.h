// QORP2PPeerInfo.h - a destination peer, as SendToPeer takes it.
#pragma once

#include "platform/runtime/QORUnicodeString.h"

class QOR_PLATFORM_API QORP2PPeerInfo {
  public:
    QORP2PPeerInfo() = default;
    explicit QORP2PPeerInfo(const char* peerName) : name_(peerName) {}

    QORUnicodeString& GetPeerName() { return name_; }
    const QORUnicodeString& GetPeerName() const { return name_; }

  private:
    QORUnicodeString name_;
};
