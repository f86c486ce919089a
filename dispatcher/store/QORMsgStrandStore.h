// QORMsgStrandStore.h - every caller's way to the mailbox store, in front
// of a store written for one thread.
//
// Each connection runs on its own thread's I/O context, and the real store
// (memory or Redis) keeps its one-thread code: only one caller is ever
// inside it. The connections and the dispatcher's own timers reach the
// store through an instance of this class, with one I/O thread as with
// many, so that they have one way to it. It fronts the store's roles: the
// mailboxes, through the connection rule's QORMsgConnectionLease (one per
// store, kept by the Core, run where the store runs), and the views. How
// the calls get there, the Core's mode says: either every call is posted
// to the store strand (a store with I/O of its own there: Redis), or it
// runs at once on the caller's thread under a lock (a store that completes
// every operation before it returns: memory, which then costs no hop
// between threads; with one I/O thread the lock is never contended).
// Either way every handler the real store calls is posted back to the
// executor of the caller that gave it, but for a put's answer under the
// lock, which its caller gets on its own thread once the lock is let go.
// One instance serves one caller executor (a connection's, or the store
// strand for the dispatcher's own sweeps and saves); they share one Core.
//
// The mailbox rules stay exact across threads:
//   - calls of one caller reach the store in the order they were made
//     (a strand runs what is posted to it first in, first out; the lock
//     is taken in the caller's order);
//   - CancelTake answers at once, as the interface wants: a ticket per
//     take, taken under a lock on whichever side comes first, says whether
//     the answer went out (then it is on its way to the caller, and the
//     lease, if any, is the connection's) or the take was cancelled (then
//     the handler is never called, and the store is told so);
//   - an answer the caller can no longer take (its connection closed while
//     the answer was on its way) hands its message back: the lease ends
//     and the message stays at the head for the next poll.
// GetCounters and Unavailable return what the store said after its last
// operation: taken after each one on the strand, read from the store under
// the lock.
//
// Threading: each instance is used from its caller executor only; its
// handlers run there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/store/QORMsgConnectionLease.h"
#include "dispatcher/store/QORMsgLeasedPolls.h"
#include "dispatcher/store/QORMsgMailboxes.h"
#include "dispatcher/store/QORMsgStorePersistence.h"
#include "dispatcher/store/QORMsgStoreViews.h"

class QORMsgStrandStore final : public QORMsgLeasedPolls, public QORMsgStoreViews {
  public:
    // What every instance in front of one store shares.
    class Core : public std::enable_shared_from_this<Core> {
      public:
        // How the operations reach the store.
        enum class Mode {
            // Posted to the store strand: for a store with I/O of its own
            // on that strand (its handlers may come later, from it).
            Strand,
            // Run at once on the calling thread, one caller at a time under
            // a lock: for a store whose every operation completes before it
            // returns (in memory), which then costs no hop between threads.
            // Handlers are posted back all the same, but for a put's, which
            // its caller gets after the lock.
            Locked,
        };

        // The store's roles, which outlive the core and every instance:
        // `persistence` null for a store that has none. Made with
        // std::make_shared.
        Core(QORMsgMailboxes& mailboxes, QORMsgStoreViews& views,
             QORMsgStorePersistence* persistence, Mode mode);

        // SetStoreExecutor names the store strand, on which the store runs
        // only from the start on. Before the start.
        void SetStoreExecutor(boost::asio::any_io_executor storeExecutor);

        // For a caller that runs on `caller`; an empty executor names the
        // store strand itself.
        std::unique_ptr<QORMsgStrandStore> For(boost::asio::any_io_executor caller);

        // Inside Run only: the store's roles, and the connection rule over
        // its mailboxes.
        QORMsgMailboxes& Mailboxes() { return mailboxes_; }
        QORMsgStoreViews& Views() { return views_; }
        QORMsgConnectionLease& Polls() { return polls_; }
        // Any thread: it never changes.
        std::string Kind() const { return views_.Kind(); }
        const boost::asio::any_io_executor& StoreExecutor() const { return storeExecutor_; }

        // Run runs `work(core)` in the store as the mode says (on the
        // strand, then taking the counters).
        template <class Work>
        void Run(Work&& work) {
            if (mode_ == Mode::Locked) {
                LockStore();
                std::lock_guard<std::mutex> lock(storeMutex_, std::adopt_lock);
                work(*this);
                return;
            }
            Post(std::function<void(Core&)>(std::forward<Work>(work)));
        }
        bool Locked() const { return mode_ == Mode::Locked; }

