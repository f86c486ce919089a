#include "endpoints/QORP2PHTTPEndPoint.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "platform/http/QORHttpClient.h"
#include "platform/p2p/QORIP2PPeerFactory.h"
#include "platform/p2p/QORP2PFailure.h"
#include "platform/runtime/QORUnicodeString.h"
#include "platform/threads/QORCallbacks.h"
#include "receive/QORP2PHTTPPoller.h"
#include "receive/QORP2PHTTPThrMessage.h"
#include "receive/QORP2PReceiveDataNotif.h"

QOR_P2PHTTP_IMPLEMENT_LATE_TYPE(QORP2PHTTPEndPoint, "QORP2PHTTPEndPoint", 1,
                                QORBaseUnknown::MetaObject(), "QORnull")

QORHttpClient* QORP2PHTTPEndPoint::SharedHttpClient = nullptr;
int QORP2PHTTPEndPoint::PollingStarted = 0;
const QORP2PHTTPEndPoint* QORP2PHTTPEndPoint::PollingEndPoint = nullptr;
int QORP2PHTTPEndPoint::LiveEndPoints = 0;

namespace {

// The field that carries each send's id, so that the dispatcher stores a
// retried send once (docs/dispatcher.md, retried sends).
constexpr char kSendIdField[] = "QOR-Send-Id";
// Size of each of the two dispatcher text buffers the local peer writes.
constexpr int kDispatcherTextSize = 256;
// Default dispatcher port, kept unless the local peer writes another.
constexpr int kDefaultDispatcherPort = 80;

const char kProbePath[] = "/msgdispatcher";

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A result of the client that means the dispatcher took the request.
bool IsAccepted(int result) { return result == 0 || result == 200; }

// Why a Post that was not accepted failed, for the host: the client's text,
// or the status of a 200 that the client did not map to 0. Memory that ran
// out has no text of the client's; it is said as such, so that the host does
// not blame the dispatcher. `request` names what was posted.
void SetPostFailure(const QORHttpClient& client, int result, const char* request) {
    if (result == QORHttpError_OutOfMemory) {
        QORP2PFailure::SetOutOfMemory(request);
        return;
    }
    const std::string why = client.GetFailureText();
    QORP2PFailure::Set(why.empty() ? "HTTP " + std::to_string(result) : why);
}

}  // namespace

QORP2PHTTPEndPoint::QORP2PHTTPEndPoint()
    : DispatcherHost(nullptr),
      DispatcherPath(nullptr),
      DispatcherPort(kDefaultDispatcherPort),
      BaseURL(),
      ReceiveCookie(0),
      Poller(nullptr) {
    // Zeroed, so that the texts are defined even if the local peer writes
    // nothing into them. Everything that may throw comes before anything is
    // handed to the members: when an allocation throws, what was made
    // before goes back (a destructor never runs for a constructor that
    // threw) and the exception passes on.
    std::unique_ptr<char[]> host(new char[kDispatcherTextSize]());
    std::unique_ptr<char[]> path(new char[kDispatcherTextSize]());
    std::unique_ptr<QORP2PHTTPPoller> poller(new QORP2PHTTPPoller());
    int port = kDefaultDispatcherPort;
    QORString base;
    // No local peer: no dispatcher known, the base URL stays empty for good.
    if (QORIP2PPeer* peer = QORIP2PPeerFactory::GetLocalPeer()) {
        char* hostText = host.get();
        char* pathText = path.get();
        peer->GetDispatcherSettings(&hostText, &pathText, &port);
        long long secure = 0;
        peer->GetSecureFlag(&secure);
        base = secure ? "https://" : "http://";
        base += hostText;
        base += ":";
        base += port;
        base += "/";
        base += pathText;
    }
    if (!SharedHttpClient) SharedHttpClient = new QORHttpClient(nullptr, 1, 1);
    DispatcherHost = host.release();
    DispatcherPath = path.release();
    DispatcherPort = port;
    Poller = poller.release();
    BaseURL = std::move(base);
    ++LiveEndPoints;
}

QORP2PHTTPEndPoint::~QORP2PHTTPEndPoint() {
    // Returns once the polling thread has ended, after the poll in flight.
    if (Poller) {
        delete Poller;
        Poller = nullptr;
    }
    // The client is shared: it goes with the last endpoint, never while
    // another endpoint may still send through it.
    if (--LiveEndPoints == 0 && SharedHttpClient) {
        delete SharedHttpClient;
        SharedHttpClient = nullptr;
    }
    if (ReceiveCookie != 0) {
        if (QORIP2PPeer* peer = QORIP2PPeerFactory::GetLocalPeer())
            RemoveCallback(this, peer->GetPublisher(), ReceiveCookie);
        ReceiveCookie = 0;
    }
    delete[] DispatcherHost;
    DispatcherHost = nullptr;
    delete[] DispatcherPath;
    DispatcherPath = nullptr;
    // Only the endpoint whose poller ran may say that none runs any more.
    if (PollingEndPoint == this) {
        PollingEndPoint = nullptr;
        PollingStarted = 0;
    }
}

void QORP2PHTTPEndPoint::SetSharedHttpClientForTests(QORHttpClient* client) {
    delete SharedHttpClient;
    SharedHttpClient = client;
}

