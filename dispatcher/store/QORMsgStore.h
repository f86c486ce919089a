// QORMsgStore.h - where the dispatcher's mailboxes live, and their rules.
//
// One mailbox per peer name, first in, first out. A poll takes the head
// message of its mailbox; the message is then "leased" to the connection
// whose answer carries it, and leaves the mailbox only when that connection
// acknowledges it. A lease that ends otherwise leaves the message at the
// head, to be answered again. A mailbox that polled once is a group member
// and receives every group send.
//
// The store is the only place that knows mailbox internals; the HTTP side
// speaks to it through the operations below, by name and connection id.
// An implementation may keep its mailboxes in this process or in another
// one, so every operation that may need the mailboxes' owner completes
// through a handler instead of returning a result.
//
// Threading: every operation is called on the dispatcher's I/O thread, and
// every handler runs on it too. A handler may run before the call that was
// given it returns (a store in this process) or later (a store that must ask
// another process); callers must cope with both and must not call back into
// the store from inside a handler.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QORMsgStore {
  public:
    using Body = std::shared_ptr<const std::string>;
    using Clock = std::chrono::steady_clock;

    // The caps a store enforces.
    struct Limits {
        std::uint64_t maxMessages = 10000;      // per mailbox
        std::uint64_t maxBytes = 256ull << 20;  // per mailbox
        std::uint64_t maxMailboxes = 10000;
        std::uint64_t maxQueuedBytes = 1ull << 30;  // in all mailboxes together
    };

    enum class Refusal {
        None,              // accepted
        TooManyMailboxes,  // a new mailbox would pass Limits::maxMailboxes
        MailboxFull,       // a mailbox would pass its message or byte cap
        Unavailable,       // the store cannot be reached now (see Unavailable())
        StoreFull,         // the bytes queued in all would pass Limits::maxQueuedBytes
    };

    // What a poll is answered with: a refusal, the head message (now leased
    // to the poll's connection), or neither (an empty answer: the hold was
    // ended by a newer poll or by the dispatcher stopping).
    struct Take {
        Refusal refusal = Refusal::None;
        Body body;
    };

    // Answers a poll. Returns false when the poll's connection cannot take
    // the answer any more; a message it carried is then not leased and stays
    // for the next poll.
    using TakeHandler = std::function<bool(Take)>;
    // Says whether a send was queued.
    using PutHandler = std::function<void(Refusal)>;

    // Upper bounds, in seconds, of the round-trip time histogram.
    static constexpr std::size_t kRoundTripBuckets = 10;
    static constexpr std::array<double, kRoundTripBuckets> kRoundTripBounds = {
        0.0005, 0.001, 0.002, 0.005, 0.01, 0.025, 0.05, 0.1, 0.5, 2.5};

    // Gauges and counters; a store in another process reports them as of
    // its last Refresh.
    struct Counters {
        std::uint64_t mailboxes = 0;
        std::uint64_t members = 0;
        std::uint64_t queuedMessages = 0;
        std::uint64_t queuedBytes = 0;
        std::uint64_t heldPolls = 0;
        std::uint64_t messagesQueued = 0;
        std::uint64_t messagesDelivered = 0;
        std::uint64_t messagesRedelivered = 0;
        std::uint64_t messagesDropped = 0;
        std::uint64_t mailboxesDropped = 0;
        std::uint64_t pollsReplaced = 0;
        std::uint64_t mailboxesEvicted = 0;  // empty ones that made room for a new name

        // The store's link to its other process, if it has one.
        bool storeUp = true;                // reachable now
        std::uint64_t storeReconnects = 0;  // connections made again after a loss
        std::uint64_t storeRoundTrips = 0;  // requests answered
        double storeRoundTripSeconds = 0;   // their round-trip times, summed
        // Of them, those at most kRoundTripBounds[i] (cumulative).
        std::array<std::uint64_t, kRoundTripBuckets> storeRoundTripBuckets{};
    };

    // A mailbox that SweepLingering dropped with messages still in it.
    struct Dropped {
        std::string name;
        std::uint64_t messages = 0;
    };
    // Receives, once per sweep, the mailboxes dropped that were not empty.
    using SweepHandler = std::function<void(std::vector<Dropped>)>;

    // What the state file keeps of a mailbox.
    struct Saved {
        std::string name;
        bool member = false;
        std::vector<std::string> messages;  // oldest first
    };

    virtual ~QORMsgStore() = default;

    // Open starts what the store needs outside the process (a connection
    // that keeps itself up). Called once, on the I/O thread, before any
    // other operation. Close lets go of it again; called once the I/O
    // thread has ended (or never ran), from the controlling thread; the
    // counters stay readable.
    virtual void Open() {}
    virtual void Close() {}

    // Unavailable says why the store cannot be reached now; empty when it
    // can. Operations meanwhile complete with Refusal::Unavailable.
    virtual std::string Unavailable() const { return {}; }

    // Refresh brings the counters up to date and then calls `done`, at
    // once for a store in this process. It reflects every operation
    // completed before it was called.
    virtual void Refresh(std::function<void()> done) { done(); }

    // A mailbox is made for a new name; when the table is full, the least
    // recently polled mailbox that is empty and has no waiting poll gives
    // way to it (it holds nothing, and its peer's next poll makes it again).
    // Only when none can give way is the new name refused.
    //
    // TakeForPoll handles a poll for `name` arriving on connection `conn`.
    // The mailbox is made if missing and becomes a group member. `done` is
    // called exactly once, unless CancelTake comes first: at once with the
    // head message or a refusal, or, when the mailbox is empty, later with
    // the first message that arrives (the wake-up) or with nothing when a
    // newer poll for the same name or EndAllTakes ends this one. When the
    // head is leased to another connection, that lease ends (its answer was
    // probably lost) and the head goes to this poll.
    virtual void TakeForPoll(const std::string& name, std::uint64_t conn, TakeHandler done) = 0;

    // CancelTake ends the waiting poll of `conn` for `name` (its hold ran out
    // or its connection closed); its handler is then never called. Returns
    // false when it was answered already or never waited.
    virtual bool CancelTake(const std::string& name, std::uint64_t conn) = 0;

    // Acknowledge removes the head of `name` if it is leased to `conn`.
    virtual void Acknowledge(const std::string& name, std::uint64_t conn) = 0;

    // ReleaseLease ends the lease of `conn` on the head of `name`, leaving
    // the message at the head for the next poll.
    virtual void ReleaseLease(const std::string& name, std::uint64_t conn) = 0;

    // PutToPeer queues `body` for `name`, making its mailbox if missing (it
    // is no group member until it polls).
    virtual void PutToPeer(const std::string& name, Body body, PutHandler done) = 0;

    // PutToGroup queues `body` for every member, or for none when any
    // member's mailbox is full or all the copies together would pass
    // Limits::maxQueuedBytes, so that a retry duplicates nothing.
    virtual void PutToGroup(Body body, PutHandler done) = 0;

    // SweepLingering drops every mailbox that no poll has asked for during
    // `linger`; one with a waiting poll or a leased head is in use and stays.
    // `done` then receives those dropped with messages in them, so that the
    // loss can be told (a send to a misspelt name ends there).
    virtual void SweepLingering(Clock::duration linger, SweepHandler done) = 0;

    // EndAllTakes answers every waiting poll with nothing (the dispatcher is
    // stopping). A store in another process then closes its links once
    // what it sent is answered; later operations may complete Unavailable.
    virtual void EndAllTakes() = 0;

    virtual Counters GetCounters() const = 0;

    // Save and Restore carry the mailboxes across a restart through the
    // state file. They are called only while no I/O thread runs. Restore
    // adds what was saved as it was, caps notwithstanding, so nothing
    // accepted before a restart is lost; names seen twice merge.
    virtual std::vector<Saved> Save() const = 0;
    virtual void Restore(std::vector<Saved> saved) = 0;
};
