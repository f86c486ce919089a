#include "dispatcher/store/QORMsgMemoryStore.h"

#include <algorithm>
#include <utility>

QORMsgMemoryStore::QORMsgMemoryStore(Limits limits, std::uint64_t firstId)
    : limits_(limits),
      sendIds_(std::chrono::milliseconds(limits.dedupWindowMs)),
      nextFreshId_(std::max<std::uint64_t>(firstId, 1)) {}

std::uint64_t QORMsgMemoryStore::ClockFirstId() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
               std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
           1;
}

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
        box.byPoll = byPoll_.insert(byPoll_.end(), &box);
        // Above every id this store gave: a name made again after its
        // mailbox went never meets an id its client may still acknowledge.
        box.nextId = nextFreshId_;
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
    const bool wasMember = box.member;
    if (wasMember) counters_.members--;
    Erase(box);
    counters_.mailboxes = boxes_.size();
    counters_.mailboxesEvicted++;
    if (wasMember) MembershipChanged();
    return true;
}

void QORMsgMemoryStore::Erase(Mailbox& box) {
    Unindex(box);
    byPoll_.erase(box.byPoll);
    boxes_.erase(boxes_.find(*box.key));
}

void QORMsgMemoryStore::Touch(Mailbox& box) {
    box.lastPoll = Clock::now();
    byPoll_.splice(byPoll_.end(), byPoll_, box.byPoll);
}

void QORMsgMemoryStore::Unindex(Mailbox& box) {
    if (!box.evictable) return;
    evictable_.erase(*box.evictable);
    box.evictable.reset();
}

void QORMsgMemoryStore::Reindex(Mailbox& box) {
    Unindex(box);
    if (box.queue.empty() && box.waiterConn == 0) {
        box.evictable = evictable_.emplace(std::make_pair(box.lastPoll, box.serial), box.key).first;
    }
}

QORMsgStore::Refusal QORMsgMemoryStore::RoomFor(const Mailbox& box, std::uint64_t size) const {
    if (box.queue.size() >= limits_.maxMessages || box.bytes + size > limits_.maxBytes)
        return Refusal::MailboxFull;
    if (HeldBytes() + size > limits_.maxQueuedBytes) return Refusal::StoreFull;
    return Refusal::None;
}

void QORMsgMemoryStore::Push(Mailbox& box, Body body, std::uint64_t accepted) {
    box.bytes += body->size();
    counters_.queuedBytes += body->size();
    counters_.queuedMessages++;
    counters_.messagesQueued++;
    box.queue.push_back(Entry{std::move(body), box.nextId++, false, Clock::now(), accepted});
    nextFreshId_ = std::max(nextFreshId_, box.nextId);
    Reindex(box);
    WakeWaiter(box);
}

void QORMsgMemoryStore::AnswerHead(Mailbox& box) {
    Entry& head = box.queue.front();
    if (head.answeredBefore) {
        counters_.messagesRedelivered++;
        box.redelivered++;
    }
    head.answeredBefore = true;
}

void QORMsgMemoryStore::PopHead(Mailbox& box) {
    const std::uint64_t size = box.queue.front().body->size();
    box.queue.pop_front();
    box.bytes -= size;
    counters_.queuedBytes -= size;
    counters_.queuedMessages--;
    counters_.messagesDelivered++;
    box.delivered++;
    Reindex(box);
}

void QORMsgMemoryStore::AcknowledgeUpTo(Mailbox& box, std::uint64_t id) {
    // An id this mailbox has not given out comes from an earlier run whose
    // counter was lost, or is made up: it proves nothing was read.
    if (id >= box.nextId) return;
    while (!box.queue.empty() && box.queue.front().id <= id) PopHead(box);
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
    if (box.waiterConn == 0 || box.queue.empty()) return;
    TakeHandler answer = TakeWaiter(box);
    const Entry& head = box.queue.front();
    if (answer(Take{Refusal::None, head.body, head.id, false})) AnswerHead(box);
}

