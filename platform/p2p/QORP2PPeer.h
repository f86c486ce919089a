// QORP2PPeer.h - the core's local peer: its name, its dispatcher, its
// publisher, and the handler through which the host receives messages.
//
// A host configures the local peer once, before it creates endpoints:
//
//     std::string error;
//     if (!QORP2PPeer::Configure("alice", "http://127.0.0.1:8080/p2p", &error)) ...
//
// or sets QOR_P2P_PEER_NAME and QOR_P2P_DISPATCHER_URL and calls
// QORP2PPeer::ConfigureFromEnvironment(). The dispatcher URL gives scheme
// (http or https), host, port (default 80 or 443) and path; a URL that cannot
// be parsed is refused with a reason, never replaced by a default.
//
// Configure, Reset and SetMessageHandler run on the main thread, before the
// endpoints exist or after they are gone. Configuring a peer that exists
// changes its settings in place: the peer and its publisher stay the same
// objects. The getters may be called from any thread.
//
// Whole messages reach the handler on the main thread, from the core's
// Dispatch. What the core's receive side did is counted in
// QORP2PCoreCounters; its limits are QORP2PCoreSettings.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/p2p/QORIP2PPeer.h"
#include "platform/p2p/QORP2PReceivedMessage.h"

class QOR_PLATFORM_API QORP2PPeer final : public QORIP2PPeer {
  public:
    // The configured local peer, or null.
    static QORP2PPeer* GetLocalPeer();

    // Makes (or remakes) the local peer. False, with *error saying why, for
    // an empty name or a dispatcher URL that cannot be parsed; the earlier
    // configuration then stays.
    static bool Configure(const char* peerName, const char* dispatcherUrl, std::string* error);
    // The same from QOR_P2P_PEER_NAME and QOR_P2P_DISPATCHER_URL.
    static bool ConfigureFromEnvironment(std::string* error);
    // Forgets the local peer (and its publisher, handler and reassembly),
    // and zeroes QORP2PCoreCounters.
    static void Reset();

    // The handler that receives whole messages; an empty one drops them.
    static void SetMessageHandler(QORP2PMessageHandler handler);

    // QORIP2PPeer
    QORUnicodeString* GetPeerName() override;
    HRESULT GetDispatcherSettings(char** host, char** path, int* port) override;
    HRESULT GetSecureFlag(long long* secure) override;
    QORBaseUnknown* GetPublisher() override;

    // The same publisher as GetPublisher.
    QORBaseUnknown* GetP2PPublisher();

    ~QORP2PPeer();

    QORP2PPeer(const QORP2PPeer&) = delete;
    QORP2PPeer& operator=(const QORP2PPeer&) = delete;

  private:
    QORP2PPeer();
    struct State;
    State* state_;

    // For the core's endpoint: the local peer's name as UTF-8 (empty without
    // a local peer), and the hand-over of a whole message to the handler.
    static std::string LocalNameUtf8();
    static void Deliver(const QORP2PReceivedMessage& message);
    friend class QORP2PEndPoint;
};