        // SaveMembership: the members as the store's persistence says, none
        // without one. Synchronous: on the store strand (Mode::Strand), or
        // anywhere, taking the lock (Mode::Locked).
        std::vector<Saved> SaveMembership();

        // After each operation on the store strand (Mode::Strand; under the
        // lock the counters are read from the store when asked for).
        void TakeCounters();
        Counters LastCounters() const;
        std::string LastUnavailable() const;

      private:
        void Post(std::function<void(Core&)> work);
        // Takes storeMutex_. Its holders stay in it for a few hundred
        // nanoseconds, less than a sleep and a wake-up cost: a caller that
        // finds it taken tries again for a while before it waits.
        void LockStore() const;

        const Mode mode_;
        mutable std::mutex storeMutex_;  // Mode::Locked: one caller in the store at a time
        QORMsgMailboxes& mailboxes_;
        QORMsgStoreViews& views_;
        QORMsgStorePersistence* const persistence_;
        // The connection rule. With the strand, an acknowledgement waits for
        // the strand's next turn, so that a poll right behind it carries it.
        QORMsgConnectionLease polls_;
        boost::asio::any_io_executor storeExecutor_;
        mutable std::mutex countersMutex_;
        Counters counters_;        // Mode::Strand: as of the last operation (countersMutex_)
        std::string unavailable_;  // idem, the store's Unavailable()
    };

    // `caller`: where handlers are posted back; empty: the store strand.
    QORMsgStrandStore(std::shared_ptr<Core> core, boost::asio::any_io_executor caller);

    // The views.
    std::string Kind() const override { return core_->Kind(); }
    // As of the store's last operation.
    std::string Unavailable() const override { return core_->LastUnavailable(); }
    Counters GetCounters() const override { return core_->LastCounters(); }
    void Refresh(std::function<void()> done) override;
    void ListMailboxes(const MailboxQuery& query, ListHandler done) override;
    void DescribeMailbox(const std::string& name, std::size_t messages,
                         DescribeHandler done) override;

    // The polls, by the connection rule or by id.
    void TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack, bool closes,
                     TakeHandler done) override;
    // TakeForPoll, and `waits` is posted to the caller when the poll was not
    // answered at once but waits (before any later answer), so that the
    // caller holds it only then. `keep` (the caller itself) is held until
    // the answer or `waits` has run on the caller's executor, or the take
    // is cancelled; never by the waiting poll in the store.
    void TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack, bool closes,
                     TakeHandler done, std::function<void()> waits, std::shared_ptr<void> keep);
    bool CancelTake(const std::string& name, std::uint64_t conn) override;
    void Acknowledge(const std::string& name, std::uint64_t conn) override;
    void ReleaseLease(const std::string& name, std::uint64_t conn) override;

    // The rest of the mailboxes' operations (see QORMsgMailboxes).
    void AcknowledgeOnly(const std::string& name, std::uint64_t ack, PutHandler done);
    void PutToPeer(const std::string& name, Body body, const std::string& sendId,
                   const std::string& sender, PutHandler done);
    void PutToGroup(Body body, const std::string& sendId, const std::string& sender,
                    PutHandler done);
    void SweepLingering(Clock::duration linger, SweepHandler done);
    void EndAllTakes();

  private:
    // Whether a take was answered or cancelled, whichever came first.
    struct Ticket {
        enum class State { Waiting, Answered, Cancelled };
        std::mutex mutex;
        State state = State::Waiting;
        std::shared_ptr<void> keep;  // the caller, until the answer or `waits` is out
    };

    // Runs `work` in the store (on the store strand, then taking the counters).
    template <class Work>
    void OnStore(Work work);
    // Mode::Locked: `put` queues under the lock with a handler that only
    // keeps the refusal, and `done` gets it on this thread once the lock
    // is let go, without a hop through the caller's queue.
    template <class Put>
    void PutLocked(Put put, PutHandler& done);

    std::shared_ptr<Core> core_;
    // Where handlers are posted back.
    const boost::asio::any_io_executor& Caller() const {
        return caller_ ? caller_ : core_->StoreExecutor();
    }

    boost::asio::any_io_executor caller_;  // empty: the store strand
    std::shared_ptr<Ticket> take_;         // of this caller's last TakeForPoll
};
