#include "endpoints/QORP2PHTTPUniCastEndPoint.h"

#include "platform/p2p/QORP2PBuildLocalAdrs.h"

QOR_P2PHTTP_IMPLEMENT_LATE_TYPE(QORP2PHTTPUniCastEndPoint, "QORP2PHTTPUniCastEndPoint", 1,
                                QORBaseUnknown::MetaObject(), "QORnull")

namespace {

const char kPeerReceiverPath[] = "/msgreceiver/peer";
// The address record's fixed head, as the core reads it.
constexpr unsigned char kRecordLength = 8;
constexpr unsigned char kPeerKind = 1;
// What QORP2PBuildLocalAdrs writes into.
constexpr int kLocalAddressSize = 20;

}  // namespace

HRESULT QORP2PHTTPUniCastEndPoint::Open(const char* address, int port) {
    const long initialized = Initialize();
    if (initialized < 0) return static_cast<HRESULT>(initialized);

    char localAddress[kLocalAddressSize] = {};
    const char* text = address;
    if (!text || !*text) {
        QORP2PBuildLocalAdrs(localAddress);
        text = localAddress;
    }
    // The port has no default here: 0 stays 0.
    const HRESULT stored = StoreAddress(text, port);
    if (stored != S_OK) return stored;

    EndPointAdrs->length = kRecordLength;
    EndPointAdrs->port = htons(static_cast<unsigned short>(port & 0xFFFF));
    // Network byte order as inet_addr gives it; a rejected text gives the
    // all-bits-set error value, stored like any address.
    EndPointAdrs->address = inet_addr(AddressText);
    EndPointAdrs->kind = kPeerKind;
    return ConnectToDispatcher();
}

HRESULT QORP2PHTTPUniCastEndPoint::CheckGroupMode() { return -1; }

HRESULT QORP2PHTTPUniCastEndPoint::CheckPeerMode() { return 0; }

HRESULT QORP2PHTTPUniCastEndPoint::SendToGroup(QORUnicodeString&, const char*, char*, int) {
    return E_FAIL;
}

HRESULT QORP2PHTTPUniCastEndPoint::SendToPeer(QORUnicodeString& subject, const char* type,
                                              char* data, int length, QORP2PEndPointInfo* endPoint,
                                              QORP2PPeerInfo* peer) {
    return static_cast<HRESULT>(SplitAndSend(subject, type, data, length, endPoint, peer));
}

HRESULT QORP2PHTTPUniCastEndPoint::AuxiliaryHook() { return 0; }

HRESULT QORP2PHTTPUniCastEndPoint::Transmit(QORP2PHeader*, int, char* chunk, int chunkLength,
                                            QORP2PEndPointInfo*, QORUnicodeString* peerName) {
    if (!chunk || !peerName) return E_FAIL;
    // Widened, a negative length would become a huge size the client reads
    // far past the chunk.
    if (chunkLength < 0) return E_FAIL;
    QORString url(BaseURL);
    url += kPeerReceiverPath;
    const QORUnicodeString name(*peerName);
    // The name comes from outside: encoded, it cannot leave its segment.
    if (name.GetLengthInChar() > 0) {
        url += "/";
        url += EncodePathSegment(name.ConvertToChar());
    }
    return PostChunk(url, chunk, chunkLength);
}

HRESULT QORP2PHTTPUniCastEndPoint::InitHeader(QORUnicodeString& subject, const char* type,
                                              char* data, int length, QORP2PHeader* header) {
    // Before any Open there is no record to take the origin from.
    if (!header || !EndPointAdrs) return E_FAIL;
    return static_cast<HRESULT>(header->Initialize(subject, type, EndPointAdrs->address,
                                                   EndPointAdrs->port, data, length, 0));
}
