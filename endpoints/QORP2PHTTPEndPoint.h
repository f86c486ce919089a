// QORP2PHTTPEndPoint.h - what the group and the peer HTTP endpoint share.
//
// The base reads the dispatcher's host, path, port and scheme from the core's
// local peer and composes the base URL every request starts with; it holds
// the process-wide HTTP client through which the probe and every send go; it
// connects to the dispatcher (probe, subscription, start of polling, once per
// process); and it hands each received payload to the core's Dispatch.
//
// Threads: construction, Open, the sends, InitHeader and destruction run on
// the thread from which the core uses the endpoints (one thread for all of
// them); OnReceiveData runs on the main thread. The process-wide state below
// is plain: it is only ever touched from the endpoints' thread.
//
// Process-wide state, shared by every endpoint of both classes:
//   SharedHttpClient  created by the first endpoint, destroyed with the last
//                     one, so a survivor's sends always have a client.
//   PollingStarted    1 while the poller of one endpoint runs; only that
//                     endpoint's destructor clears it, so a process never
//                     has two pollers racing for one peer's messages.
#pragma once

#include "platform/p2p/QORP2PEndPoint.h"
#include "platform/runtime/QORString.h"
#include "registration/QORP2PHTTPLateType.h"

class QORHttpClient;
class QORNotification;
class QORP2PHTTPPoller;

class QORP2PHTTPEndPoint : public QORP2PEndPoint {
  public:
    // Reads the dispatcher settings from the local peer (base URL empty when
    // there is none), creates this endpoint's idle poller and, when the
    // process has none, the shared client.
    QORP2PHTTPEndPoint();
    // Stops this endpoint's polling (waits for the poll in flight), ends its
    // subscription, and destroys the shared client when it is the last
    // endpoint alive.
    ~QORP2PHTTPEndPoint() override;

    QOR_P2PHTTP_DECLARE_LATE_TYPE()

    // The eight endpoint operations stay pure here (QORP2PEndPoint).

    // Last step of Open. Probes the dispatcher, subscribes OnReceiveData to
    // received-data notifications and starts polling for the local peer,
    // unless a poller already runs in the process (then 0 at once, no
    // request). 0, else E_FAIL with the reason in QORP2PFailure (when the
    // probe failed, "## Connection to server failed" on standard error
    // first; memory that ran out, for the probe or the poller, is said as
    // such there).
    HRESULT ConnectToDispatcher();

    // Member callback for QORP2PReceiveDataNotif, on the main thread: hands
    // the payload the notification carries to Dispatch and clears the
    // notification's message, so that a further subscriber does nothing.
    void OnReceiveData(const char* notificationClass, void* data, QORNotification* notification,
                       void* publisher, int reserved);

    // For tests and diagnostics.
    const QORString& GetBaseURL() const { return BaseURL; }
    int GetReceiveCookie() const { return ReceiveCookie; }
    int GetDispatcherPort() const { return DispatcherPort; }
    QORP2PHTTPPoller* GetPoller() const { return Poller; }
    // True when this endpoint's poller is the one running in the process.
    bool IsPolling() const { return PollingEndPoint == this; }
    static QORHttpClient* GetSharedHttpClient() { return SharedHttpClient; }
    static int GetPollingStarted() { return PollingStarted; }
    static int GetLiveEndPointCount() { return LiveEndPoints; }
    // Destroys the shared client and puts `client` (owned from now on; null
    // allowed) in its place, so that tests can walk the paths that find it
    // missing or answering what a real client never does. Never called by
    // the library.
    static void SetSharedHttpClientForTests(QORHttpClient* client);

    // `text` (UTF-8) percent-encoded as one URL path segment: unreserved
    // characters (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes %XX
    // (upper-case hex); "." and ".." alone become "%2E" and "%2E%2E".
    static QORString EncodePathSegment(const char* text);

  protected:
    // Open's part that both endpoints share: stores a private copy of `text`
    // as the address text (freeing the copy it replaces) and `port` as the
    // port. E_FAIL, with nothing changed and "out of memory" as the reason in
    // QORP2PFailure, when the copy cannot be made.
    HRESULT StoreAddress(const char* text, int port);

    // The tail of both Transmits: posts `length` bytes (not negative) of
    // `data` to `url` through the shared client. 0 when the dispatcher took
    // them, else "Post request failed" on standard error and E_FAIL, with
    // the reason in QORP2PFailure (out of memory said as such).
    HRESULT PostChunk(const QORString& url, const char* data, int length);

    char* DispatcherHost;      // 256-byte buffer, owned; written by the local peer
    char* DispatcherPath;      // 256-byte buffer, owned; written by the local peer
    int DispatcherPort;        // 80 unless the local peer says otherwise
    QORString BaseURL;         // composed once, at construction
    int ReceiveCookie;         // AddCallback's cookie; 0 when not subscribed
    QORP2PHTTPPoller* Poller;  // this endpoint's receive side, owned

  private:
    // The client of the probe and of every send; owned by the live endpoints
    // together, destroyed by the last one.
    static QORHttpClient* SharedHttpClient;
    // 1 while a poller runs in the process.
    static int PollingStarted;
    // The endpoint whose poller runs, or null; its destructor alone clears
    // PollingStarted.
    static const QORP2PHTTPEndPoint* PollingEndPoint;
    // Endpoints constructed and not yet destroyed.
    static int LiveEndPoints;
};
