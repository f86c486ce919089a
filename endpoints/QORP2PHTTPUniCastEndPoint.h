// QORP2PHTTPUniCastEndPoint.h - the endpoint through which the core sends to
// one named peer.
//
// Every chunk goes to the dispatcher's receiver of the destination peer,
// base URL + "/msgreceiver/peer" + "/" + the peer's name (percent-encoded as
// one path segment; nothing is appended for an empty name). The address it
// is opened with (by default this host's) and the port only go into the
// core's address record, both in network byte order, and from there into
// the headers InitHeader fills.
//
// Created by the core by its late-type name; used from one thread, as its
// base says.
#pragma once

#include "endpoints/QORP2PHTTPEndPoint.h"

class QORP2PHTTPUniCastEndPoint : public QORP2PHTTPEndPoint {
  public:
    QORP2PHTTPUniCastEndPoint() = default;
    ~QORP2PHTTPUniCastEndPoint() override = default;

    QOR_P2PHTTP_DECLARE_LATE_TYPE()

    // Fills the address text, the port (no default) and the address record,
    // then connects to the dispatcher. A negative result of the core's
    // Initialize is returned as it is; else 0 or E_FAIL.
    HRESULT Open(const char* address, int port) override;
    // -1: this endpoint does not send to the group.
    HRESULT CheckGroupMode() override;
    // 0: it sends to one peer.
    HRESULT CheckPeerMode() override;
    // E_FAIL: the peer endpoint sends to no group.
    HRESULT SendToGroup(QORUnicodeString& subject, const char* type, char* data,
                        int length) override;
    // Hands the message, with its destination, to the core's SplitAndSend.
    HRESULT SendToPeer(QORUnicodeString& subject, const char* type, char* data, int length,
                       QORP2PEndPointInfo* endPoint, QORP2PPeerInfo* peer) override;
    // 0.
    HRESULT AuxiliaryHook() override;
    // Posts one chunk to the receiver of the peer named `peerName`. E_FAIL
    // for null data, a null name, a negative length, or a post that failed.
    HRESULT Transmit(QORP2PHeader* header, int chunkIndex, char* chunk, int chunkLength,
                     QORP2PEndPointInfo* endPoint, QORUnicodeString* peerName) override;
    // Fills the header with the record's address and port as stored and the
    // group flag 0.
    HRESULT InitHeader(QORUnicodeString& subject, const char* type, char* data, int length,
                       QORP2PHeader* header) override;
};
