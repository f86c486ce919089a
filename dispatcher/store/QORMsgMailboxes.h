// QORMsgMailboxes.h - the mailboxes themselves: what every store
// implements. Polls, sends, acknowledgements by id, the sweep of the
// mailboxes nobody polls, and the end of every waiting poll at the stop.
//
// One acknowledgement regime: a poll says how far its poller got (an id,
// 0 for none yet), and the head is answered again to every poll until one
// acknowledges it. The connection rule, for pollers that send no id, is
// not a store's: QORMsgConnectionLease keeps it on top of this interface.
//
// Threading: one caller at a time, on the thread that runs the store (the
// store strand, or any I/O thread under QORMsgStrandStore's lock for a
// store whose every operation completes before it returns); Close is the
// exception, see there. Every handler runs on that thread too, either
// before the call that was given it returns (a store in this process) or
// later (a store that must ask another process): callers cope with both,
// and do not call back into the store from inside a handler.
#pragma once

#include <cstdint>
#include <string>

#include "dispatcher/store/QORMsgStore.h"

class QORMsgMailboxes : public QORMsgStore {
  public:
    virtual ~QORMsgMailboxes() = default;

    // Open starts what the store needs outside the process (a connection
    // that keeps itself up). Called once, on the store's thread, before any
    // other operation. Close lets go of it again; called once the I/O
    // threads have ended (or never ran), from the controlling thread; the
    // counters stay readable. Nothing happens before either returns that a
    // caller could see: no handler runs.
    virtual void Open() {}
    virtual void Close() {}

    // A mailbox is made for a new name; when the table is full, the least
    // recently polled mailbox that is empty and has no waiting poll gives
    // way to it (it holds nothing, and its peer's next poll makes it again;
    // its id counter goes on from where the store's ids are, so nothing a
    // client may still acknowledge can meet a repeated id).
    // Only when none can give way is the new name refused.
    //
    // TakeForPoll handles a poll for `name` arriving on connection `conn`,
    // first removing every message up to id `ack` (0: none; an id the
    // mailbox has not given yet is from another run, or made up, and
    // removes nothing). The mailbox is made if missing and becomes a group
    // member (taking the group backlog, if one is kept). `done` is called
    // exactly once, unless CancelTake comes first: before TakeForPoll
    // returns or later, with the head message or a refusal; when the
    // mailbox is empty, later with the first message that arrives (the
    // wake-up), with `replaced` when a newer poll for the same name comes,
    // on any connection, or with nothing when EndAllTakes ends it. The head
    // stays until a later poll acknowledges it; each answer of it after the
    // first counts as redelivered (a store in this process leaves out an
    // answer whose `done` returned false).
    virtual void TakeForPoll(const std::string& name, std::uint64_t conn, std::uint64_t ack,
                             TakeHandler done) = 0;

    // AcknowledgeOnly removes from `name` every message up to id `ack`, as
    // TakeForPoll does, and takes nothing: a peer that closes acknowledges
    // what it handled without a last poll that would take the next message.
    // It counts as poll activity for the linger time but makes no mailbox,
    // replaces no waiting poll and changes no membership. `done` is called
    // once, before the call returns or later: with Refusal::None, or a
    // refusal when the acknowledgement could not be stored.
    virtual void AcknowledgeOnly(const std::string& name, std::uint64_t ack, PutHandler done) = 0;

    // CancelTake ends the waiting poll of `conn` for `name` (its hold ran out
    // or its connection closed); its handler is then never called. Returns
    // false when it was answered already or never waited.
    virtual bool CancelTake(const std::string& name, std::uint64_t conn) = 0;

    // PutToPeer queues `body` for `name`, making its mailbox if missing (it
    // is no group member until it polls). `sendId`, when not empty (32
    // lower-case hex digits, checked by the caller), is the sender's id for
    // this send: a mailbox that took the same id within
    // Limits::dedupWindowMs takes nothing, and the put answers
    // Refusal::None as if it had. `sender` is the proven name it comes
    // from ("" for none), counted in the mailbox (MailboxDetail) when the
    // mailbox takes the message. A poll the message wakes may be answered
    // before `done` is called, and before PutToPeer returns.
    virtual void PutToPeer(const std::string& name, Body body, const std::string& sendId,
                           const std::string& sender, PutHandler done) = 0;

    // PutToGroup queues `body` for every member, or for none when any
    // member's mailbox is full or all the copies together would pass
    // Limits::maxQueuedBytes, so that a retry duplicates nothing. With a
    // `sendId`, the members that took it before are left out (of the caps'
    // checks too): a retry after a partial failure fills in the rest. Each
    // member's mailbox that takes the message counts `sender`.
    virtual void PutToGroup(Body body, const std::string& sendId, const std::string& sender,
                            PutHandler done) = 0;

    // SweepLingering drops every mailbox that no poll has asked for during
    // `linger`; one with a waiting poll is in use and stays. `done` then
    // receives those dropped with messages in them, so that the loss can
    // be told (a send to a misspelt name ends there). A store may do this
    // in bounded steps, so that requests are answered in between: `more`
    // then asks for another call soon (a dropped mailbox's messages are not
    // queued any more, but may not all be freed yet; until they are, their
    // bytes still count against Limits::maxQueuedBytes).
    virtual void SweepLingering(Clock::duration linger, SweepHandler done) = 0;

    // EndAllTakes answers every waiting poll with nothing (the dispatcher is
    // stopping), before it returns. A store in another process then closes
    // its links once what it sent is answered; later operations may
    // complete Unavailable.
    virtual void EndAllTakes() = 0;
};
