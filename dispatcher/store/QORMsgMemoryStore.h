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
#include <string>
#include <unordered_map>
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
    void SweepLingering(Clock::duration linger) override;
    void EndAllTakes() override;
    Counters GetCounters() const override { return counters_; }
    std::vector<Saved> Save() const override;
    void Restore(std::vector<Saved> saved) override;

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
        std::uint64_t waiterConn = 0;  // connection whose poll waits; 0: none
        TakeHandler waiter;            // answers that waiting poll
        Clock::time_point lastPoll;    // last poll activity, or creation
    };

    Mailbox* Find(const std::string& name);
    // Makes the mailbox if missing; null when that would pass maxMailboxes.
    Mailbox* FindOrMake(const std::string& name);
    bool HasRoom(const Mailbox& box, std::uint64_t size) const;
    void Push(Mailbox& box, Body body);
    // Hands the head to the waiting poll, if both exist.
    void WakeWaiter(Mailbox& box);
    // Takes the waiting poll's handler out of the mailbox.
    TakeHandler TakeWaiter(Mailbox& box);
    Body LeaseHead(Mailbox& box, std::uint64_t conn);

    Limits limits_;
    std::unordered_map<std::string, Mailbox> boxes_;
    Counters counters_;
};
