// QORP2PHTTPMultiCastEndPoint.h - the endpoint through which the core sends
// to the whole group.
//
// Every chunk goes to the dispatcher's group receiver, base URL +
// "/msgreceiver/group". The address and port it is opened with (by default
// "224.0.1.85" and 2678) only go into the core's address record, and from
// there into the headers InitHeader fills; the record keeps the address in
// host byte order and the port in network byte order.
//
// Created by the core by its late-type name; used from one thread, as its
// base says.
#pragma once

#include "endpoints/QORP2PHTTPEndPoint.h"

class QORP2PHTTPMultiCastEndPoint : public QORP2PHTTPEndPoint {
  public:
    QORP2PHTTPMultiCastEndPoint() = default;
    ~QORP2PHTTPMultiCastEndPoint() override = default;

    QOR_P2PHTTP_DECLARE_LATE_TYPE()

    // Fills the address text, the port and the address record, then connects
    // to the dispatcher. A negative result of the core's Initialize is
    // returned as it is; else 0 or E_FAIL.
    HRESULT Open(const char* address, int port) override;
    // 0: this endpoint sends to the group.
    HRESULT CheckGroupMode() override;
    // -1: it does not send to one peer.
    HRESULT CheckPeerMode() override;
    // Hands the message to the core's SplitAndSend, with no destination.
    HRESULT SendToGroup(QORUnicodeString& subject, const char* type, char* data,
                        int length) override;
    // E_FAIL: the group endpoint sends to no single peer.
    HRESULT SendToPeer(QORUnicodeString& subject, const char* type, char* data, int length,
                       QORP2PEndPointInfo* endPoint, QORP2PPeerInfo* peer) override;
    // 0.
    HRESULT AuxiliaryHook() override;
    // Posts one chunk to the group receiver; any destination given is
    // ignored. E_FAIL for null data, a negative length, or a post that failed.
    HRESULT Transmit(QORP2PHeader* header, int chunkIndex, char* chunk, int chunkLength,
                     QORP2PEndPointInfo* endPoint, QORUnicodeString* peerName) override;
    // Fills the header with the record's address and port as stored and the
    // group flag 1.
    HRESULT InitHeader(QORUnicodeString& subject, const char* type, char* data, int length,
                       QORP2PHeader* header) override;

    // The defaults Open uses for a missing address and for port 0.
    static constexpr const char* kDefaultAddress = "224.0.1.85";
    static constexpr int kDefaultPort = 2678;
};
