// QORMsgConnectionLease.h - the connection rule, kept in the dispatcher's
// own process over a store that knows only acknowledgements by id.
//
// It remembers, per mailbox, the connection its head is leased to and the
// id that answer carried, until the head is answered to another
// connection (which ends the lease). The next request on the connection
// acknowledges that id: folded into the connection's next poll for the
// same mailbox when that follows soon (one store operation for both),
// else sent alone (QORMsgMailboxes::AcknowledgeOnly). A lease that ends otherwise costs the
// store nothing: the head was never taken out of it, and the next poll on
// any connection is answered it again. While a leased answer is written on
// a connection that closes after it, polls without an acknowledgement for
// that mailbox are kept here, out of the store, until the write has ended
// or failed; then they go to the store, the first one acknowledging the
// written answer.
//
// What it keeps is this node's alone: with several dispatcher nodes
// sharing a store, a poll that reaches another node while a closing
// answer is written does not wait for it, and may be answered that
// message again (the receiving peer drops the repeat by its id).
//
// Threading: as QORMsgMailboxes, one caller at a time on the thread that
// runs the store (QORMsgStrandStore::Core calls it under its lock or on
// the store strand); it calls the store on that same thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "dispatcher/store/QORMsgLeasedPolls.h"
#include "dispatcher/store/QORMsgMailboxes.h"

class QORMsgConnectionLease final : public QORMsgLeasedPolls {
  public:
    // Later runs its argument soon, on the store's thread, after what was
    // already asked of the store there (the store strand's next turn).
    using Later = std::function<void(std::function<void()>)>;

    // `mailboxes` outlives this. `later`: where an acknowledgement waits for
    // the connection's next poll; null: each acknowledgement is sent at once
    // (a store in this process, where a separate operation costs nothing).
    explicit QORMsgConnectionLease(QORMsgMailboxes& mailboxes, Later later = nullptr)
        : mailboxes_(mailboxes), later_(std::move(later)) {}

    void TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack, bool closes,
                     TakeHandler done) override;
    bool CancelTake(const std::string& name, std::uint64_t conn) override;
    void Acknowledge(const std::string& name, std::uint64_t conn) override;
    void ReleaseLease(const std::string& name, std::uint64_t conn) override;

    // FlushAcknowledgements sends the acknowledgements that wait for a
    // poll, so that what follows (the counters) counts them.
    void FlushAcknowledgements();
    // EndAllTakes answers the polls kept here with nothing, sends what is
    // owed, then ends the store's waiting polls (the dispatcher stops).
    void EndAllTakes();

  private:
    // The head of a mailbox, leased to a connection.
    struct Lease {
        std::uint64_t conn = 0;
        std::uint64_t id = 0;  // of the message its answer carried
        bool closes = false;   // its connection closes after it: its write acknowledges it
    };
    // An acknowledgement that waits for its connection's next poll.
    struct Owed {
        std::string name;
        std::uint64_t id = 0;
    };
    // A poll kept back while a closing answer for its mailbox is written.
    struct Kept {
        std::uint64_t conn = 0;
        bool closes = false;
        TakeHandler done;
    };

    // Sends the poll to the store with `upTo` acknowledged; `leases`: its
    // answer is the connection's (no acknowledgement of its own).
    void Send(const std::string& name, std::uint64_t conn, std::uint64_t upTo, bool leases,
              bool closes, TakeHandler done);
    // An answer of `name` went to `conn`, leased to it when `leases`; any
    // other lease on that mailbox ends. In a handler: no store call.
    void Answered(const std::string& name, std::uint64_t conn, std::uint64_t id, bool leases,
                  bool closes);
    // Takes the lease of `conn` on `name` out; its id, 0 when it holds none.
    std::uint64_t EndLease(const std::string& name, std::uint64_t conn);
    // The leased answer of `conn` for `name`, id `id`, was read.
    void Owe(std::uint64_t conn, const std::string& name, std::uint64_t id);
    // The closing write of `conn` for `name` ended: the poll kept for it
    // goes to the store, acknowledging `id` (0: the write failed, or the
    // lease was taken over meanwhile).
    void EndWrite(const std::string& name, std::uint64_t id);

    QORMsgMailboxes& mailboxes_;
    const Later later_;
    std::unordered_map<std::string, Lease> leases_;  // by mailbox: its head's, one at a time
    // By connection: acknowledged, waiting for its next poll (with later_).
    std::unordered_map<std::uint64_t, Owed> owed_;
    bool flushAsked_ = false;  // later_ was asked for FlushAcknowledgements
    // By mailbox: the connection writing a closing leased answer of it.
    std::unordered_map<std::string, std::uint64_t> writing_;
    // By mailbox: the poll kept until that write ends (only the newest
    // poll of a name waits, here as in the store).
    std::unordered_map<std::string, Kept> kept_;
};
