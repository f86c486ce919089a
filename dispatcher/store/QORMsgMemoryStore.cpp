#include "dispatcher/store/QORMsgMemoryStore.h"

#include <utility>

QORMsgMemoryStore::QORMsgMemoryStore(Limits limits) : limits_(limits) {}

QORMsgMemoryStore::Mailbox* QORMsgMemoryStore::Find(const std::string& name) {
    auto it = boxes_.find(name);
    return it == boxes_.end() ? nullptr : &it->second;
}

QORMsgMemoryStore::Mailbox& QORMsgMemoryStore::Make(const std::string& name) {
    auto [it, made] = boxes_.try_emplace(name);
    Mailbox& box = it->second;
    if (made) {
        box.key = &it->first;
        box.serial = nextSerial_++;
        box.lastPoll = Clock::now();
        counters_.mailboxes = boxes_.size();
        Reindex(box);
    }
    return box;
}

QORMsgMemoryStore::Mailbox* QORMsgMemoryStore::FindOrMake(const std::string& name) {
    if (Mailbox* box = Find(name)) return box;
    if (boxes_.size() >= limits_.maxMailboxes && !EvictOne()) return nullptr;
    return &Make(name);
}

bool QORMsgMemoryStore::EvictOne() {
    if (evictable_.empty()) return false;
    const std::string name = *evictable_.begin()->second;
    Mailbox& box = boxes_.at(name);
    Unindex(box);
    if (box.member) counters_.members--;
    boxes_.erase(name);
    counters_.mailboxes = boxes_.size();
    counters_.mailboxesEvicted++;
    return true;
}

void QORMsgMemoryStore::Unindex(Mailbox& box) {
    if (!box.evictable) return;
    evictable_.erase(*box.evictable);
    box.evictable.reset();
}

void QORMsgMemoryStore::Reindex(Mailbox& box) {
    // A leased head is a message in the queue, so an empty queue also means
    // no lease.
    Unindex(box);
    if (box.queue.empty() && box.waiterConn == 0) {
        box.evictable = evictable_.emplace(std::make_pair(box.lastPoll, box.serial), box.key).first;
    }
}

QORMsgStore::Refusal QORMsgMemoryStore::RoomFor(const Mailbox& box, std::uint64_t size) const {
    if (box.queue.size() >= limits_.maxMessages || box.bytes + size > limits_.maxBytes)
        return Refusal::MailboxFull;
    if (counters_.queuedBytes + size > limits_.maxQueuedBytes) return Refusal::StoreFull;
    return Refusal::None;
}

void QORMsgMemoryStore::Push(Mailbox& box, Body body) {
    box.bytes += body->size();
    counters_.queuedBytes += body->size();
    counters_.queuedMessages++;
    counters_.messagesQueued++;
    box.queue.push_back(Entry{std::move(body), false});
    Reindex(box);
    WakeWaiter(box);
}

QORMsgMemoryStore::Body QORMsgMemoryStore::LeaseHead(Mailbox& box, std::uint64_t conn) {
    Entry& head = box.queue.front();
    if (head.answeredBefore) counters_.messagesRedelivered++;
    head.answeredBefore = true;
    box.leaseConn = conn;
    return head.body;
}

QORMsgStore::TakeHandler QORMsgMemoryStore::TakeWaiter(Mailbox& box) {
    TakeHandler waiter = std::move(box.waiter);
    box.waiter = nullptr;
    box.waiterConn = 0;
    counters_.heldPolls--;
    Reindex(box);
    return waiter;
}

void QORMsgMemoryStore::WakeWaiter(Mailbox& box) {
    if (box.waiterConn == 0 || box.queue.empty() || box.leaseConn != 0) return;
    const std::uint64_t conn = box.waiterConn;
    TakeHandler answer = TakeWaiter(box);
    if (answer(Take{Refusal::None, box.queue.front().body})) LeaseHead(box, conn);
}

void QORMsgMemoryStore::TakeForPoll(const std::string& name, std::uint64_t conn, TakeHandler done) {
    Mailbox* box = FindOrMake(name);
    if (!box) {
        done(Take{Refusal::TooManyMailboxes, nullptr});
        return;
    }
    if (!box->member) {
        box->member = true;
        counters_.members++;
    }
    box->lastPoll = Clock::now();

    if (box->waiterConn != 0) {
        // The older poll's client has most likely given up on it; answering
        // it empty frees its connection, and only the newest poll waits.
        TakeHandler older = TakeWaiter(*box);
        counters_.pollsReplaced++;
        older(Take{});
    }

    if (!box->queue.empty()) {
        // A lease held by another connection ends here: a poll from a new
        // connection means the answer on the old one was probably lost. The
        // rare duplicate this makes is dropped by the receiving peer.
        Body head = box->queue.front().body;
        if (done(Take{Refusal::None, head})) LeaseHead(*box, conn);
        return;
    }
    box->waiter = std::move(done);
    box->waiterConn = conn;
    counters_.heldPolls++;
    Reindex(*box);
}

