// QORMsgMemoryStore.h - the mailboxes in the dispatcher's own memory.
//
// The store the dispatcher runs with unless told otherwise: nothing outside
// the process, every operation completes before it returns. What it holds
// is lost when the process dies, unless the state file saved it at a
// graceful stop.
//
// Not thread-safe: the dispatcher's I/O thread alone uses an instance.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatcher/store/QORMsgStore.h"

class QORMsgMemoryStore final : public QORMsgStore {
  public:
    explicit QORMsgMemoryStore(Limits limits);

    void TakeForPoll(const std::string& name, std::uint64_t conn, TakeHandler done) override;
    bool CancelTake(const std::string& name, std::uint64_t conn) override;
    void Acknowledge(const std::string& name, std::uint64_t conn) override;
    void ReleaseLease(const std::string& name, std::uint64_t conn) override;
    void PutToPeer(const std::string& name, Body body, PutHandler done) override;
    void PutToGroup(Body body, PutHandler done) override;
    void SweepLingering(Clock::duration linger, SweepHandler done) override;
    void EndAllTakes() override;
    Counters GetCounters() const override { return counters_; }
    std::vector<Saved> Save() const override;
    void Restore(std::vector<Saved> saved) override;

  private:
    struct Entry {
        Body body;
        bool answeredBefore = false;  // its answer went out once and was not acknowledged
    };
    // The mailboxes that may give way to a new name (empty, no waiting
    // poll), least recently polled first; the key's second half is the
    // mailbox's serial, which keeps equal times apart.
    using Evictable = std::map<std::pair<Clock::time_point, std::uint64_t>, const std::string*>;

    struct Mailbox {
        std::deque<Entry> queue;
        std::uint64_t bytes = 0;
        bool member = false;                           // polled at least once: receives group sends
        std::uint64_t leaseConn = 0;                   // connection that holds the head; 0: none
        std::uint64_t waiterConn = 0;                  // connection whose poll waits; 0: none
        TakeHandler waiter;                            // answers that waiting poll
        Clock::time_point lastPoll;                    // last poll activity, or creation
        const std::string* key = nullptr;              // its name: the key in boxes_
        std::uint64_t serial = 0;                      // order of creation
        std::optional<Evictable::iterator> evictable;  // its place in evictable_, if any
    };

    Mailbox* Find(const std::string& name);
    // Makes the mailbox if missing, evicting an empty one when the table is
    // full; null when none can give way.
    Mailbox* FindOrMake(const std::string& name);
    Mailbox& Make(const std::string& name);
    bool EvictOne();
    // Puts `box` in evictable_ or takes it out, as its state now says. Every
    // operation that changes a mailbox's queue, waiter or poll time calls it.
    void Reindex(Mailbox& box);
    void Unindex(Mailbox& box);
    // Refusal::None, MailboxFull or StoreFull for `size` more bytes in `box`.
    Refusal RoomFor(const Mailbox& box, std::uint64_t size) const;
    void Push(Mailbox& box, Body body);
    // Hands the head to the waiting poll, if both exist.
    void WakeWaiter(Mailbox& box);
    // Takes the waiting poll's handler out of the mailbox.
    TakeHandler TakeWaiter(Mailbox& box);
    Body LeaseHead(Mailbox& box, std::uint64_t conn);

    Limits limits_;
    std::unordered_map<std::string, Mailbox> boxes_;
    Evictable evictable_;
    std::uint64_t nextSerial_ = 1;
    Counters counters_;
};
