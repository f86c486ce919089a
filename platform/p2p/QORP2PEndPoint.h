// QORP2PEndPoint.h - the core's abstract transport endpoint.
//
// A transport (a plug-in) derives from QORP2PEndPoint and implements the
// eight endpoint operations. The core calls them from the thread on which it
// uses the endpoint, except Dispatch's caller (the transport's receive side),
// which runs on the main thread.
//
// Sending: SendToGroup / SendToPeer hand the message to SplitAndSend, which
// asks InitHeader once to fill the message's header, cuts the message into
// chunks of QORP2PCoreSettings::chunkBytes, and calls Transmit once per chunk
// with the chunk's wire bytes (QORP2PWire: header + slice).
// Receiving: the transport hands every received chunk to Dispatch, which
// puts messages back together and gives each whole message once to the
// local peer's message handler (QORP2PPeer::SetMessageHandler).
#pragma once

#include "platform/p2p/QORP2PEndPointInfo.h"
#include "platform/p2p/QORP2PHeader.h"
#include "platform/p2p/QORP2PPeerInfo.h"
#include "platform/runtime/QORBaseUnknown.h"
#include "platform/runtime/QORUnicodeString.h"

// The endpoint's address record. Its first eight bytes are written by the
// transport's Open.
struct EndPointAddress {
    unsigned char length;  // 8
    unsigned char kind;    // 2 group, 1 peer
    unsigned short port;   // network byte order
    unsigned int address;  // IPv4: host order (group), network order (peer)
    unsigned char reserved[8];
};
static_assert(sizeof(EndPointAddress) >= 8, "the record's first 8 bytes are fixed");

class QOR_PLATFORM_API QORP2PEndPoint : public QORBaseUnknown {
  public:
    QORP2PEndPoint();
    // Frees the address record and whatever the address text holds then.
    ~QORP2PEndPoint() override;

    // The eight endpoint operations, in slot order, after those of
    // QORBaseUnknown.

    // Opens the endpoint on an address text and a port. 0 or a failure code;
    // E_OUTOFMEMORY when what it needed could not be allocated.
    virtual HRESULT Open(const char* address, int port) = 0;
    // 0 when the endpoint sends to the group, else -1.
    virtual HRESULT CheckGroupMode() = 0;
    // 0 when the endpoint sends to one peer, else -1.
    virtual HRESULT CheckPeerMode() = 0;
    // Sends `length` bytes of `data` with its subject and type to the group.
    virtual HRESULT SendToGroup(QORUnicodeString& subject, const char* type, char* data,
                                int length) = 0;
    // Sends to one peer, named by `peer`.
    virtual HRESULT SendToPeer(QORUnicodeString& subject, const char* type, char* data, int length,
                               QORP2PEndPointInfo* endPoint, QORP2PPeerInfo* peer) = 0;
    virtual HRESULT AuxiliaryHook() = 0;
    // Puts one chunk on the wire: `chunk` holds `chunkLength` bytes (its
    // header and its slice of the message); `peerName` names the destination
    // peer of a peer send, null for a group send. Called by SplitAndSend.
    virtual HRESULT Transmit(QORP2PHeader* header, int chunkIndex, char* chunk, int chunkLength,
                             QORP2PEndPointInfo* endPoint, QORUnicodeString* peerName) = 0;
    // Fills `header` for a message (subject, type, data, length).
    virtual HRESULT InitHeader(QORUnicodeString& subject, const char* type, char* data, int length,
                               QORP2PHeader* header) = 0;

    // Makes the address record (zeroed) unless an earlier Open made it.
    // First step of every Open; negative when the record cannot be made, and
    // then nothing else may be done. Asks QORAllocationSeam first.
    long Initialize();

    const EndPointAddress* GetAddressRecord() const { return EndPointAdrs; }
    const char* GetAddressText() const { return AddressText; }
    int GetPort() const { return Port; }

  protected:
    // Sends a message in chunks through Transmit, on the caller's thread:
    // InitHeader once, then Transmit(header, index, chunk bytes, their length,
    // endPoint, &peer->GetPeerName() or null for a group send) per chunk. An
    // empty message is one chunk. 0 when every chunk went, else the first
    // failure (no further chunk is sent); E_FAIL for a negative length, null
    // data with a positive length, a message above maxMessageBytes, a text
    // too long for the wire, or an InitHeader that filled nothing.
    long SplitAndSend(QORUnicodeString& subject, const char* type, char* data, int length,
                      QORP2PEndPointInfo* endPoint, QORP2PPeerInfo* peer);

    // One received chunk, on the main thread: `payload` holds `length` bytes
    // that came from the network, with no terminator; nothing outside them is
    // read. The core copies what it keeps and leaves the pointer as it is
    // (the caller frees it). A message completed by this chunk reaches the
    // handler before Dispatch returns. Answers 0 when the chunk was taken,
    // 1 when it was dropped as a duplicate or as the local peer's own group
    // message, negative when it was dropped as malformed or over a limit
    // (see QORP2PCoreCounters).
    long Dispatch(char*& payload, int length);

    // Members that the transport writes in Open, in this order.
    EndPointAddress* EndPointAdrs = nullptr;  // owned by the core
    char* AddressText = nullptr;              // a _strdup copy, freed by the core
    int Port = 0;
};
