#include "dispatcher/server/QORMsgPollHold.h"

#include <utility>

void QORMsgPollHold::Hold(std::string name, bool acks) {
    state_ = State::Held;
    name_ = std::move(name);
    acks_ = acks;
}

QORMsgPollHold::State QORMsgPollHold::Answer(const QORMsgStore::Take& take) {
    if (take.replaced) {
        state_ = State::Replaced;
    } else if (take.refusal == QORMsgStore::Refusal::None && take.body && !acks_) {
        leasedName_ = name_;
        hasLease_ = true;
        answerLeased_ = true;
        state_ = State::Leased;
    } else {
        state_ = State::Answered;
    }
    return state_;
}

bool QORMsgPollHold::EndHold() {
    if (state_ != State::Held || !store_.CancelTake(name_, conn_)) return false;
    state_ = State::Cancelled;
    return true;
}

void QORMsgPollHold::PeerGone() {
    if (state_ != State::Held) return;
    store_.CancelTake(name_, conn_);
    state_ = State::Cancelled;
}

void QORMsgPollHold::Settle(QORMsgAction::Lease lease) {
    if (!hasLease_ || lease == QORMsgAction::Lease::None) return;
    if (lease == QORMsgAction::Lease::Acknowledge) {
        store_.Acknowledge(leasedName_, conn_);
    } else {
        store_.ReleaseLease(leasedName_, conn_);
    }
    hasLease_ = false;
}

QORMsgPollHold::Written QORMsgPollHold::OnWritten(bool closes, bool earlyInput) {
    const bool leased = answerLeased_ && hasLease_;
    answerLeased_ = false;
    if (!leased) return Written::None;
    if (closes) {
        // No next request can acknowledge the answer on this connection,
        // and keeping the message would send it again on every poll,
        // forever: at most once for such peers (docs/dispatcher.md).
        store_.Acknowledge(leasedName_, conn_);
        hasLease_ = false;
        return Written::Delivered;
    }
    if (earlyInput) {
        // Bytes the peer sent before this answer was out cannot prove that
        // it read the answer: the message stays, to be answered again.
        store_.ReleaseLease(leasedName_, conn_);
        hasLease_ = false;
        return Written::Released;
    }
    return Written::None;
}

void QORMsgPollHold::Detach() {
    if (state_ == State::Held) {
        store_.CancelTake(name_, conn_);
        state_ = State::Cancelled;
    }
    if (hasLease_) {
        // The answer carrying the head may not have been read: it stays
        // at the head for the next poll.
        store_.ReleaseLease(leasedName_, conn_);
        hasLease_ = false;
    }
}
