/*
 * Keeps one in-memory queue per name and hands the head message to whoever polls that name. A poll
 * either leases the head to its connection at once or leaves a callback that the next send fires.
 * The leased message stays queued until Acknowledge from the same connection removes it, while
 * ReleaseLease frees it to be answered again. Each step adjusts the shared counters along with the
 * mailbox, so the totals hold only if both change together. Nothing here locks, so calls must come
 * one at a time. Connection ids must be non-zero, because 0 means no waiter or no lease.
 */
#include "QORMsgMailboxes.h"

#include <utility>

QORMsgMailboxes::QORMsgMailboxes(Limits limits) : limits_(limits) {}

QORMsgMailboxes::Mailbox* QORMsgMailboxes::Find(const std::string& name) {
    auto it = boxes_.find(name);
    return it == boxes_.end() ? nullptr : &it->second;
}

QORMsgMailboxes::Mailbox* QORMsgMailboxes::FindOrMake(const std::string& name,
                                                      Clock::time_point now) {
    if (Mailbox* box = Find(name)) return box;
    // The limit applies to new names only; existing mailboxes stay reachable when the map is full.
    if (boxes_.size() >= limits_.maxMailboxes) return nullptr;
    Mailbox& box = boxes_[name];
    // Expire measures from lastPoll, so a mailbox made by a send gets a full linger window for its
    // peer to show up. Later sends do not renew it.
    box.lastPoll = now;
    counters_.mailboxes = boxes_.size();
    return &box;
}

bool QORMsgMailboxes::HasRoom(const Mailbox& box, std::uint64_t size) const {
    // Filling up to the byte limit exactly is allowed: with maxBytes 100 and 60 queued, a body of
    // 40 fits and one of 41 does not.
    return box.queue.size() < limits_.maxMessages && box.bytes + size <= limits_.maxBytes;
}

void QORMsgMailboxes::Push(Mailbox& box, Body body) {
    box.bytes += body->size();
    counters_.queuedBytes += body->size();
    counters_.queuedMessages++;
    counters_.messagesQueued++;
    box.queue.push_back(Entry{std::move(body), false});
    WakeWaiter(box);
}

// Marks the head as handed out but leaves it queued. The queue must not be empty. A second lease
// of the same entry counts as a redelivery.
QORMsgMailboxes::Body QORMsgMailboxes::LeaseHead(Mailbox& box, std::uint64_t conn) {
    Entry& head = box.queue.front();
    if (head.answeredBefore) counters_.messagesRedelivered++;
    head.answeredBefore = true;
    box.leaseConn = conn;
    return head.body;
}

void QORMsgMailboxes::WakeWaiter(Mailbox& box) {
    if (box.waiterConn == 0 || box.queue.empty() || box.leaseConn != 0) return;
    PollAnswer answer = std::move(box.waiter);
    std::uint64_t conn = box.waiterConn;
    // The hold is cleared before the callback runs, so the mailbox no longer shows a waiter that
    // could be answered twice.
    box.waiter = nullptr;
    box.waiterConn = 0;
    counters_.heldPolls--;
    // When the callback returns false no lease is taken, and the message waits at the head for the
    // next poll.
    if (answer(box.queue.front().body)) LeaseHead(box, conn);
}

// Has three outcomes: a refusal, a body to send now, or held. The callback is kept only when held;
// otherwise it is never called.
QORMsgMailboxes::PollResult QORMsgMailboxes::Poll(const std::string& name, std::uint64_t conn,
                                                  PollAnswer answer, Clock::time_point now) {
    PollResult result;
    Mailbox* box = FindOrMake(name, now);
    if (!box) {
        result.refusal = Refusal::TooManyMailboxes;
        return result;
    }
    if (!box->member) {
        box->member = true;
        counters_.members++;
    }
    box->lastPoll = now;

    if (box->waiterConn != 0) {
        // The older poll's client has most likely given up on it; answering
        // it empty frees its connection, and only the newest poll waits.
        PollAnswer older = std::move(box->waiter);
        box->waiter = nullptr;
        box->waiterConn = 0;
        counters_.heldPolls--;
        counters_.pollsReplaced++;
        older(nullptr);
    }

    if (!box->queue.empty()) {
        // A lease held by another connection ends here: a poll from a new
        // connection means the answer on the old one was probably lost. The
        // rare duplicate this makes is dropped by the receiving peer.
        result.body = LeaseHead(*box, conn);
        return result;
    }
    box->waiter = std::move(answer);
    box->waiterConn = conn;
    counters_.heldPolls++;
    result.held = true;
    return result;
}

bool QORMsgMailboxes::EndHold(const std::string& name, std::uint64_t conn, Clock::time_point now) {
    Mailbox* box = Find(name);
    // The connection must match, so a late timer for a replaced poll cannot end the newer one.
    if (!box || box->waiterConn != conn) return false;
    box->waiter = nullptr;
    box->waiterConn = 0;
    // Time spent held does not count towards the linger: after a 25 s hold, a 60 s linger starts
    // afresh.
    box->lastPoll = now;
    counters_.heldPolls--;
    return true;
}