void QORMsgMemoryStore::Join(Mailbox& box) {
    box.member = true;
    counters_.members++;
    const auto now = Clock::now();
    DropExpiredBacklog(now);
    if (!backlog_.empty()) {
        // Merged by acceptance: a sender's group and direct sends reach the
        // name in the order it sent them. Beyond the mailbox's caps if need
        // be: each of these sends was answered 200, and the backlog is
        // bounded by the store's bytes.
        auto at = box.queue.begin();
        for (const BacklogEntry& e : backlog_) {
            while (at != box.queue.end() && at->accepted < e.accepted) ++at;
            box.queue.insert(at, Entry{e.body, 0, false, now, e.accepted});
            box.bytes += e.body->size();
            counters_.queuedBytes += e.body->size();
            counters_.queuedMessages++;
            counters_.messagesQueued++;
            // The member took that send: its retry must not bring it again.
            sendIds_.Remember(*box.key, e.sendId, now);
        }
        // Numbered again in their new order. No poll has been answered from
        // a mailbox that was no member, so no client holds one of its ids.
        // They start at the old head's id (or the next one when a backlog
        // message comes first): above every id given before it was made.
        std::uint64_t id = box.queue.front().id != 0 ? box.queue.front().id : box.nextId;
        for (Entry& e : box.queue) e.id = id++;
        box.nextId = std::max(box.nextId, id);
        nextFreshId_ = std::max(nextFreshId_, box.nextId);
        Reindex(box);
    }
    MembershipChanged();
}

void QORMsgMemoryStore::MembershipChanged() const {
    if (membershipChanged_) membershipChanged_();
}

void QORMsgMemoryStore::TakeForPoll(const std::string& name, std::uint64_t conn, std::uint64_t ack,
                                    TakeHandler done) {
    Mailbox* box = FindOrMake(name);
    if (!box) {
        done(Take{Refusal::TooManyMailboxes, nullptr, 0, false});
        return;
    }
    if (!box->member) Join(*box);
    Touch(*box);
    box->polled = true;
    AcknowledgeUpTo(*box, ack);

    if (box->waiterConn != 0) {
        // Only the newest poll waits. The older one is told why it ends, so
        // that its client backs off instead of coming straight back and
        // taking the name again: two pollers of one name would otherwise
        // replace each other as fast as the network goes.
        TakeHandler older = TakeWaiter(*box);
        counters_.pollsReplaced++;
        older(Take{Refusal::None, nullptr, 0, true});
    }

    if (!box->queue.empty()) {
        const Entry& head = box->queue.front();
        if (done(Take{Refusal::None, head.body, head.id, false})) AnswerHead(*box);
        return;
    }
    box->waiter = std::move(done);
    box->waiterConn = conn;
    counters_.heldPolls++;
    Reindex(*box);
}

void QORMsgMemoryStore::AcknowledgeOnly(const std::string& name, std::uint64_t ack,
                                        PutHandler done) {
    if (Mailbox* box = Find(name)) {
        Touch(*box);
        AcknowledgeUpTo(*box, ack);
        Reindex(*box);
    }
    done(Refusal::None);
}

bool QORMsgMemoryStore::CancelTake(const std::string& name, std::uint64_t conn) {
    Mailbox* box = Find(name);
    if (!box || box->waiterConn != conn) return false;
    Touch(*box);
    TakeWaiter(*box);
    return true;
}

void QORMsgMemoryStore::CountSender(Mailbox& box, const std::string& sender) {
    for (SenderCount& s : box.senders) {
        if (s.name == sender) {
            s.messages++;
            return;
        }
    }
    if (box.senders.size() >= kMaxSendersCounted) {
        box.otherSenders++;
        return;
    }
    box.senders.push_back(SenderCount{sender, 1});
}

void QORMsgMemoryStore::PutToPeer(const std::string& name, Body body, const std::string& sendId,
                                  const std::string& sender, PutHandler done) {
    const auto now = Clock::now();
    // A repeat is answered as stored before any cap: it was stored (and
    // its sender counted then).
    if (sendIds_.Seen(name, sendId, now)) return done(Refusal::None);
    // Checked before a mailbox is made or evicted for it: a refused send
    // changes nothing.
    if (HeldBytes() + body->size() > limits_.maxQueuedBytes) return done(Refusal::StoreFull);
    Mailbox* box = FindOrMake(name);
    if (!box) return done(Refusal::TooManyMailboxes);
    if (Refusal r = RoomFor(*box, body->size()); r != Refusal::None) return done(r);
    Push(*box, std::move(body), ++accepted_);
    CountSender(*box, sender);
    sendIds_.Remember(name, sendId, now);
    done(Refusal::None);
}

