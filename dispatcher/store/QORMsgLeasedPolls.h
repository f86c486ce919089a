// QORMsgLeasedPolls.h - the polls of a connection, for pollers that may
// acknowledge by the connection rule instead of by id.
//
// A poll without an acknowledgement (Ack empty) is "leased" its answer: the
// message it carries is the connection's, and the next request on that
// connection acknowledges it (Acknowledge). A lease that ends otherwise
// (ReleaseLease: the answer was not read, or the connection ended) leaves
// the message at the head, to be answered again. A poll for the name on
// another connection gets the head all the same (the leased answer was
// probably lost), but while a leased answer is still being written on a
// connection that closes after it, a poll without an acknowledgement
// waits for that write: its client may have read it already and be
// polling anew on a new connection. A poll with an acknowledgement (0: none
// yet) is never leased anything.
//
// QORMsgConnectionLease implements this over QORMsgMailboxes, in the
// dispatcher's own process; QORMsgStrandStore fronts it for each
// connection's thread.
//
// Threading: as QORMsgMailboxes (one caller at a time, handlers before the
// call returns or later), unless the implementation says otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "dispatcher/store/QORMsgStore.h"

class QORMsgLeasedPolls : public QORMsgStore {
  public:
    virtual ~QORMsgLeasedPolls() = default;

    // TakeForPoll is QORMsgMailboxes::TakeForPoll with an acknowledgement
    // that may be missing (the connection rule). `closes`: the poll's
    // connection closes after its answer, so no next request can
    // acknowledge a message it carries; Acknowledge comes instead once that
    // answer is written in full. `done` returning false for a message (the
    // connection could not take it) leases nothing.
    virtual void TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack, bool closes,
                             TakeHandler done) = 0;

    // CancelTake ends the waiting poll of `conn` for `name`; its handler is
    // then never called. False when it was answered already or never waited.
    virtual bool CancelTake(const std::string& name, std::uint64_t conn) = 0;

    // Acknowledge removes what the answer leased to `conn` for `name`
    // carried; a poll waiting for that answer's write gets the next message.
    virtual void Acknowledge(const std::string& name, std::uint64_t conn) = 0;

    // ReleaseLease ends the lease of `conn` for `name`, leaving the message
    // at the head for the next poll.
    virtual void ReleaseLease(const std::string& name, std::uint64_t conn) = 0;
};
