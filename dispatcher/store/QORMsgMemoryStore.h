// QORMsgMemoryStore.h - the mailboxes in the dispatcher's own memory.
//
// The store the dispatcher runs with unless told otherwise: nothing outside
// the process, every operation completes before it returns. What it holds
// is lost when the process dies, unless the state file saved it at a
// graceful stop.
//
// A sweep drops the mailboxes that lingered out in steps of a bounded time
// (kSweepStepTime): it looks at those polled longest ago only, takes each
// dropped mailbox out of the table whole, in constant time, and frees its
// messages a slice per step, so that a large mailbox's expiry does not hold
// up the requests around it. (Not on a thread of lower priority: it would
// free under the allocator's lock, which the I/O thread then waits for
// while other work on the core keeps the freeing thread from running.)
//
// It has every role: the mailboxes, the views, and the persistence of a
// store whose mailboxes end with the process.
//
// Not thread-safe: one caller at a time (QORMsgStrandStore's lock).
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatcher/store/QORMsgMailboxes.h"
#include "dispatcher/store/QORMsgSendIds.h"
#include "dispatcher/store/QORMsgStorePersistence.h"
#include "dispatcher/store/QORMsgStoreViews.h"

class QORMsgMemoryStore final : public QORMsgMailboxes,
                                public QORMsgStoreViews,
                                public QORMsgStorePersistence {
  public:
    // `firstId`: where fresh mailbox counters start. The default is the
    // wall clock in microseconds, so that a run's ids start above those a
    // run before it can have given (ids go up by one per message).
    explicit QORMsgMemoryStore(Limits limits, std::uint64_t firstId = ClockFirstId());
    // About the longest one sweep step works before it hands the thread back
    // (at least one mailbox is dropped, or one message freed, per step).
    static constexpr auto kSweepStepTime = std::chrono::microseconds(50);

    static std::uint64_t ClockFirstId();

    // The mailboxes.
    void TakeForPoll(const std::string& name, std::uint64_t conn, std::uint64_t ack,
                     TakeHandler done) override;
    void AcknowledgeOnly(const std::string& name, std::uint64_t ack, PutHandler done) override;
    bool CancelTake(const std::string& name, std::uint64_t conn) override;
    void PutToPeer(const std::string& name, Body body, const std::string& sendId,
                   const std::string& sender, PutHandler done) override;
    void PutToGroup(Body body, const std::string& sendId, const std::string& sender,
                    PutHandler done) override;
    void SweepLingering(Clock::duration linger, SweepHandler done) override;
    void EndAllTakes() override;

    // The views.
    std::string Kind() const override { return "memory"; }
    Counters GetCounters() const override { return counters_; }
    void ListMailboxes(const MailboxQuery& query, ListHandler done) override;
    void DescribeMailbox(const std::string& name, std::size_t messages,
                         DescribeHandler done) override;

    // The persistence.
    std::vector<Saved> Save() const override;
    void Restore(std::vector<Saved> saved) override;
    std::vector<Saved> SaveMembership() const override;
    void SetMembershipListener(std::function<void()> changed) override;
    void KeepGroupBacklog(Clock::time_point acceptUntil, Clock::duration keep) override;

  private:
    struct Entry {
        Body body;
        std::uint64_t id = 0;
        bool answeredBefore = false;  // its answer went out once and was not acknowledged
        Clock::time_point queued;     // when it was put in (or restored)
        std::uint64_t accepted = 0;   // the store's acceptance order (0: restored)
    };
    // The mailboxes that may give way to a new name (empty, no waiting
    // poll), least recently polled first; the key's second half is the
    // mailbox's serial, which keeps equal times apart.
    using Evictable = std::map<std::pair<Clock::time_point, std::uint64_t>, const std::string*>;

    struct Mailbox;
    // Every mailbox, least recently polled first.
    using ByPoll = std::list<Mailbox*>;

    struct Mailbox {
        // Ids ascending. A list, not a deque: an empty deque still holds a
        // block of its own, and most mailboxes are empty, waiting polls.
        std::list<Entry> queue;
        std::uint64_t nextId = 0;  // id of the next message pushed
        std::uint64_t bytes = 0;
        bool member = false;               // polled at least once: receives group sends
        std::uint64_t waiterConn = 0;      // connection whose poll waits; 0: none
        TakeHandler waiter;                // answers that waiting poll
        Clock::time_point lastPoll;        // last poll activity, or creation (see Touch)
        ByPoll::iterator byPoll;           // its place in byPoll_
        bool polled = false;               // a poll came since it was made
        std::uint64_t delivered = 0;       // messages acknowledged and removed
        std::uint64_t redelivered = 0;     // answers given again
        const std::string* key = nullptr;  // its name: the key in boxes_
        std::uint64_t serial = 0;          // order of creation
        std::optional<Evictable::iterator> evictable;  // its place in evictable_, if any
        // Messages put here by sender name, at most kMaxSendersCounted
        // names (a vector: most mailboxes hear from few, and it is empty
        // for free); those of other names in otherSenders.
        std::vector<SenderCount> senders;
        std::uint64_t otherSenders = 0;
    };
    using Boxes = std::unordered_map<std::string, Mailbox>;
    struct BacklogEntry {
        Body body;
        Clock::time_point sent;
        std::string sendId;          // "" for a send without one
        std::uint64_t accepted = 0;  // the store's acceptance order
    };

    Mailbox* Find(const std::string& name);
    static void CountSender(Mailbox& box, const std::string& sender);
    // Makes the mailbox if missing, evicting an empty one when the table is
    // full; null when none can give way.
    Mailbox* FindOrMake(const std::string& name);
    Mailbox& Make(const std::string& name);
    bool EvictOne();
    // Erases `box` (an empty mailbox) from the table and its indexes.
    void Erase(Mailbox& box);
    // Poll activity: the mailbox's linger time starts again.
    void Touch(Mailbox& box);
    // The bytes the bound counts: those queued, those of dropped mailboxes
    // not freed yet, and the group backlog's.
    std::uint64_t HeldBytes() const {
        return counters_.queuedBytes + droppedBytes_ + backlogBytes_;
    }
    // Frees the messages and mailboxes of dropped_ until `until`.
    void FreeDropped(Clock::time_point until);
    // Puts `box` in evictable_ or takes it out, as its state now says. Every
    // operation that changes a mailbox's queue, waiter or poll time calls it.
    void Reindex(Mailbox& box);
    void Unindex(Mailbox& box);
    // Refusal::None, MailboxFull or StoreFull for `size` more bytes in `box`.
    Refusal RoomFor(const Mailbox& box, std::uint64_t size) const;
    // Queues `body`, the `accepted`-th send the store took, at the tail.
    void Push(Mailbox& box, Body body, std::uint64_t accepted);
    // Hands the head to the waiting poll, if both exist.
    void WakeWaiter(Mailbox& box);
    // Takes the waiting poll's handler out of the mailbox.
    TakeHandler TakeWaiter(Mailbox& box);
    // Marks the head as answered (once more: redelivered).
    void AnswerHead(Mailbox& box);
    // Removes the head (it was acknowledged).
    void PopHead(Mailbox& box);
    void AcknowledgeUpTo(Mailbox& box, std::uint64_t id);
    // A name became a member: the backlog goes into its mailbox, merged with
    // what it holds in the order the store accepted them.
    void Join(Mailbox& box);
    void DropExpiredBacklog(Clock::time_point now);
    void MembershipChanged() const;
    MailboxInfo Info(const Mailbox& box, Clock::time_point now) const;

    Limits limits_;
    // The send ids each mailbox took within limits_.dedupWindowMs; the
    // group backlog's under the empty name, which no mailbox has.
    QORMsgSendIds sendIds_;
    // Where a fresh mailbox's counter starts: above every id this store
    // has given, and at start above those of any earlier run.
    std::uint64_t nextFreshId_;
    Boxes boxes_;
    // Poll times only grow and each one moves its mailbox to the back, so
    // the list is in order of lastPoll: a sweep stops at the first mailbox
    // polled within the linger time.
    ByPoll byPoll_;
    // Mailboxes dropped, taken out of the table, not freed yet; their
    // messages' bytes.
    std::deque<Boxes::node_type> dropped_;
    std::uint64_t droppedBytes_ = 0;
    Evictable evictable_;
    std::uint64_t nextSerial_ = 1;
    // Counts the sends accepted (a group send once): the order in which a
    // name's backlog and mailbox are merged.
    std::uint64_t accepted_ = 0;
    Counters counters_;

    std::deque<BacklogEntry> backlog_;  // oldest first
    std::uint64_t backlogBytes_ = 0;
    Clock::time_point backlogAcceptUntil_;  // group sends join the backlog before this
    Clock::duration backlogKeep_{0};        // how long an entry is kept after its send
    std::function<void()> membershipChanged_;
};