bool QORMsgMemoryStore::CancelTake(const std::string& name, std::uint64_t conn) {
    Mailbox* box = Find(name);
    if (!box || box->waiterConn != conn) return false;
    box->lastPoll = Clock::now();
    TakeWaiter(*box);
    return true;
}

void QORMsgMemoryStore::Acknowledge(const std::string& name, std::uint64_t conn) {
    Mailbox* box = Find(name);
    if (!box || box->leaseConn != conn || box->queue.empty()) return;
    const std::uint64_t size = box->queue.front().body->size();
    box->queue.pop_front();
    box->bytes -= size;
    box->leaseConn = 0;
    counters_.queuedBytes -= size;
    counters_.queuedMessages--;
    counters_.messagesDelivered++;
    Reindex(*box);
}

void QORMsgMemoryStore::ReleaseLease(const std::string& name, std::uint64_t conn) {
    Mailbox* box = Find(name);
    if (!box || box->leaseConn != conn) return;
    box->leaseConn = 0;
    WakeWaiter(*box);
}

void QORMsgMemoryStore::PutToPeer(const std::string& name, Body body, PutHandler done) {
    // Checked before a mailbox is made or evicted for it: a refused send
    // changes nothing.
    if (counters_.queuedBytes + body->size() > limits_.maxQueuedBytes)
        return done(Refusal::StoreFull);
    Mailbox* box = FindOrMake(name);
    if (!box) return done(Refusal::TooManyMailboxes);
    if (Refusal r = RoomFor(*box, body->size()); r != Refusal::None) return done(r);
    Push(*box, std::move(body));
    done(Refusal::None);
}

void QORMsgMemoryStore::PutToGroup(Body body, PutHandler done) {
    for (const auto& [name, box] : boxes_) {
        if (box.member && RoomFor(box, body->size()) == Refusal::MailboxFull)
            return done(Refusal::MailboxFull);
    }
    // Collected first: waking a held poll must not run while the map is walked.
    std::vector<Mailbox*> members;
    for (auto& [name, box] : boxes_) {
        if (box.member) members.push_back(&box);
    }
    // One copy per member counts against the bound (a restart may have left
    // more queued than it allows).
    const std::uint64_t left = limits_.maxQueuedBytes > counters_.queuedBytes
                                   ? limits_.maxQueuedBytes - counters_.queuedBytes
                                   : 0;
    if (!members.empty() && left / members.size() < body->size()) return done(Refusal::StoreFull);
    for (Mailbox* box : members) Push(*box, body);
    done(Refusal::None);
}

void QORMsgMemoryStore::SweepLingering(Clock::duration linger, SweepHandler done) {
    const auto now = Clock::now();
    std::vector<Dropped> dropped;
    for (auto it = boxes_.begin(); it != boxes_.end();) {
        Mailbox& box = it->second;
        const bool inUse = box.waiterConn != 0 || box.leaseConn != 0;
        if (inUse || now - box.lastPoll < linger) {
            ++it;
            continue;
        }
        if (!box.queue.empty()) dropped.push_back(Dropped{it->first, box.queue.size()});
        counters_.messagesDropped += box.queue.size();
        counters_.queuedMessages -= box.queue.size();
        counters_.queuedBytes -= box.bytes;
        if (box.member) counters_.members--;
        counters_.mailboxesDropped++;
        Unindex(box);
        it = boxes_.erase(it);
    }
    counters_.mailboxes = boxes_.size();
    if (done) done(std::move(dropped));
}

void QORMsgMemoryStore::EndAllTakes() {
    std::vector<TakeHandler> answers;
    for (auto& [name, box] : boxes_) {
        if (box.waiterConn != 0) answers.push_back(TakeWaiter(box));
    }
    for (TakeHandler& answer : answers) answer(Take{});
}

std::vector<QORMsgStore::Saved> QORMsgMemoryStore::Save() const {
    std::vector<Saved> saved;
    saved.reserve(boxes_.size());
    for (const auto& [name, box] : boxes_) {
        Saved s;
        s.name = name;
        s.member = box.member;
        s.messages.reserve(box.queue.size());
        for (const Entry& e : box.queue) s.messages.push_back(*e.body);
        saved.push_back(std::move(s));
    }
    return saved;
}

void QORMsgMemoryStore::Restore(std::vector<Saved> saved) {
    for (Saved& s : saved) {
        Mailbox& box = Make(s.name);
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
        Reindex(box);
    }
    counters_.mailboxes = boxes_.size();
}
