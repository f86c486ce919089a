// QORIP2PPeer.h - the core's local peer, as a transport sees it.
//
// The peer is lent: nobody but the core releases it. Its operations may be
// called from the thread that uses an endpoint and from the main thread.
#pragma once

#include "platform/runtime/QORBaseUnknown.h"
#include "platform/runtime/QORUnicodeString.h"

class QOR_PLATFORM_API QORIP2PPeer {
  public:
    // The peer's name; lent, never null for a configured peer.
    virtual QORUnicodeString* GetPeerName() = 0;
    // Writes the dispatcher's host and path into the two 256-byte buffers
    // *host and *path (bounded copies, always NUL-terminated) and its port
    // into *port.
    virtual HRESULT GetDispatcherSettings(char** host, char** path, int* port) = 0;
    // Sets *secure non-zero when the dispatcher is reached over HTTPS.
    virtual HRESULT GetSecureFlag(long long* secure) = 0;
    // The publisher of received-data notifications; lent.
    virtual QORBaseUnknown* GetPublisher() = 0;

  protected:
    ~QORIP2PPeer() = default;
};
