#include "endpoints/QORP2PHTTPMultiCastEndPoint.h"

QOR_P2PHTTP_IMPLEMENT_LATE_TYPE(QORP2PHTTPMultiCastEndPoint, "QORP2PHTTPMultiCastEndPoint", 1,
                                QORBaseUnknown::MetaObject(), "QORnull")

namespace {

const char kGroupReceiverPath[] = "/msgreceiver/group";
// The address record's fixed head, as the core reads it.
constexpr unsigned char kRecordLength = 8;
constexpr unsigned char kGroupKind = 2;

}  // namespace

HRESULT QORP2PHTTPMultiCastEndPoint::Open(const char* address, int port) {
    const long initialized = Initialize();
    if (initialized < 0) return static_cast<HRESULT>(initialized);

    const int portUsed = port == 0 ? kDefaultPort : port;
    const char* text = (address && *address) ? address : kDefaultAddress;
    const HRESULT stored = StoreAddress(text, portUsed);
    if (stored != S_OK) return stored;

    EndPointAdrs->length = kRecordLength;
    EndPointAdrs->port = htons(static_cast<unsigned short>(portUsed & 0xFFFF));
    // Not validated: a text inet_addr rejects gives its all-bits-set error
    // value, stored like any address.
    EndPointAdrs->address = htonl(inet_addr(AddressText));
    EndPointAdrs->kind = kGroupKind;
    return ConnectToDispatcher();
}

HRESULT QORP2PHTTPMultiCastEndPoint::CheckGroupMode() { return 0; }

HRESULT QORP2PHTTPMultiCastEndPoint::CheckPeerMode() { return -1; }

HRESULT QORP2PHTTPMultiCastEndPoint::SendToGroup(QORUnicodeString& subject, const char* type,
                                                 char* data, int length) {
    return static_cast<HRESULT>(SplitAndSend(subject, type, data, length, nullptr, nullptr));
}

HRESULT QORP2PHTTPMultiCastEndPoint::SendToPeer(QORUnicodeString&, const char*, char*, int,
                                                QORP2PEndPointInfo*, QORP2PPeerInfo*) {
    return E_FAIL;
}

HRESULT QORP2PHTTPMultiCastEndPoint::AuxiliaryHook() { return 0; }

HRESULT QORP2PHTTPMultiCastEndPoint::Transmit(QORP2PHeader*, int, char* chunk, int chunkLength,
                                              QORP2PEndPointInfo*, QORUnicodeString*) {
    if (!chunk) return E_FAIL;
    // Widened, a negative length would become a huge size the client reads
    // far past the chunk.
    if (chunkLength < 0) return E_FAIL;
    QORString url(BaseURL);
    url += kGroupReceiverPath;
    return PostChunk(url, chunk, chunkLength);
}

HRESULT QORP2PHTTPMultiCastEndPoint::InitHeader(QORUnicodeString& subject, const char* type,
                                                char* data, int length, QORP2PHeader* header) {
    // Before any Open there is no record to take the origin from.
    if (!header || !EndPointAdrs) return E_FAIL;
    return static_cast<HRESULT>(header->Initialize(subject, type, EndPointAdrs->address,
                                                   EndPointAdrs->port, data, length, 1));
}
