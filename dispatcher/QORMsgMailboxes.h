// QORMsgMailboxes.h - the dispatcher's mailboxes and their delivery rules.
//
// One mailbox per peer name, first in, first out. The head message of a
// mailbox is "leased" to the connection whose poll answer carried it; it
// leaves the mailbox only when that connection acknowledges it (its next
// request arrives). A lease that ends otherwise leaves the message at the
// head, to be answered again.
//
// Not thread-safe: the dispatcher's I/O thread alone uses an instance.
// Callbacks (PollAnswer) are called synchronously from within the calls
// that answer a held poll; they must not call back into the mailboxes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class QORMsgMailboxes {
  public:
    using Body = std::shared_ptr<const std::string>;
    using Clock = std::chrono::steady_clock;

    // Answers a held poll: with a message, or with null for an empty answer.
    // Returns false when the poll's connection is gone; a message is then
    // not leased to it and stays for the next poll.
    using PollAnswer = std::function<bool(Body)>;

    struct Limits {
        std::uint64_t maxMessages = 10000;      // per mailbox
        std::uint64_t maxBytes = 256ull << 20;  // per mailbox
        std::uint64_t maxMailboxes = 10000;
    };

    enum class Refusal {
        None,              // accepted
        TooManyMailboxes,  // a new mailbox would pass Limits::maxMailboxes
        MailboxFull,       // a mailbox would pass its message or byte cap
    };

    struct PollResult {
        Refusal refusal = Refusal::None;
        Body body;          // the head message, now leased to the connection
        bool held = false;  // no message: the poll waits; PollAnswer will answer it
    };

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
    };

    // What the state file keeps of a mailbox.
    struct Saved {
        std::string name;
        bool member = false;
        std::vector<std::string> messages;  // oldest first
    };

    explicit QORMsgMailboxes(Limits limits);

    // Poll handles a poll for `name` arriving on connection `conn`. The
    // mailbox is made if missing, and becomes a group member. A held poll of
    // another connection for the same name is answered empty first. When the
    // head is leased to another connection, that lease ends (its answer was
    // probably lost) and the head goes to this poll.
    PollResult Poll(const std::string& name, std::uint64_t conn, PollAnswer answer,
                    Clock::time_point now);

    // EndHold ends the held poll of `conn` for `name` (its hold ran out or
    // its connection closed). Returns false when that poll was answered
    // already or never held.
    bool EndHold(const std::string& name, std::uint64_t conn, Clock::time_point now);

    // Acknowledge removes the head of `name` if it is leased to `conn`.
    void Acknowledge(const std::string& name, std::uint64_t conn);

    // ReleaseLease ends the lease of `conn` on the head of `name`, leaving
    // the message at the head for the next poll.
    void ReleaseLease(const std::string& name, std::uint64_t conn);

    // SendToPeer queues `body` for `name`, making its mailbox if missing
    // (it is no group member until it polls).
    Refusal SendToPeer(const std::string& name, Body body, Clock::time_point now);

    // SendToGroup queues `body` for every member, or for none when any
    // member's mailbox is full (so a retry does not duplicate it anywhere).
    Refusal SendToGroup(Body body);

    // Expire drops every mailbox that no poll has asked for during `linger`
    // (one with a held poll or a leased head is in use and stays).
    void Expire(Clock::time_point now, Clock::duration linger);

    // EndAllHolds answers every held poll empty (the dispatcher is stopping).
    void EndAllHolds();

    const Counters& GetCounters() const { return counters_; }

    std::vector<Saved> Save() const;
    // Restore adds saved mailboxes as they were, caps notwithstanding
    // (nothing accepted before a restart is lost). Names seen twice merge.
    void Restore(std::vector<Saved> saved, Clock::time_point now);

  private:
    struct Entry {
        Body body;
        bool answeredBefore = false;  // its answer went out once and was not acknowledged
    };
    struct Mailbox {
        std::deque<Entry> queue;
        std::uint64_t bytes = 0;
        bool member = false;           // polled at least once: receives group sends
        std::uint64_t leaseConn = 0;   // connection that holds the head; 0: none
        std::uint64_t waiterConn = 0;  // connection whose poll is held; 0: none
        PollAnswer waiter;             // answers that held poll
        Clock::time_point lastPoll;    // last poll activity, or creation
    };

    Mailbox* Find(const std::string& name);
    // Makes the mailbox if missing; null when that would pass maxMailboxes.
    Mailbox* FindOrMake(const std::string& name, Clock::time_point now);
    bool HasRoom(const Mailbox& box, std::uint64_t size) const;
    void Push(Mailbox& box, Body body);
    // Hands the head to the held poll, if both exist.
    void WakeWaiter(Mailbox& box);
    Body LeaseHead(Mailbox& box, std::uint64_t conn);

    Limits limits_;
    std::unordered_map<std::string, Mailbox> boxes_;
    Counters counters_;
};