void QORMsgMailboxes::Acknowledge(const std::string& name, std::uint64_t conn) {
    Mailbox* box = Find(name);
    // Only the current lease holder can remove the head. If connection 7 was answered and
    // connection 9 then polled, a late acknowledgement from 7 does nothing.
    if (!box || box->leaseConn != conn || box->queue.empty()) return;
    const std::uint64_t size = box->queue.front().body->size();
    box->queue.pop_front();
    box->bytes -= size;
    box->leaseConn = 0;
    counters_.queuedBytes -= size;
    counters_.queuedMessages--;
    counters_.messagesDelivered++;
}

void QORMsgMailboxes::ReleaseLease(const std::string& name, std::uint64_t conn) {
    Mailbox* box = Find(name);
    if (!box || box->leaseConn != conn) return;
    box->leaseConn = 0;
    WakeWaiter(*box);
}

QORMsgMailboxes::Refusal QORMsgMailboxes::SendToPeer(const std::string& name, Body body,
                                                     Clock::time_point now) {
    Mailbox* box = FindOrMake(name, now);
    if (!box) return Refusal::TooManyMailboxes;
    if (!HasRoom(*box, body->size())) return Refusal::MailboxFull;
    Push(*box, std::move(body));
    return Refusal::None;
}

QORMsgMailboxes::Refusal QORMsgMailboxes::SendToGroup(Body body) {
    // Room is checked in every member before any push, so a refused group send has reached nobody
    // and can be repeated without duplicates. With no members it succeeds and stores nothing.
    for (const auto& [name, box] : boxes_) {
        if (box.member && !HasRoom(box, body->size())) return Refusal::MailboxFull;
    }
    // Collected first: waking a held poll must not run while the map is walked.
    std::vector<Mailbox*> members;
    for (auto& [name, box] : boxes_) {
        if (box.member) members.push_back(&box);
    }
    for (Mailbox* box : members) Push(*box, body);
    return Refusal::None;
}

void QORMsgMailboxes::Expire(Clock::time_point now, Clock::duration linger) {
    for (auto it = boxes_.begin(); it != boxes_.end();) {
        Mailbox& box = it->second;
        const bool inUse = box.waiterConn != 0 || box.leaseConn != 0;
        // A mailbox with a held poll or a lease is kept whatever its age. Otherwise, with a 60 s
        // linger, one last polled 59 s ago stays and one at 60 s goes, messages included.
        if (inUse || now - box.lastPoll < linger) {
            ++it;
            continue;
        }
        counters_.messagesDropped += box.queue.size();
        counters_.queuedMessages -= box.queue.size();
        counters_.queuedBytes -= box.bytes;
        if (box.member) counters_.members--;
        counters_.mailboxesDropped++;
        it = boxes_.erase(it);
    }
    counters_.mailboxes = boxes_.size();
}

void QORMsgMailboxes::EndAllHolds() {
    std::vector<PollAnswer> answers;
    for (auto& [name, box] : boxes_) {
        if (box.waiterConn == 0) continue;
        answers.push_back(std::move(box.waiter));
        box.waiter = nullptr;
        box.waiterConn = 0;
        counters_.heldPolls--;
    }
    // Callbacks run only after the walk, when every hold is already cleared.
    for (PollAnswer& answer : answers) answer(nullptr);
}

std::vector<QORMsgMailboxes::Saved> QORMsgMailboxes::Save() const {
    std::vector<Saved> saved;
    saved.reserve(boxes_.size());
    for (const auto& [name, box] : boxes_) {
        Saved s;
        s.name = name;
        s.member = box.member;
        s.messages.reserve(box.queue.size());
        // Leases are not saved, so a message answered but not yet acknowledged is saved too and
        // will be answered again after Restore.
        for (const Entry& e : box.queue) s.messages.push_back(*e.body);
        saved.push_back(std::move(s));
    }
    return saved;
}

// Appends behind whatever a mailbox already holds, checks no limits and wakes no held poll.
// Restored messages raise the queued totals but not messagesQueued.
void QORMsgMailboxes::Restore(std::vector<Saved> saved, Clock::time_point now) {
    for (Saved& s : saved) {
        auto [it, made] = boxes_.try_emplace(s.name);
        Mailbox& box = it->second;
        if (made) box.lastPoll = now;
        if (s.member && !box.member) {
            box.member = true;
            counters_.members++;
        }
        for (std::string& m : s.messages) {
            box.bytes += m.size();
            counters_.queuedBytes += m.size();
            counters_.queuedMessages++;
            box.queue.push_back(Entry{std::make_shared<const std::string>(std::move(m)), false});
        }
    }
    counters_.mailboxes = boxes_.size();
}
