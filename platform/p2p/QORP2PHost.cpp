// QORP2PHost.cpp - the host-facing peer API.
#include "platform/p2p/QORP2PHost.h"

#include <chrono>
#include <cstdint>
#include <new>
#include <thread>
#include <utility>

#include "platform/http/QORHttpClient.h"
#include "platform/p2p/QORP2PEndPoint.h"
#include "platform/p2p/QORP2PEndPointInfo.h"
#include "platform/p2p/QORP2PFailure.h"
#include "platform/p2p/QORP2PPeer.h"
#include "platform/p2p/QORP2PPeerInfo.h"
#include "platform/p2p/QORP2PReachability.h"
#include "platform/p2p/QORP2PReceiveDrain.h"
#include "platform/p2p/QORP2PSendProgress.h"
#include "platform/runtime/QORBaseUnknown.h"
#include "platform/runtime/QORFillDictionary.h"
#include "platform/runtime/QORUnicodeString.h"
#include "platform/threads/QORMainLoop.h"

namespace {

// Close waits at most this long for the poll cancelled in flight to return
// and for what the polling thread queued to be handed over.
constexpr int kCloseDrainMs = 500;
// ... and at most this long to acknowledge what was handed over.
constexpr int kCloseAckMs = 1000;

// The transport module and the late types it provides. The host reaches the
// endpoints only through the platform, which loads the module on demand.
constexpr const char* kTransportModule = "QORComHTTPEndPoint";
constexpr const char* kGroupLateType = "QORP2PHTTPMultiCastEndPoint";
constexpr const char* kPeerLateType = "QORP2PHTTPUniCastEndPoint";

constexpr const char* kOutOfMemory = "out of memory";

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// The reason of a failure that came from running out of memory; a reason
// that cannot be written for want of memory is left empty, not thrown.
void SetOutOfMemory(std::string* error, const char* what) noexcept {
    if (!error) return;
    try {
        *error = std::string(kOutOfMemory) + " " + what;
    } catch (const std::bad_alloc&) {
        error->clear();
    }
}

// A new endpoint of the late type, or null with *error saying why and
// *outOfMemory set when that was the cause.
QORP2PEndPoint* CreateEndPoint(const char* lateType, std::string* error, bool* outOfMemory) {
    QORBaseUnknown* object = nullptr;
    std::string why;
    HRESULT hr = QORCreateByLateType(lateType, &object, &why);
    if (FAILED(hr) || !object) {
        // E_UNEXPECTED with no object is the transport's answer when the
        // endpoint or its creation extension could not be allocated
        // (registration/QORP2PHTTPCreateTie.h).
        const bool saysSo = why.find(kOutOfMemory) != std::string::npos;
        *outOfMemory = hr == E_OUTOFMEMORY || hr == E_UNEXPECTED || saysSo;
        SetError(error, std::string("cannot create the ") + lateType + " endpoint: " +
                            (*outOfMemory && !saysSo ? std::string(kOutOfMemory)
                             : why.empty()           ? std::string("creation failed")
                                                     : why));
        return nullptr;
    }
    QORP2PEndPoint* endPoint = dynamic_cast<QORP2PEndPoint*>(object);
    if (!endPoint) {
        object->Release();
        SetError(error, std::string("the late type ") + lateType + " is not a transport endpoint");
        return nullptr;
    }
    return endPoint;
}

}  // namespace

QORP2PHost::QORP2PHost() = default;

QORP2PHost::~QORP2PHost() { Close(); }

bool QORP2PHost::Open(const char* peerName, const char* dispatcherUrl, QORP2PMessageHandler handler,
                      std::string* error) {
    if (IsOpen()) {
        openFailure_ = OpenFailure::Settings;
        SetError(error, "the host is open already");
        return false;
    }
    openFailure_ = OpenFailure::None;
    try {
        if (OpenSteps(peerName, dispatcherUrl, std::move(handler), error)) return true;
    } catch (const std::bad_alloc&) {
        openFailure_ = OpenFailure::OutOfMemory;
        SetOutOfMemory(error, "while opening the peer");
    }
    Close();
    return false;
}

