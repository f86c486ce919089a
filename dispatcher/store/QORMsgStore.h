// QORMsgStore.h - the words every role of the mailbox store shares: what
// a message, a refusal, a poll's answer, the caps and the counters are.
// It declares no operation; each role is an interface of its own:
//   QORMsgMailboxes         takes, puts, acknowledgements by id, sweeps
//   QORMsgStoreViews        the operator's views and the counters
//   QORMsgStorePersistence  the state file and the membership it keeps
//   QORMsgLeasedPolls       polls that may lean on the connection rule
//                           (QORMsgConnectionLease, over the mailboxes)
// A store implements only the roles it has.
//
// One mailbox per peer name, first in, first out. Every message gets an id
// from its mailbox's counter, which only grows and never repeats (it goes
// on across a save and restore, and a fresh counter starts above any id an
// earlier run can have given). A poll takes the head message of its
// mailbox, which leaves the mailbox only when it is acknowledged: a poll
// that carries an acknowledgement N removes every message up to id N,
// whatever connection it comes on; the head is answered again until then.
// Pollers that send none are served by the connection rule, which
// QORMsgConnectionLease keeps in the dispatcher's own process on top of
// that (see QORMsgLeasedPolls). A mailbox that polled once is a group
// member and receives every group send.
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

    // What a poll is answered with: a refusal, the head message and its id,
    // the news that a newer poll for the same name took its place, or
    // nothing (an empty answer: the dispatcher is stopping).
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
    // the answer any more; a message it carried then stays for the next
    // poll, and counts as not answered.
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
};