void QORMsgMemoryStore::PutToGroup(Body body, const std::string& sendId, const std::string& sender,
                                   PutHandler done) {
    const auto now = Clock::now();
    // Members that took this send before are left out, of the checks too.
    const auto takes = [&](const std::string& name, const Mailbox& box) {
        return box.member && !sendIds_.Seen(name, sendId, now);
    };
    for (const auto& [name, box] : boxes_) {
        if (takes(name, box) && RoomFor(box, body->size()) == Refusal::MailboxFull)
            return done(Refusal::MailboxFull);
    }
    const bool keep = now < backlogAcceptUntil_ && !sendIds_.Seen({}, sendId, now);
    if (keep) {
        DropExpiredBacklog(now);
        if (backlog_.size() >= limits_.backlogMaxMessages) return done(Refusal::BacklogFull);
    }
    // Collected first: waking a held poll must not run while the map is walked.
    std::vector<std::pair<const std::string*, Mailbox*>> members;
    for (auto& [name, box] : boxes_) {
        if (takes(name, box)) members.emplace_back(&name, &box);
    }
    // One copy per member, and the backlog's, count against the bound (a
    // restart may have left more queued than it allows).
    const std::uint64_t copies = members.size() + (keep ? 1 : 0);
    const std::uint64_t left =
        limits_.maxQueuedBytes > HeldBytes() ? limits_.maxQueuedBytes - HeldBytes() : 0;
    if (copies > 0 && left / copies < body->size()) return done(Refusal::StoreFull);
    const std::uint64_t accepted = ++accepted_;
    for (auto& [name, box] : members) {
        Push(*box, body, accepted);
        CountSender(*box, sender);
        sendIds_.Remember(*name, sendId, now);
    }
    if (keep) {
        sendIds_.Remember({}, sendId, now);
        backlogBytes_ += body->size();
        backlog_.push_back(BacklogEntry{std::move(body), now, sendId, accepted});
        counters_.groupBacklog = backlog_.size();
    }
    done(Refusal::None);
}

void QORMsgMemoryStore::KeepGroupBacklog(Clock::time_point acceptUntil, Clock::duration keep) {
    backlogAcceptUntil_ = acceptUntil;
    backlogKeep_ = keep;
}

void QORMsgMemoryStore::DropExpiredBacklog(Clock::time_point now) {
    while (!backlog_.empty() && now - backlog_.front().sent >= backlogKeep_) {
        backlogBytes_ -= backlog_.front().body->size();
        backlog_.pop_front();
    }
    counters_.groupBacklog = backlog_.size();
}

void QORMsgMemoryStore::SetMembershipListener(std::function<void()> changed) {
    membershipChanged_ = std::move(changed);
}

void QORMsgMemoryStore::SweepLingering(Clock::duration linger, SweepHandler done) {
    const auto now = Clock::now();
    const auto until = now + kSweepStepTime;
    DropExpiredBacklog(now);
    std::vector<Dropped> dropped;
    bool membersLeft = false;
    bool more = false;
    std::size_t checked = 0;
    for (auto it = byPoll_.begin(); it != byPoll_.end() && now - (*it)->lastPoll >= linger;) {
        Mailbox& box = **(it++);
        // In use: stays, and is looked at again by each sweep. There are at
        // most as many as connections (a held poll each).
        if (box.waiterConn != 0) continue;
        // The clock is read now and then: erasing a mailbox takes far less.
        if (++checked % 32 == 0 && Clock::now() >= until) {
            more = true;
            break;
        }
        if (!box.queue.empty()) dropped.push_back(Dropped{*box.key, box.queue.size()});
        // No longer queued (the gauges say so at once), but still held
        // until freed: the bytes count against the bound until then, so
        // that new sends cannot take the room twice.
        counters_.messagesDropped += box.queue.size();
        counters_.queuedMessages -= box.queue.size();
        counters_.queuedBytes -= box.bytes;
        if (box.member) {
            counters_.members--;
            membersLeft = true;
        }
        counters_.mailboxesDropped++;
        Unindex(box);
        byPoll_.erase(box.byPoll);
        droppedBytes_ += box.bytes;
        dropped_.push_back(boxes_.extract(boxes_.find(*box.key)));
    }
    counters_.mailboxes = boxes_.size();
    if (!more && !dropped_.empty()) {
        FreeDropped(until);
        more = !dropped_.empty();
    }
    if (membersLeft) MembershipChanged();
    if (done) done(std::move(dropped), more);
}