bool QORP2PHost::OpenSteps(const char* peerName, const char* dispatcherUrl,
                           QORP2PMessageHandler handler, std::string* error) {
    if (!QORP2PPeer::Configure(peerName, dispatcherUrl, error)) {
        openFailure_ = error && error->find(kOutOfMemory) != std::string::npos
                           ? OpenFailure::OutOfMemory
                           : OpenFailure::Settings;
        return false;
    }
    configured_ = true;
    QORP2PPeer::SetMessageHandler(std::move(handler));

    QORDeclareLateTypeModule(kGroupLateType, kTransportModule);
    QORDeclareLateTypeModule(kPeerLateType, kTransportModule);

    bool outOfMemory = false;
    groupEndPoint_ = CreateEndPoint(kGroupLateType, error, &outOfMemory);
    if (groupEndPoint_) peerEndPoint_ = CreateEndPoint(kPeerLateType, error, &outOfMemory);
    if (!groupEndPoint_ || !peerEndPoint_) {
        openFailure_ = outOfMemory ? OpenFailure::OutOfMemory : OpenFailure::Transport;
        return false;
    }

    QORP2PFailure::Clear();
    // Both with their defaults: the group endpoint's own address and port,
    // the peer endpoint on this host's address. The group endpoint's Open
    // probes the dispatcher and starts polling for this peer; the peer
    // endpoint's finds polling running. Memory that ran out on the way is
    // said as such, not blamed on the dispatcher: the core answers
    // E_OUTOFMEMORY, the transport E_FAIL with that reason.
    HRESULT opened = groupEndPoint_->Open(nullptr, 0);
    std::string why = QORP2PFailure::Take();
    if (opened == E_OUTOFMEMORY || (FAILED(opened) && QORP2PFailure::IsOutOfMemory(why))) {
        openFailure_ = OpenFailure::OutOfMemory;
        SetOutOfMemory(error, "while opening the group endpoint");
        return false;
    }
    if (FAILED(opened)) {
        openFailure_ = OpenFailure::Unreachable;
        SetError(error, std::string("dispatcher at ") + dispatcherUrl +
                            " did not answer the probe" + (why.empty() ? "" : ": " + why));
        return false;
    }
    opened = peerEndPoint_->Open(nullptr, 0);
    why = QORP2PFailure::Take();
    if (opened == E_OUTOFMEMORY || (FAILED(opened) && QORP2PFailure::IsOutOfMemory(why))) {
        openFailure_ = OpenFailure::OutOfMemory;
        SetOutOfMemory(error, "while opening the peer endpoint");
        return false;
    }
    if (FAILED(opened)) {
        openFailure_ = OpenFailure::Transport;
        SetError(error, "cannot open the peer endpoint");
        return false;
    }
    return true;
}

HRESULT QORP2PHost::SendToGroup(const char* subject, const char* type, const char* data,
                                std::size_t length, std::string* why) {
    if (!CheckSend(groupEndPoint_, data, length, why)) return E_FAIL;
    try {
        QORUnicodeString subjectText(subject);
        QORP2PFailure::Clear();
        QORP2PSendProgress::Scope progress(&progress_);
        // The endpoint interface takes the bytes as char*; it only reads them.
        const HRESULT result = groupEndPoint_->SendToGroup(
            subjectText, type, const_cast<char*>(data), static_cast<int>(length));
        if (FAILED(result)) return SetReason(why, result);
        QORP2PReachability::Report(QORP2PReachability::State::Reachable, std::string());
        return result;
    } catch (const std::bad_alloc&) {
        SetOutOfMemory(why, "while sending");
        return E_OUTOFMEMORY;
    }
}

HRESULT QORP2PHost::SendToPeer(const char* peerName, const char* subject, const char* type,
                               const char* data, std::size_t length, std::string* why) {
    if (!CheckSend(peerEndPoint_, data, length, why)) return E_FAIL;
    try {
        QORUnicodeString subjectText(subject);
        QORP2PEndPointInfo destination;
        QORP2PPeerInfo peer(peerName);
        QORP2PFailure::Clear();
        QORP2PSendProgress::Scope progress(&progress_);
        const HRESULT result =
            peerEndPoint_->SendToPeer(subjectText, type, const_cast<char*>(data),
                                      static_cast<int>(length), &destination, &peer);
        if (FAILED(result)) return SetReason(why, result);
        QORP2PReachability::Report(QORP2PReachability::State::Reachable, std::string());
        return result;
    } catch (const std::bad_alloc&) {
        SetOutOfMemory(why, "while sending");
        return E_OUTOFMEMORY;
    }
}

