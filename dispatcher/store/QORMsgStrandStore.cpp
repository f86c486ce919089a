#include "dispatcher/store/QORMsgStrandStore.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace asio = boost::asio;

QORMsgStrandStore::Core::Core(QORMsgStore& store, Mode mode)
    : mode_(mode), store_(store), counters_(store.GetCounters()) {}

void QORMsgStrandStore::Core::Post(std::function<void(QORMsgStore&)> work) {
    asio::post(storeExecutor_, [self = shared_from_this(), work = std::move(work)] {
        work(self->store_);
        self->TakeCounters();
    });
}

void QORMsgStrandStore::Core::SetStoreExecutor(asio::any_io_executor storeExecutor) {
    storeExecutor_ = std::move(storeExecutor);
}

std::unique_ptr<QORMsgStrandStore> QORMsgStrandStore::Core::For(asio::any_io_executor caller) {
    return std::make_unique<QORMsgStrandStore>(shared_from_this(), std::move(caller));
}

void QORMsgStrandStore::Core::LockStore() const {
    constexpr int kTries = 200;
    for (int i = 0; i < kTries; ++i) {
        if (storeMutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
    storeMutex_.lock();
}

void QORMsgStrandStore::Core::TakeCounters() {
    // Under the lock they are read when asked for; this may run inside a
    // store operation, holding it.
    if (mode_ == Mode::Locked) return;
    const Counters now = store_.GetCounters();
    std::string down = store_.Unavailable();
    std::lock_guard<std::mutex> lock(countersMutex_);
    counters_ = now;
    unavailable_ = std::move(down);
}

std::string QORMsgStrandStore::Core::LastUnavailable() const {
    if (mode_ == Mode::Locked) {
        LockStore();
        std::lock_guard<std::mutex> lock(storeMutex_, std::adopt_lock);
        return store_.Unavailable();
    }
    std::lock_guard<std::mutex> lock(countersMutex_);
    return unavailable_;
}

QORMsgStore::Counters QORMsgStrandStore::Core::LastCounters() const {
    if (mode_ == Mode::Locked) {
        LockStore();
        std::lock_guard<std::mutex> lock(storeMutex_, std::adopt_lock);
        return store_.GetCounters();
    }
    std::lock_guard<std::mutex> lock(countersMutex_);
    return counters_;
}

QORMsgStrandStore::QORMsgStrandStore(std::shared_ptr<Core> core, asio::any_io_executor caller)
    : core_(std::move(core)), caller_(std::move(caller)) {}

template <class Work>
void QORMsgStrandStore::OnStore(Work work) {
    core_->Run(std::move(work));
}

void QORMsgStrandStore::Refresh(std::function<void()> done) {
    OnStore([core = core_, caller = Caller(), done = std::move(done)](QORMsgStore& store) mutable {
        store.Refresh([core, caller, done = std::move(done)] {
            core->TakeCounters();
            asio::post(caller, done);
        });
    });
}

void QORMsgStrandStore::AcknowledgeOnly(const std::string& name, std::uint64_t ack,
                                        PutHandler done) {
    OnStore([caller = Caller(), name, ack, done = std::move(done)](QORMsgStore& store) mutable {
        store.AcknowledgeOnly(name, ack, [caller, done = std::move(done)](Refusal r) {
            asio::post(caller, [done, r] { done(r); });
        });
    });
}

void QORMsgStrandStore::ListMailboxes(const MailboxQuery& query, ListHandler done) {
    OnStore([caller = Caller(), query, done = std::move(done)](QORMsgStore& store) mutable {
        store.ListMailboxes(query, [caller, done = std::move(done)](MailboxPage page) {
            asio::post(caller, [done, page = std::move(page)]() mutable { done(std::move(page)); });
        });
    });
}

void QORMsgStrandStore::DescribeMailbox(const std::string& name, std::size_t messages,
                                        DescribeHandler done) {
    OnStore([caller = Caller(), name, messages,
             done = std::move(done)](QORMsgStore& store) mutable {
        store.DescribeMailbox(name, messages, [caller, done = std::move(done)](MailboxDetail d) {
            asio::post(caller, [done, d = std::move(d)]() mutable { done(std::move(d)); });
        });
    });
}

void QORMsgStrandStore::TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack,
                                    bool closes, TakeHandler done) {
    TakeForPoll(name, conn, ack, closes, std::move(done), nullptr, nullptr);
}

void QORMsgStrandStore::TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack,
                                    bool closes, TakeHandler done, std::function<void()> waits,
                                    std::shared_ptr<void> keep) {
    auto ticket = std::make_shared<Ticket>();
    ticket->keep = std::move(keep);
    take_ = ticket;
    OnStore([core = core_, caller = Caller(), name, conn, ack, closes, ticket,
             done = std::move(done), waits = std::move(waits)](QORMsgStore& store) mutable {
        store.TakeForPoll(
            name, conn, ack, closes,
            [core, caller, name, conn, ticket, done = std::move(done)](Take take) mutable {
                std::shared_ptr<void> keep;
                {
                    std::lock_guard<std::mutex> lock(ticket->mutex);
                    // Cancelled first: the caller answered the poll empty,
                    // and the store leases nothing.
                    if (ticket->state == Ticket::State::Cancelled) return false;
                    ticket->state = Ticket::State::Answered;
                    keep = std::move(ticket->keep);
                }
                asio::post(caller, [core, name, conn, keep = std::move(keep),
                                    done = std::move(done), take = std::move(take)]() mutable {
                    const bool carried = take.body != nullptr;
                    if (done(std::move(take)) || !carried) return;
                    // Its connection is gone: the message stays at the head.
                    core->Run([name, conn](QORMsgStore& store) { store.ReleaseLease(name, conn); });
                });
                return true;
            });
        std::shared_ptr<void> keep;
        {
            std::lock_guard<std::mutex> lock(ticket->mutex);
            if (ticket->state != Ticket::State::Waiting) return;
            keep = std::move(ticket->keep);
        }
        // Posted before any answer can be: an answer comes from a later
        // operation on this strand.
        if (waits) {
            asio::post(caller, [keep = std::move(keep), waits = std::move(waits)] { waits(); });
        }
    });
}

