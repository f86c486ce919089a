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
//
// This header and those it includes are the installed public API; they use
// only the qor:: names of QORCompat.h, so they go next to any other SDK.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "platform/p2p/QORP2PReachability.h"
#include "platform/p2p/QORP2PReceivedMessage.h"
#include "platform/runtime/QORCompat.h"

class QORP2PEndPoint;

class QOR_PLATFORM_API QORP2PHost {
  public:
    QORP2PHost();
    // Closes the host if it is open.
    ~QORP2PHost();

    // Why the last Open failed.
    enum class OpenFailure {
        None,         // the last Open succeeded, or there was none
        Settings,     // bad peer name or dispatcher URL, or the host is open already
        Transport,    // the transport module cannot be loaded or makes no endpoint
        OutOfMemory,  // memory ran out (the reason says "out of memory")
        Unreachable,  // the dispatcher did not answer the probe
    };

    // False, with *error saying why (bad URL, module not found, dispatcher
    // unreachable and the reason, out of memory, ...), when the peer cannot
    // be set up; nothing stays open and LastOpenFailure says which. Never
    // throws: a std::bad_alloc on the way is an OutOfMemory failure.
    bool Open(const char* peerName, const char* dispatcherUrl, QORP2PMessageHandler handler,
              std::string* error);
    OpenFailure LastOpenFailure() const { return openFailure_; }

    // 0 when every chunk was accepted by the dispatcher, else a failure code
    // and, in *why when given, the reason: the dispatcher's status and text
    // ("HTTP 503: mailbox full"), the HTTP client's ("cannot connect: ...",
    // "TLS failed: ..."), or the local limit the message is over (nothing
    // was sent then). A message longer than the largest signed 32-bit length
    // is refused. Memory that runs out is E_OUTOFMEMORY, never an exception.
    qor::HRESULT SendToGroup(const char* subject, const char* type, const char* data,
                             std::size_t length, std::string* why = nullptr);
    qor::HRESULT SendToPeer(const char* peerName, const char* subject, const char* type,
                            const char* data, std::size_t length, std::string* why = nullptr);

    // Receives the bytes sent so far and the whole length after each chunk
    // the dispatcher took, on the sending thread, for every later send.
    // Empty: none.
    using ProgressHandler = std::function<void(std::size_t sentBytes, std::size_t totalBytes)>;
    void SetProgressHandler(ProgressHandler handler) { progress_ = std::move(handler); }

    // Hears once when polling the dispatcher starts failing (Unreachable,
    // with the reason), once when the dispatcher refuses this peer's
    // credentials (Refused: 401, 403, 409, with its reason), and once when
    // a poll or a send works again (Reachable); on the polling thread, or
    // on the sending thread for a send (QORP2PReachability). Set it before
    // Open; Close removes it.
    using Reachability = QORP2PReachability::State;
    using ReachabilityHandler = std::function<void(Reachability state, const std::string& reason)>;
    void SetReachabilityHandler(ReachabilityHandler handler);

    // Safe to call in any state; a host that never opened does nothing.
    // Never throws.
    void Close();
    bool IsOpen() const { return groupEndPoint_ != nullptr; }

    QORP2PHost(const QORP2PHost&) = delete;
    QORP2PHost& operator=(const QORP2PHost&) = delete;

  private:
    // False, with *why, for a send that cannot start.
    static bool CheckSend(const QORP2PEndPoint* endPoint, const char* data, std::size_t length,
                          std::string* why);
    // *why from what the layers below recorded for the failed send; answers
    // the result to give the caller (E_OUTOFMEMORY when memory ran out).
    static qor::HRESULT SetReason(std::string* why, qor::HRESULT result);
    // Open's steps; may throw std::bad_alloc, which Open turns into a failure.
    bool OpenSteps(const char* peerName, const char* dispatcherUrl, QORP2PMessageHandler handler,
                   std::string* error);

    QORP2PEndPoint* groupEndPoint_ = nullptr;
    QORP2PEndPoint* peerEndPoint_ = nullptr;
    bool configured_ = false;  // this host configured the local peer
    ProgressHandler progress_;
    OpenFailure openFailure_ = OpenFailure::None;
};
