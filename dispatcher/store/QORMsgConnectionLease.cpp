#include "dispatcher/store/QORMsgConnectionLease.h"

#include <algorithm>
#include <utility>

namespace {

// An acknowledgement the store could not take is given again by the
// connection's later answers' acknowledgements, or by the message's
// redelivery: nothing waits for its outcome.
void Ignore(QORMsgStore::Refusal) {}

}  // namespace

void QORMsgConnectionLease::TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack,
                                        bool closes, TakeHandler done) {
    std::uint64_t upTo = ack.value_or(0);
    if (auto o = owed_.find(conn); o != owed_.end()) {
        if (o->second.name == name) {
            upTo = std::max(upTo, o->second.id);  // one store operation for both
        } else {
            mailboxes_.AcknowledgeOnly(o->second.name, o->second.id, Ignore);
        }
        owed_.erase(o);
    }
    // Only the newest poll of a name waits, here as in the store: one kept
    // for a closing write is told a newer one came.
    if (auto k = kept_.find(name); k != kept_.end()) {
        TakeHandler replaced = std::move(k->second.done);
        kept_.erase(k);
        replaced(Take{Refusal::None, nullptr, 0, true});
    }
    if (!ack) {
        const auto w = writing_.find(name);
        if (w != writing_.end() && w->second != conn) {
            // Its client may have read that answer already and poll anew:
            // the outcome of the write decides what this poll gets.
            kept_.emplace(name, Kept{conn, closes, std::move(done)});
            // What it acknowledged for its own connection is not held back.
            if (upTo != 0) mailboxes_.AcknowledgeOnly(name, upTo, Ignore);
            return;
        }
    }
    Send(name, conn, upTo, !ack, closes, std::move(done));
}

void QORMsgConnectionLease::Send(const std::string& name, std::uint64_t conn, std::uint64_t upTo,
                                 bool leases, bool closes, TakeHandler done) {
    mailboxes_.TakeForPoll(name, conn, upTo,
                           [this, name, conn, leases, closes, done = std::move(done)](Take take) {
                               const bool carries = take.body != nullptr;
                               const std::uint64_t id = take.id;
                               const bool taken = done(std::move(take));
                               if (taken && carries) Answered(name, conn, id, leases, closes);
                               return taken;
                           });
}

void QORMsgConnectionLease::Answered(const std::string& name, std::uint64_t conn, std::uint64_t id,
                                     bool leases, bool closes) {
    // A lease held by another connection ends here: a poll from a new
    // connection means the answer on the old one was probably lost (and one
    // that acknowledges by id, on any connection, says it reads by id). The
    // rare duplicate this makes is dropped by the receiving peer. (A
    // closing write keeps its place in writing_: its end still sends the
    // poll kept for it, acknowledging nothing.)
    if (!leases) {
        leases_.erase(name);
        return;
    }
    leases_[name] = Lease{conn, id, closes};
    if (closes) writing_[name] = conn;
}

bool QORMsgConnectionLease::CancelTake(const std::string& name, std::uint64_t conn) {
    if (auto k = kept_.find(name); k != kept_.end() && k->second.conn == conn) {
        kept_.erase(k);
        return true;
    }
    return mailboxes_.CancelTake(name, conn);
}

std::uint64_t QORMsgConnectionLease::EndLease(const std::string& name, std::uint64_t conn) {
    const auto l = leases_.find(name);
    if (l == leases_.end() || l->second.conn != conn) return 0;
    const std::uint64_t id = l->second.id;
    leases_.erase(l);
    return id;
}

void QORMsgConnectionLease::Acknowledge(const std::string& name, std::uint64_t conn) {
    const std::uint64_t id = EndLease(name, conn);
    if (auto w = writing_.find(name); w != writing_.end() && w->second == conn) {
        writing_.erase(w);
        return EndWrite(name, id);
    }
    if (id != 0) Owe(conn, name, id);
}

void QORMsgConnectionLease::ReleaseLease(const std::string& name, std::uint64_t conn) {
    // The message is still the store's head: nothing to give back.
    EndLease(name, conn);
    if (auto w = writing_.find(name); w != writing_.end() && w->second == conn) {
        writing_.erase(w);
        EndWrite(name, 0);
    }
}

void QORMsgConnectionLease::EndWrite(const std::string& name, std::uint64_t id) {
    auto k = kept_.find(name);
    if (k == kept_.end()) {
        if (id != 0) mailboxes_.AcknowledgeOnly(name, id, Ignore);
        return;
    }
    Kept kept = std::move(k->second);
    kept_.erase(k);
    Send(name, kept.conn, id, true, kept.closes, std::move(kept.done));
}

void QORMsgConnectionLease::Owe(std::uint64_t conn, const std::string& name, std::uint64_t id) {
    if (!later_) {
        mailboxes_.AcknowledgeOnly(name, id, Ignore);
        return;
    }
    auto [o, fresh] = owed_.try_emplace(conn, Owed{name, id});
    if (!fresh) {
        if (o->second.name != name)
            mailboxes_.AcknowledgeOnly(o->second.name, o->second.id, Ignore);
        o->second = Owed{name, id};
    }
    if (flushAsked_) return;
    flushAsked_ = true;
    later_([this] { FlushAcknowledgements(); });
}

void QORMsgConnectionLease::FlushAcknowledgements() {
    flushAsked_ = false;
    auto owed = std::move(owed_);
    owed_.clear();
    for (const auto& [conn, o] : owed) mailboxes_.AcknowledgeOnly(o.name, o.id, Ignore);
}

void QORMsgConnectionLease::EndAllTakes() {
    auto kept = std::move(kept_);
    kept_.clear();
    for (auto& [name, k] : kept) k.done(Take{});
    FlushAcknowledgements();
    mailboxes_.EndAllTakes();
}
