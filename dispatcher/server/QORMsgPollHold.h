// QORMsgPollHold.h - the poll of one connection and the lease of its
// answer: the acknowledgement protocol as a state machine, apart from the
// socket and the hold's timer.
//
// A poll is Held from its take until the store answers it (Answered, or
// Leased when its message is leased to the connection), a newer poll for
// the name takes its place (Replaced), or the hold ends first (Cancelled:
// the hold ran out, the peer went, the connection closed). A poll that
// carries QOR-Ack acknowledges explicitly, and its answer is never leased.
// A lease ends when the next request on the connection proves the answer
// read (Settle), when the answer's write shows it cannot be (Written), or
// when the connection ends (Detach): then the message stays at the head.
//
// Threading: the connection's thread only; `store` is the connection's
// own way to the store (QORMsgStrandStore, in front of the connection
// rule's QORMsgConnectionLease), whose CancelTake answers at once whether
// the answer went out.
#pragma once

#include <cstdint>
#include <string>

#include "dispatcher/server/QORMsgAction.h"
#include "dispatcher/store/QORMsgLeasedPolls.h"

class QORMsgPollHold {
  public:
    enum class State { Idle, Held, Answered, Leased, Replaced, Cancelled };

    // `conn`: the connection's id, the key of its takes and leases.
    QORMsgPollHold(QORMsgLeasedPolls& store, std::uint64_t conn) : store_(store), conn_(conn) {}

    State Current() const { return state_; }
    bool Held() const { return state_ == State::Held; }
    const std::string& Name() const { return name_; }  // of the last poll
    // HasLease: whether the connection holds the lease of a message.
    bool HasLease() const { return hasLease_; }
    const std::string& LeasedName() const { return leasedName_; }
    // WritingLease: whether the answer being written carries the lease.
    bool WritingLease() const { return answerLeased_ && hasLease_; }

    // Hold: a poll for `name` asked the store for its head; `acks`: it
    // carries QOR-Ack.
    void Hold(std::string name, bool acks);
    // Answer: the store answered the held poll with `take`, which the
    // connection now writes; the state it leaves.
    State Answer(const QORMsgStore::Take& take);
    // EndHold: the hold ran out. True when the take was cancelled (the
    // poll is answered empty); false when the store's answer is on its way.
    bool EndHold();
    // PeerGone: the peer closed while its poll was held; it gets nothing.
    void PeerGone();

    // Settle applies what the next request said of the lease.
    void Settle(QORMsgAction::Lease lease);
    // What the write of the leased answer means for its message.
    enum class Written {
        None,       // not the leased answer, or the lease is kept for the next request
        Delivered,  // the peer asked to close: written in full counts as delivered
        Released,   // input came before the answer was out: it stays, answered again
    };
    // Written: the answer is out; `closes`: its request asked to close the
    // connection; `earlyInput`: bytes came before its end.
    Written OnWritten(bool closes, bool earlyInput);
    // Detach gives back what the connection holds: its held take and its
    // lease. For a connection that ends or drains before its close.
    void Detach();

  private:
    QORMsgLeasedPolls& store_;
    const std::uint64_t conn_;
    State state_ = State::Idle;
    std::string name_;        // of the poll held or answered last
    bool acks_ = false;       // the poll carries QOR-Ack: its answer is not leased
    std::string leasedName_;  // mailbox whose head the connection's answer carries
    bool hasLease_ = false;
    bool answerLeased_ = false;  // the answer being written carries the lease
};
