// QORIP2PPeerFactory.h - where a transport finds the local peer.
#pragma once

#include "platform/p2p/QORIP2PPeer.h"

class QOR_PLATFORM_API QORIP2PPeerFactory {
  public:
    // The local peer, or null when no local peer is configured. Not counted.
    static QORIP2PPeer* GetLocalPeer();
};