void QORMsgMemoryStore::FreeDropped(Clock::time_point until) {
    // The clock is read after every large message (its free may give its
    // pages back to the system: about 0.1 ms for 1 MiB) and every few small
    // ones; one message or mailbox at least is freed per step.
    constexpr std::uint64_t kBytesPerClockRead = 16 << 10;
    constexpr std::uint64_t kEntryCost = 512;  // a small free, in bytes' worth
    std::uint64_t sinceRead = 0;
    while (!dropped_.empty()) {
        auto& queue = dropped_.front().mapped().queue;
        if (queue.empty()) {
            dropped_.pop_front();
            sinceRead += kEntryCost;
        } else {
            const std::uint64_t size = queue.front().body->size();
            queue.pop_front();
            droppedBytes_ -= size;
            sinceRead += size + kEntryCost;
        }
        if (sinceRead >= kBytesPerClockRead) {
            sinceRead = 0;
            if (Clock::now() >= until) return;
        }
    }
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
        s.nextId = box.nextId;
        s.firstId = box.queue.empty() ? box.nextId : box.queue.front().id;
        s.messages.reserve(box.queue.size());
        for (const Entry& e : box.queue) s.messages.push_back(*e.body);
        saved.push_back(std::move(s));
    }
    return saved;
}

std::vector<QORMsgStore::Saved> QORMsgMemoryStore::SaveMembership() const {
    std::vector<Saved> saved;
    for (const auto& [name, box] : boxes_) {
        if (!box.member) continue;
        Saved s;
        s.name = name;
        s.member = true;
        s.nextId = box.nextId;
        s.firstId = box.nextId;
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
        // The saved ids are kept when they fit behind what the mailbox holds
        // (they always do for a file this store wrote); otherwise the
        // messages get fresh ones, as a merge must.
        const bool keepIds = s.firstId != 0 && s.firstId + s.messages.size() <= s.nextId &&
                             (box.queue.empty() || s.firstId > box.queue.back().id);
        std::uint64_t id = keepIds ? s.firstId : box.nextId;
        for (std::string& m : s.messages) {
            box.bytes += m.size();
            counters_.queuedBytes += m.size();
            counters_.queuedMessages++;
            box.queue.push_back(Entry{std::make_shared<const std::string>(std::move(m)), id++,
                                      false, Clock::now()});
        }
        box.nextId = std::max({box.nextId, id, s.nextId});
        nextFreshId_ = std::max(nextFreshId_, box.nextId);
        Reindex(box);
    }
    counters_.mailboxes = boxes_.size();
}

QORMsgStore::MailboxInfo QORMsgMemoryStore::Info(const Mailbox& box, Clock::time_point now) const {
    MailboxInfo info;
    info.name = *box.key;
    info.member = box.member;
    info.queuedMessages = box.queue.size();
    info.queuedBytes = box.bytes;
    if (!box.queue.empty()) info.oldestAge = now - box.queue.front().queued;
    if (box.polled) info.lastPollAge = now - box.lastPoll;
    info.pollHeld = box.waiterConn != 0;
    info.delivered = box.delivered;
    info.redelivered = box.redelivered;
    return info;
}

void QORMsgMemoryStore::ListMailboxes(const MailboxQuery& query, ListHandler done) {
    // The table is a hash map: the matching names are sorted on each call,
    // which an operator's page, asked for once a second, can afford.
    std::vector<const Mailbox*> matching;
    MailboxPage page;
    for (const auto& [name, box] : boxes_) {
        if (name.compare(0, query.prefix.size(), query.prefix) != 0) continue;
        page.matching++;
        if (!query.after.empty() && name <= query.after) continue;
        matching.push_back(&box);
    }
    const auto byName = [](const Mailbox* a, const Mailbox* b) { return *a->key < *b->key; };
    const std::size_t shown = std::min(query.limit, matching.size());
    std::partial_sort(matching.begin(), matching.begin() + static_cast<std::ptrdiff_t>(shown),
                      matching.end(), byName);
    const auto now = Clock::now();
    page.mailboxes.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) page.mailboxes.push_back(Info(*matching[i], now));
    page.more = matching.size() > shown;
    done(std::move(page));
}

void QORMsgMemoryStore::DescribeMailbox(const std::string& name, std::size_t messages,
                                        DescribeHandler done) {
    MailboxDetail detail;
    const auto it = boxes_.find(name);
    if (it == boxes_.end()) return done(std::move(detail));
    const Mailbox& box = it->second;
    const auto now = Clock::now();
    detail.found = true;
    detail.info = Info(box, now);
    detail.senders = box.senders;
    std::sort(detail.senders.begin(), detail.senders.end(),
              [](const SenderCount& a, const SenderCount& b) { return a.name < b.name; });
    detail.otherSenders = box.otherSenders;
    for (const Entry& e : box.queue) {
        if (detail.head.size() >= messages) break;
        detail.head.push_back(MessageInfo{e.id, e.body->size(), now - e.queued, e.answeredBefore});
    }
    done(std::move(detail));
}