bool QORP2PHost::CheckSend(const QORP2PEndPoint* endPoint, const char* data, std::size_t length,
                           std::string* why) {
    if (!endPoint) {
        SetError(why, "the host is not open");
        return false;
    }
    if (!data && length > 0) {
        SetError(why, "no data for a message of " + std::to_string(length) + " bytes");
        return false;
    }
    if (length > static_cast<std::size_t>(INT32_MAX)) {
        SetError(why, "the message is " + std::to_string(length) +
                          " bytes, above the largest length a message can carry (" +
                          std::to_string(INT32_MAX) + ")");
        return false;
    }
    return true;
}

HRESULT QORP2PHost::SetReason(std::string* why, HRESULT result) {
    std::string reason = QORP2PFailure::Take();
    // The core answers E_OUTOFMEMORY, the transport E_FAIL with that reason;
    // the host's callers hear E_OUTOFMEMORY for both.
    if (result == E_OUTOFMEMORY || QORP2PFailure::IsOutOfMemory(reason)) {
        SetOutOfMemory(why, "while sending");
        return E_OUTOFMEMORY;
    }
    SetError(why, reason.empty() ? "the send failed before any chunk was posted" : reason);
    return result;
}

void QORP2PHost::SetReachabilityHandler(ReachabilityHandler handler) {
    QORP2PReachability::SetHandler(std::move(handler));
}

void QORP2PHost::Close() {
    const bool hadEndPoints = groupEndPoint_ || peerEndPoint_;
    if (hadEndPoints) {
        // 1. Stop polling. The poll held at the dispatcher would keep the
        // polling thread (and so the endpoint's destructor, which joins it)
        // for up to the whole hold; the cancel ends it, and every other
        // request, at once. No later poll goes out, so nothing more is
        // taken from the dispatcher.
        QORHttpClient::CancelAll();
        // 2. Hand what the polling thread queued already (acknowledged or
        // not) to the core and the handler, while the endpoints still
        // listen: destroying them first threw those messages away. A poll
        // that completed just before the cancel queues its answer as it
        // returns, so the passes go on until no request is in flight and
        // the receive side has no answer on its way to the queue.
        const auto drainUntil =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseDrainMs);
        // A pass that runs out of memory must not leave Close (and the
        // destructor) by an exception; what it did not hand over goes with
        // the endpoints, and nothing is acknowledged for it.
        bool drained = false;
        try {
            for (;;) {
                const int handed = QORMainLoop::RunPending();
                if (handed == 0 && QORHttpClient::InFlightCount() == 0 &&
                    QORP2PReceiveDrain::PendingNow() == 0) {
                    drained = true;
                    break;
                }
                if (std::chrono::steady_clock::now() >= drainUntil) break;
                if (handed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } catch (const std::bad_alloc&) {
        }
        // 3. Stop the polling for good, and tell the dispatcher that
        // everything the poller received was handed over, or the next run
        // under this name gets the last messages again. Not when the drain
        // gave up, since something received may still be queued. The cancel
        // is lifted only once no poll can go out any more.
        if (drained) {
            QORP2PReceiveDrain::StopNow();
            QORHttpClient::ResetCancel();
            QORP2PReceiveDrain::ConfirmNow(kCloseAckMs);
        }
        // 4. Tear down.
        if (peerEndPoint_) peerEndPoint_->Release();
        if (groupEndPoint_) groupEndPoint_->Release();
        peerEndPoint_ = nullptr;
        groupEndPoint_ = nullptr;
        // The pollers' commands are destroyed by the main loop; let it do so
        // now rather than whenever the host next runs it.
        try {
            QORMainLoop::RunPending();
        } catch (const std::bad_alloc&) {
        }
        QORHttpClient::ResetCancel();
    }
    // No word of the dispatcher once the host is gone; polling has ended.
    QORP2PReachability::SetHandler(nullptr);
    // Only the local peer this host configured is forgotten.
    if (configured_) QORP2PPeer::Reset();
    configured_ = false;
}
