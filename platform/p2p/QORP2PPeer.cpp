/*
 * Keeps the one local peer of the process behind a global pointer and passes whole messages to the
 * host's handler. Configure checks its input, builds the peer and its publisher on the first call
 * and later overwrites only the settings, which GetDispatcherSettings and GetSecureFlag copy out.
 * Deliver runs whatever handler SetMessageHandler stored last, on the thread that calls it. One
 * mutex guards the peer and its settings, another the handler, and no function here holds both at
 * once.
 */
#include "platform/p2p/QORP2PPeer.h"

#include <mutex>
#include <new>

#include "platform/p2p/QORP2PCoreCounters.h"
#include "platform/p2p/QORP2PDispatcherUrl.h"
#include "platform/p2p/QORP2PReassembly.h"
#include "platform/p2p/QORP2PWire.h"
#include "platform/runtime/QORGetEnv.h"
#include "platform/threads/QORCallbacks.h"

namespace {

const char kPeerNameVariable[] = "QOR_P2P_PEER_NAME";
const char kDispatcherUrlVariable[] = "QOR_P2P_DISPATCHER_URL";
// Both buffers of the endpoints hold 256 bytes, the NUL included.
const std::size_t kSettingsBufferBytes = 256;

// Guards the local peer pointer and the peer's settings. Not held while the
// handler runs.
std::mutex& PeerMutex() {
    static std::mutex mutex;
    return mutex;
}
QORP2PPeer* g_localPeer = nullptr;

std::mutex& HandlerMutex() {
    static std::mutex mutex;
    return mutex;
}
QORP2PMessageHandler& Handler() {
    static QORP2PMessageHandler handler;
    return handler;
}

// The buffer must have room for the text and its NUL, up to 256 bytes; a 300-byte text is cut to
// its first 255 bytes, with the NUL at index 255.
void CopyBounded(char* buffer, const std::string& text) {
    const std::size_t n = std::min(text.size(), kSettingsBufferBytes - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

struct QORP2PPeer::State {
    QORUnicodeString name;
    std::string nameUtf8;
    QORP2PDispatcherUrl dispatcher;
    QORBaseUnknown* publisher = nullptr;  // owned: one reference
};

QORP2PPeer::QORP2PPeer() : state_(new State()) {}

QORP2PPeer::~QORP2PPeer() {
    if (state_->publisher) {
        // Subscribers that could not unsubscribe (an endpoint destroyed while
        // no peer was configured keeps its subscription) must not be called
        // through a new publisher that happens to get this one's address.
        QORRemoveAllCallbacks(state_->publisher);
        state_->publisher->Release();
    }
    delete state_;
}

QORP2PPeer* QORP2PPeer::GetLocalPeer() {
    std::lock_guard<std::mutex> lock(PeerMutex());
    return g_localPeer;
}

bool QORP2PPeer::Configure(const char* peerName, const char* dispatcherUrl, std::string* error) {
    if (peerName == nullptr || *peerName == '\0') {
        if (error) *error = "peer name: none given";
        return false;
    }
    // The limit counts UTF-8 bytes, not characters, so a name with non-ASCII letters reaches it
    // sooner.
    if (std::strlen(peerName) > QORP2PWire::kMaxTextBytes) {
        if (error)
            *error =
                "peer name: longer than " + std::to_string(QORP2PWire::kMaxTextBytes) + " bytes";
        return false;
    }
    // Parsed into a local before the lock is taken, so a refused URL has changed nothing in the
    // current peer.
    QORP2PDispatcherUrl dispatcher;
    if (!QORP2PDispatcherUrl::Parse(dispatcherUrl, &dispatcher, error)) return false;

    std::lock_guard<std::mutex> lock(PeerMutex());
    if (g_localPeer == nullptr) {
        QORP2PPeer* peer = new (std::nothrow) QORP2PPeer();
        // The publisher is only a key for subscriptions, but a counted one,
        // so that it can be handed out as the platform's objects are.
        QORBaseUnknown* publisher = peer ? new QORBaseUnknown() : nullptr;
        if (publisher == nullptr) {
            delete peer;
            if (error) *error = "local peer: out of memory";
            return false;
        }
        peer->state_->publisher = publisher;
        // Made reachable only with its publisher in place, so no caller of GetLocalPeer meets a
        // peer without one.
        g_localPeer = peer;
    }
    // A new and an existing peer both pass here; renaming an existing one keeps the publisher, and
    // with it the subscriptions keyed on it.
    State& state = *g_localPeer->state_;
    state.name = peerName;
    state.nameUtf8 = peerName;
    state.dispatcher = dispatcher;
    return true;
}

bool QORP2PPeer::ConfigureFromEnvironment(std::string* error) {
    const char* name = QORGetEnv(kPeerNameVariable);
    const char* url = QORGetEnv(kDispatcherUrlVariable);
    // A variable that is set but empty passes this test and is left to Configure to judge. With
    // both unset, the error names only the peer name variable.
    if (name == nullptr || url == nullptr) {
        if (error)
            *error = std::string(name == nullptr ? kPeerNameVariable : kDispatcherUrlVariable) +
                     " is not set";
        return false;
    }
    return Configure(name, url, error);
}

void QORP2PPeer::Reset() {
    QORP2PPeer* peer = nullptr;
    {
        // Unhooked under the lock but deleted after it, so the callback removal and the
        // publisher's Release run without PeerMutex held. Pointers obtained earlier from
        // GetLocalPeer dangle from then on.
        std::lock_guard<std::mutex> lock(PeerMutex());
        peer = g_localPeer;
        g_localPeer = nullptr;
    }
    delete peer;
    {
        std::lock_guard<std::mutex> lock(HandlerMutex());
        Handler() = nullptr;
    }
    QORP2PReassembly::Instance().Clear();
    QORP2PCoreCounters::Reset();
}

void QORP2PPeer::SetMessageHandler(QORP2PMessageHandler handler) {
    std::lock_guard<std::mutex> lock(HandlerMutex());
    Handler() = std::move(handler);
}

QORUnicodeString* QORP2PPeer::GetPeerName() { return &state_->name; }

HRESULT QORP2PPeer::GetDispatcherSettings(char** host, char** path, int* port) {
    std::lock_guard<std::mutex> lock(PeerMutex());
    // Each output is optional; `*host` and `*path` are the caller's own buffers, filled in place
    // and not allocated here.
    if (host != nullptr && *host != nullptr) CopyBounded(*host, state_->dispatcher.host);
    if (path != nullptr && *path != nullptr) CopyBounded(*path, state_->dispatcher.path);
    if (port != nullptr) *port = state_->dispatcher.port;
    return S_OK;
}

HRESULT QORP2PPeer::GetSecureFlag(long long* secure) {
    if (secure == nullptr) return E_FAIL;
    std::lock_guard<std::mutex> lock(PeerMutex());
    *secure = state_->dispatcher.secure ? 1 : 0;
    return S_OK;
}

// Needs no lock, since the pointer is set before the peer is reachable and stays until its
// destructor. No reference is added for the caller.
QORBaseUnknown* QORP2PPeer::GetPublisher() { return state_->publisher; }

QORBaseUnknown* QORP2PPeer::GetP2PPublisher() { return state_->publisher; }

std::string QORP2PPeer::LocalNameUtf8() {
    std::lock_guard<std::mutex> lock(PeerMutex());
    // Returned as a copy made under the lock, so a later Configure or Reset cannot affect it.
    return g_localPeer ? g_localPeer->state_->nameUtf8 : std::string();
}

void QORP2PPeer::Deliver(const QORP2PReceivedMessage& message) {
    QORP2PMessageHandler handler;
    {
        std::lock_guard<std::mutex> lock(HandlerMutex());
        // Copied, so that a handler which replaces itself through SetMessageHandler stays alive
        // until its call returns.
        handler = Handler();
    }
    // Called without a lock: the handler may send, or set another handler.
    if (handler) handler(message);
}
