// QORMsgStore.h - where the dispatcher's mailboxes live, and their rules.
//
// One mailbox per peer name, first in, first out. Every message gets an id
// from its mailbox's counter, which only grows and never repeats (it goes
// on across a save and restore, and a fresh counter starts above any id an
// earlier run can have given). A poll takes the head message of its
// mailbox, which leaves the mailbox only when it is acknowledged:
//   - explicitly: a poll that carries an acknowledgement N removes every
//     message up to id N, whatever connection it comes on; the head is
//     answered again until then;
//   - or, for pollers that send none, by the connection rule: the message
//     is "leased" to the connection whose answer carries it, and the next
//     request on that connection acknowledges it. A lease that ends
//     otherwise leaves the message at the head, to be answered again.
// A mailbox that polled once is a group member and receives every group
// send. A store told to keep a group backlog (after a start without known
// members) also hands the recent group sends to each name on its first poll.
//
// The store is the only place that knows mailbox internals; the HTTP side
// speaks to it through the operations below, by name and connection id.
// An implementation may keep its mailboxes in this process or in another
// one, so every operation that may need the mailboxes' owner completes
// through a handler instead of returning a result.
//
// Threading: every operation is called on the dispatcher's store strand
// (one thread at a time: the only I/O thread, or, with more than one,
// through QORMsgStrandStore), and every handler runs on it too. A handler may run before the call
// that was given it returns (a store in this process) or later (a store that must ask another
// process); callers must cope with both and must not call back into the store from inside a
// handler.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
        // How long a send id is remembered per mailbox: a send that comes
        // again with the same id within it is answered as stored, and
        // stored nothing. 0: sends are never taken for repeats.
        std::uint64_t dedupWindowMs = 120000;
        // Group sends the group backlog keeps (see KeepGroupBacklog); its
        // bytes count against maxQueuedBytes with the mailboxes'.
        std::uint64_t backlogMaxMessages = 100000;
    };

    enum class Refusal {
        None,              // accepted
        TooManyMailboxes,  // a new mailbox would pass Limits::maxMailboxes
        MailboxFull,       // a mailbox would pass its message or byte cap
        Unavailable,       // the store cannot be reached now (see Unavailable())
        StoreFull,         // the bytes queued in all would pass Limits::maxQueuedBytes
        BacklogFull,       // the group backlog would pass Limits::backlogMaxMessages
        Busy,              // a send, while the store is behind (QORMsgStoreAdmission)
    };

    // What a poll is answered with: a refusal, the head message and its id
    // (leased to the poll's connection under the connection rule), the news
    // that a newer poll for the same name took its place, or nothing (an
    // empty answer: the dispatcher is stopping).
    struct Take {
        Refusal refusal = Refusal::None;
        Body body;
        std::uint64_t id = 0;   // the message's id in its mailbox, with a body
        bool replaced = false;  // a newer poll for the name ended this one
    };

    // What a poll acknowledges: nothing (a poller under the connection
    // rule), or every message up to an id (0: none yet, but the poller
    // acknowledges explicitly, so its answers are never leased).
    using Ack = std::optional<std::uint64_t>;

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
        std::uint64_t groupBacklog = 0;      // group sends kept for names not seen yet
        std::uint64_t storeDataLost = 0;     // times the store came back without its data

        // The store's link to its other process, if it has one.
        bool storeUp = true;                // reachable now
        std::uint64_t storeReconnects = 0;  // connections made again after a loss
        std::uint64_t storeRoundTrips = 0;  // requests answered
        double storeRoundTripSeconds = 0;   // their round-trip times, summed
        // Of them, those at most kRoundTripBounds[i] (cumulative).
        std::array<std::uint64_t, kRoundTripBuckets> storeRoundTripBuckets{};
        std::uint64_t storeInFlight = 0;        // requests sent, not answered yet
        double storeOldestInFlightSeconds = 0;  // how long the oldest of them has waited
        std::uint64_t storeBusy = 0;            // sends refused Busy
    };

    // A mailbox that SweepLingering dropped with messages still in it.
    struct Dropped {
        std::string name;
        std::uint64_t messages = 0;
    };
    // Receives, once per sweep step, the mailboxes dropped that were not
    // empty, and whether work is left for another step (see SweepLingering).
    using SweepHandler = std::function<void(std::vector<Dropped>, bool more)>;

    // What the state file keeps of a mailbox.
    struct Saved {
        std::string name;
        bool member = false;
        std::uint64_t nextId = 0;           // id the next message gets; 0: not known
        std::uint64_t firstId = 0;          // id of messages[0]; the others follow on
        std::vector<std::string> messages;  // oldest first
    };
    using SaveHandler = std::function<void(std::vector<Saved>)>;

    // The operator's view, read by the admin API: what a mailbox holds and
    // how its peer polls, never a message's bytes.
    struct MailboxInfo {
        std::string name;
        bool member = false;  // receives group sends
        std::uint64_t queuedMessages = 0;
        std::uint64_t queuedBytes = 0;
        std::optional<Clock::duration> oldestAge;    // of the head message; none when empty
        std::optional<Clock::duration> lastPollAge;  // since the last poll began or ended;
                                                     // none when none came since it was made
        bool pollHeld = false;                       // a poll waits for a message now
        std::uint64_t delivered = 0;    // acknowledged and removed since the mailbox was made
        std::uint64_t redelivered = 0;  // answers given again since then (one was not acknowledged)
    };
    // Which mailboxes ListMailboxes reports: names in byte order, those
    // starting with `prefix`, after `after` (the last name of the page
    // before; "" for the first page), at most `limit` of them.
    struct MailboxQuery {
        std::string prefix;
        std::string after;
        std::size_t limit = 100;
    };
    struct MailboxPage {
        std::vector<MailboxInfo> mailboxes;  // in byte order of their names
        std::uint64_t matching = 0;          // names with the prefix, on every page
        bool more = false;                   // names follow: ask again after the last one
        std::string failure;                 // why the store could not answer; "" when it did
    };
    // One queued message as the operator sees it: no body.
    struct MessageInfo {
        std::uint64_t id = 0;
        std::uint64_t bytes = 0;
        Clock::duration age{0};  // since it was queued (or restored from the state file)
        bool answered = false;   // an answer carried it and was not acknowledged yet
    };
    // Who put messages in a mailbox since it was made: a proven sender name
    // ("" for sends that proved none, with authorization off) and how many.
    struct SenderCount {
        std::string name;
        std::uint64_t messages = 0;
    };
    // A mailbox counts at most this many senders by name; the messages of
    // the others are counted together (otherSenders), so that many names
    // sending to one mailbox cannot grow it without bound.
    static constexpr std::size_t kMaxSendersCounted = 32;
    struct MailboxDetail {
        bool found = false;
        MailboxInfo info;
        std::vector<SenderCount> senders;  // in byte order of their names
        std::uint64_t otherSenders = 0;    // messages of senders beyond kMaxSendersCounted
        std::vector<MessageInfo> head;     // the first messages, oldest first
        std::string failure;               // why the store could not answer; "" when it did
    };
    using ListHandler = std::function<void(MailboxPage)>;
    using DescribeHandler = std::function<void(MailboxDetail)>;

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

    // Kind names the store for the operator: "memory", or where the
    // mailboxes live for a store in another process.
    virtual std::string Kind() const = 0;

    // ListMailboxes hands `done` one page of mailboxes as `query` says.
    // DescribeMailbox hands `done` one mailbox with its first `messages`
    // messages (found false when there is no such mailbox). Both only read:
    // neither makes a mailbox, nor counts as a poll, nor moves a mailbox in
    // the line of those that give way. Ages are taken when the store
    // answers. A store in another process reports the mailboxes of every
    // node that shares it, and sets `failure` when it cannot be reached.
    virtual void ListMailboxes(const MailboxQuery& query, ListHandler done) = 0;
    virtual void DescribeMailbox(const std::string& name, std::size_t messages,
                                 DescribeHandler done) = 0;

    // A mailbox is made for a new name; when the table is full, the least
    // recently polled mailbox that is empty and has no waiting poll gives
    // way to it (it holds nothing, and its peer's next poll makes it again;
    // its id counter goes on from where the store's ids are, so nothing a
    // client may still acknowledge can meet a repeated id).
    // Only when none can give way is the new name refused.
    //
    // TakeForPoll handles a poll for `name` arriving on connection `conn`,
    // first removing what `ack` acknowledges (an id the mailbox has not
    // given yet is from another run, or made up, and removes nothing). The
    // mailbox is made if missing and becomes a group member (taking the
    // group backlog, if one is kept). `done` is called exactly once, unless
    // CancelTake comes first: at once with the head message or a refusal,
    // or, when the mailbox is empty, later with the first message that
    // arrives (the wake-up), with `replaced` when a newer poll for the same
    // name comes, or with nothing when EndAllTakes ends it. When the head is
    // leased to another connection, that lease ends (its answer was probably
    // lost) and the head goes to this poll. With an `ack`, the answer is not
    // leased: the head stays until a later poll acknowledges it.
    //
    // `closes`: the poll's connection closes after its answer, so no next
    // request can acknowledge a message it carries; Acknowledge comes
    // instead once that answer is written in full. Until then (or until
    // ReleaseLease) the lease is not taken over: a poll without `ack` from
    // another connection waits as on an empty mailbox, since that client may
    // already have read the answer and be polling anew on a new connection.
    virtual void TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack, bool closes,
                             TakeHandler done) = 0;

    // AcknowledgeOnly removes from `name` what `ack` acknowledges, as
    // TakeForPoll does, and takes nothing: a peer that closes acknowledges
    // what it handled without a last poll that would take the next message.
    // It counts as poll activity for the linger time but makes no mailbox,
    // replaces no waiting poll and changes no membership. `done` is called
    // once: with Refusal::None, or a refusal when the acknowledgement could
    // not be stored.
    virtual void AcknowledgeOnly(const std::string& name, std::uint64_t ack, PutHandler done) = 0;

    // CancelTake ends the waiting poll of `conn` for `name` (its hold ran out
    // or its connection closed); its handler is then never called. Returns
    // false when it was answered already or never waited.
    virtual bool CancelTake(const std::string& name, std::uint64_t conn) = 0;

    // Acknowledge removes the head of `name` if it is leased to `conn` (the
    // connection rule); a poll waiting for that lease gets the next message.
    virtual void Acknowledge(const std::string& name, std::uint64_t conn) = 0;

    // ReleaseLease ends the lease of `conn` on the head of `name`, leaving
    // the message at the head for the next poll.
    virtual void ReleaseLease(const std::string& name, std::uint64_t conn) = 0;

    // PutToPeer queues `body` for `name`, making its mailbox if missing (it
    // is no group member until it polls). `sendId`, when not empty (32
    // lower-case hex digits, checked by the caller), is the sender's id for
    // this send: a mailbox that took the same id within
    // Limits::dedupWindowMs takes nothing, and the put answers
    // Refusal::None as if it had. `sender` is the proven name it comes
    // from ("" for none), counted in the mailbox (MailboxDetail) when the
    // mailbox takes the message.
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
    // `linger`; one with a waiting poll or a leased head is in use and stays.
    // `done` then receives those dropped with messages in them, so that the
    // loss can be told (a send to a misspelt name ends there). A store may
    // do this in bounded steps, so that requests are answered in between:
    // `more` then asks for another call soon (a dropped mailbox's messages
    // are not queued any more, but may not all be freed yet; until they
    // are, their bytes still count against Limits::maxQueuedBytes).
    virtual void SweepLingering(Clock::duration linger, SweepHandler done) = 0;

    // EndAllTakes answers every waiting poll with nothing (the dispatcher is
    // stopping). A store in another process then closes its links once
    // what it sent is answered; later operations may complete Unavailable.
    virtual void EndAllTakes() = 0;

    // KeepGroupBacklog: until `acceptUntil`, every group send is also kept
    // in a backlog, in order, each entry for `keep` after its send. A name
    // that becomes a member while an entry is kept gets it on that first
    // poll, so a group send reaches peers the store has not seen yet (after
    // a start that knew no members). A name's backlog messages and what its
    // mailbox holds are handed over in the order the store accepted them.
    // The backlog holds at most Limits::backlogMaxMessages, and its bytes
    // count against Limits::maxQueuedBytes: a group send that would pass
    // either is refused as a whole.
    virtual void KeepGroupBacklog(Clock::time_point acceptUntil, Clock::duration keep) = 0;

    // SetMembershipListener: `changed` is called, on the store strand, after
    // a name becomes a member or a member's mailbox is dropped or evicted. It must not
    // call back into the store from inside the call. Null: nobody listens.
    virtual void SetMembershipListener(std::function<void()> changed) = 0;

    // SaveMembership hands `done` every member's name and next id, without
    // messages: what a restart after a crash needs to go on with group sends
    // and ids. Called on the store strand.
    virtual void SaveMembership(SaveHandler done) = 0;

    virtual Counters GetCounters() const = 0;

    // Save and Restore carry the mailboxes across a restart through the
    // state file. They are called only while no I/O thread runs. Restore
    // adds what was saved as it was, ids included, caps notwithstanding, so
    // nothing accepted before a restart is lost; names seen twice merge.
    // A mailbox's counter goes on from the larger of its saved next id and
    // the store's own start.
    virtual std::vector<Saved> Save() const = 0;
    virtual void Restore(std::vector<Saved> saved) = 0;
};