bool QORMsgStrandStore::CancelTake(const std::string& name, std::uint64_t conn) {
    if (!take_) return false;
    {
        std::lock_guard<std::mutex> lock(take_->mutex);
        if (take_->state != Ticket::State::Waiting) return false;
        take_->state = Ticket::State::Cancelled;
        take_->keep.reset();
    }
    OnStore([name, conn](QORMsgStore& store) { store.CancelTake(name, conn); });
    return true;
}

void QORMsgStrandStore::Acknowledge(const std::string& name, std::uint64_t conn) {
    OnStore([name, conn](QORMsgStore& store) { store.Acknowledge(name, conn); });
}

void QORMsgStrandStore::ReleaseLease(const std::string& name, std::uint64_t conn) {
    OnStore([name, conn](QORMsgStore& store) { store.ReleaseLease(name, conn); });
}

template <class Put>
void QORMsgStrandStore::PutLocked(Put put, PutHandler& done) {
    // The store answers before it returns (Mode::Locked), and the caller
    // copes with an answer before its call returns: it is the same as the
    // one-thread dispatcher's. What the put wakes (a waiting poll) is
    // still posted to that poll's own thread.
    std::optional<Refusal> refusal;
    core_->Run([&](QORMsgStore& store) { put(store, [&refusal](Refusal r) { refusal = r; }); });
    if (refusal) done(*refusal);
}

void QORMsgStrandStore::PutToPeer(const std::string& name, Body body, const std::string& sendId,
                                  const std::string& sender, PutHandler done) {
    if (core_->Locked()) {
        return PutLocked(
            [&](QORMsgStore& store, PutHandler stored) {
                store.PutToPeer(name, std::move(body), sendId, sender, std::move(stored));
            },
            done);
    }
    OnStore([caller = Caller(), name, body = std::move(body), sendId, sender,
             done = std::move(done)](QORMsgStore& store) mutable {
        store.PutToPeer(name, std::move(body), sendId, sender,
                        [caller, done = std::move(done)](Refusal r) {
                            asio::post(caller, [done, r] { done(r); });
                        });
    });
}

void QORMsgStrandStore::PutToGroup(Body body, const std::string& sendId, const std::string& sender,
                                   PutHandler done) {
    if (core_->Locked()) {
        return PutLocked(
            [&](QORMsgStore& store, PutHandler stored) {
                store.PutToGroup(std::move(body), sendId, sender, std::move(stored));
            },
            done);
    }
    OnStore([caller = Caller(), body = std::move(body), sendId, sender,
             done = std::move(done)](QORMsgStore& store) mutable {
        store.PutToGroup(std::move(body), sendId, sender,
                         [caller, done = std::move(done)](Refusal r) {
                             asio::post(caller, [done, r] { done(r); });
                         });
    });
}

void QORMsgStrandStore::SweepLingering(Clock::duration linger, SweepHandler done) {
    OnStore([caller = Caller(), linger, done = std::move(done)](QORMsgStore& store) mutable {
        store.SweepLingering(linger,
                             [caller, done = std::move(done)](std::vector<Dropped> d, bool more) {
                                 if (done)
                                     asio::post(caller, [done, d = std::move(d), more]() mutable {
                                         done(std::move(d), more);
                                     });
                             });
    });
}

void QORMsgStrandStore::EndAllTakes() {
    OnStore([](QORMsgStore& store) { store.EndAllTakes(); });
}

void QORMsgStrandStore::KeepGroupBacklog(Clock::time_point acceptUntil, Clock::duration keep) {
    core_->Store().KeepGroupBacklog(acceptUntil, keep);
}

void QORMsgStrandStore::SetMembershipListener(std::function<void()> changed) {
    core_->Store().SetMembershipListener(std::move(changed));
}

void QORMsgStrandStore::SaveMembership(SaveHandler done) {
    OnStore([caller = Caller(), done = std::move(done)](QORMsgStore& store) mutable {
        store.SaveMembership([caller, done = std::move(done)](std::vector<Saved> saved) {
            asio::post(caller,
                       [done, saved = std::move(saved)]() mutable { done(std::move(saved)); });
        });
    });
}

std::vector<QORMsgStore::Saved> QORMsgStrandStore::Save() const { return core_->Store().Save(); }

void QORMsgStrandStore::Restore(std::vector<Saved> saved) {
    core_->Store().Restore(std::move(saved));
    core_->TakeCounters();
}