QORString QORP2PHTTPEndPoint::EncodePathSegment(const char* text) {
    static const char kHex[] = "0123456789ABCDEF";
    // "." and ".." are made of unreserved characters, yet as a whole segment
    // they are dot-segments that the client folds away (".../peer/.." would
    // ask for ".../msgreceiver"): these two are encoded in full.
    if (text && (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0))
        return QORString(text[1] ? "%2E%2E" : "%2E");
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p;
         ++p) {
        if (IsUnreserved(*p)) {
            out += static_cast<char>(*p);
        } else {
            out += '%';
            out += kHex[*p >> 4];
            out += kHex[*p & 0x0F];
        }
    }
    return QORString(out.c_str());
}

HRESULT QORP2PHTTPEndPoint::ConnectToDispatcher() {
    QORIP2PPeer* peer = QORIP2PPeerFactory::GetLocalPeer();
    if (!peer) return E_FAIL;
    // The settings are read anew, but the base URL stays the one composed at
    // construction.
    peer->GetDispatcherSettings(&DispatcherHost, &DispatcherPath, &DispatcherPort);
    long long secure = 0;
    peer->GetSecureFlag(&secure);

    // One poller per process; this endpoint's own included, so a second
    // connection neither subscribes nor starts again.
    if (PollingStarted != 0 || PollingEndPoint == this) return S_OK;

    // The client is missing only if something dropped it while endpoints
    // live; make it as the constructor does rather than fail the probe.
    if (!SharedHttpClient) SharedHttpClient = new QORHttpClient(nullptr, 1, 1);

    QORString probeUrl(BaseURL);
    probeUrl += kProbePath;
    int status = 0;
    char* answer = nullptr;
    int answerLength = 0;
    const int result = SharedHttpClient->Post(probeUrl.CastToCharPtr(), 1, nullptr, 0,
                                              QORHttpFormat_Raw, &status, &answer, &answerLength);
    if (!IsAccepted(result)) {
        std::cerr << "## Connection to server failed" << std::endl;
        SetPostFailure(*SharedHttpClient, result, "for the probe request");
        return E_FAIL;
    }

    QORUnicodeString* name = peer->GetPeerName();
    if (!name || name->GetLengthInChar() <= 0) return E_FAIL;

    std::printf("Initializing pooling for peer <%s>\n", name->ConvertToChar());
    // A peer program piped to a file would otherwise show this line late.
    std::fflush(stdout);

    // The name is outside input: encoded, it stays one path segment.
    QORString pollUrl(probeUrl);
    pollUrl += "/";
    pollUrl += EncodePathSegment(name->ConvertToChar());

    const int cookie =
        AddCallback(this, peer->GetPublisher(), QORP2PReceiveDataNotif::ClassName(),
                    static_cast<QORCallbackMethod>(&QORP2PHTTPEndPoint::OnReceiveData), nullptr);
    // Without a subscription the polled payloads would reach nobody; polling
    // anyway would only take them off the dispatcher and lose them.
    if (cookie == 0) return E_FAIL;
    ReceiveCookie = cookie;

    // A poller that did not start must not mark polling as running: the next
    // Open would then never try again and nothing would ever be received.
    // Start has said why (out of memory, for one).
    if (Poller->Start(pollUrl) != S_OK) {
        RemoveCallback(this, peer->GetPublisher(), ReceiveCookie);
        ReceiveCookie = 0;
        return E_FAIL;
    }
    PollingEndPoint = this;
    PollingStarted = 1;
    return S_OK;
}

void QORP2PHTTPEndPoint::OnReceiveData(const char* /*notificationClass*/, void* /*data*/,
                                       QORNotification* notification, void* /*publisher*/,
                                       int /*reserved*/) {
    if (!notification) return;
    auto* notif = static_cast<QORP2PReceiveDataNotif*>(notification);
    // Null once an earlier subscriber has taken the payload.
    auto* message = static_cast<QORP2PHTTPThrMessage*>(notif->GetReceivedMessage());
    if (!message) return;

    char* payload = nullptr;
    int length = 0;
    message->GetData(&payload, &length);
    // The payload has no terminator: the core reads it by its length.
    Dispatch(payload, length);
    // The message frees whatever block the pointer holds now.
    message->SetData(payload);
    notif->ClearReceivedMessage();
}

HRESULT QORP2PHTTPEndPoint::StoreAddress(const char* text, int port) {
    // Copied before the old copy goes: `text` may be that very copy.
    char* copy = _strdup(text);
    if (!copy) {
        QORP2PFailure::SetOutOfMemory("for the copy of the address");
        return E_FAIL;
    }
    std::free(AddressText);
    AddressText = copy;
    Port = port;
    return S_OK;
}

HRESULT QORP2PHTTPEndPoint::PostChunk(const QORString& url, const char* data, int length) {
    if (!SharedHttpClient) {  // a send that cannot post is no success
        QORP2PFailure::Set("the transport has no HTTP client");
        return E_FAIL;
    }
    int status = 0;
    char* answer = nullptr;
    int answerLength = 0;
    // Each chunk is one send: retried with its id when its fate is unknown,
    // and stored once by the dispatcher however often it arrives.
    const int result = SharedHttpClient->PostRetried(url.CastToCharPtr(), kSendIdField, data,
                                                     static_cast<unsigned long long>(length),
                                                     &status, &answer, &answerLength);
    if (IsAccepted(result)) return S_OK;
    std::cerr << "Post request failed" << std::endl;
    SetPostFailure(*SharedHttpClient, result, "for the request that posts a chunk");
    return E_FAIL;
}
