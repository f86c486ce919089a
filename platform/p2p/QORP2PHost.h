// QORP2PHost.h - the host-facing peer API: a program becomes a peer of the
// group in a few lines.
//
//     QORP2PHost host;
//     std::string error;
//     if (!host.Open("alice", "http://127.0.0.1:8080/p2p", OnMessage, &error)) ...
//     host.SendToGroup("greeting", "text", "hello", 5);
//     QORMainLoop::Run();          // OnMessage runs here, on the main thread
//     host.Close();
//
// Open configures the local peer, creates the group and the peer endpoint by
// their late-type names through the platform (which loads the transport
// module on demand) and opens both. Close stops polling (the HTTP client's
// process-wide cancel ends the requests in flight), hands the messages the
// polling thread had queued to the handler, then destroys the endpoints and
// forgets the local peer; it returns within milliseconds even while a poll
// is held at the dispatcher. One host per process: the local peer is
// process-wide.
//
// Every operation runs on the main thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/p2p/QORP2PPeer.h"

class QORP2PEndPoint;

class QOR_PLATFORM_API QORP2PHost {
  public:
    QORP2PHost();
    // Closes the host if it is open.
    ~QORP2PHost();

    // False, with *error saying why (bad URL, module not found, dispatcher
    // unreachable, ...), when the peer cannot be set up; nothing stays open.
    bool Open(const char* peerName, const char* dispatcherUrl, QORP2PMessageHandler handler,
              std::string* error);

    // 0 when every chunk was accepted by the dispatcher, else a failure code.
    // A message longer than the largest signed 32-bit length is refused.
    HRESULT SendToGroup(const char* subject, const char* type, const char* data,
                        std::size_t length);
    HRESULT SendToPeer(const char* peerName, const char* subject, const char* type,
                       const char* data, std::size_t length);

    // Safe to call in any state; a host that never opened does nothing.
    void Close();
    bool IsOpen() const { return groupEndPoint_ != nullptr; }

    QORP2PHost(const QORP2PHost&) = delete;
    QORP2PHost& operator=(const QORP2PHost&) = delete;

  private:
    QORP2PEndPoint* groupEndPoint_ = nullptr;
    QORP2PEndPoint* peerEndPoint_ = nullptr;
    bool configured_ = false;  // this host configured the local peer
};
