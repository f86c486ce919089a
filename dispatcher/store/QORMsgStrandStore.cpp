/*
 * Lets callers on several executors share one store that takes a single caller at a time. A public
 * operation packs its arguments into a closure, hands it to Core::Run, and has the store's handler
 * post the result back to the caller's executor. Posted closures own what they need and hold the
 * shared Core, not the instance, which may be destroyed before they run. Polls add a Ticket,
 * settled under its own mutex, so that an answer and a cancellation cannot both win.
 */
#include "dispatcher/store/QORMsgStrandStore.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace asio = boost::asio;

// The callback given to polls_ may keep a bare this, since polls_ is a member and ends with the
// core. It must not run during construction: Post calls shared_from_this, which needs an owning
// shared_ptr. counters_ is filled here so that LastCounters has figures before the first
// operation.
QORMsgStrandStore::Core::Core(QORMsgMailboxes& mailboxes, QORMsgStoreViews& views,
                              QORMsgStorePersistence* persistence, Mode mode)
    : mode_(mode),
      mailboxes_(mailboxes),
      views_(views),
      persistence_(persistence),
      polls_(
          mailboxes,
          mode == Mode::Locked
              ? QORMsgConnectionLease::Later()
              : [this](std::function<void()> f) { Post([f = std::move(f)](Core&) { f(); }); }),
      counters_(views.GetCounters()) {}

void QORMsgStrandStore::Core::Post(std::function<void(Core&)> work) {
    // self keeps the core alive while the work is queued. The counters are taken after the work,
    // so they include what it completed before returning.
    asio::post(storeExecutor_, [self = shared_from_this(), work = std::move(work)] {
        work(*self);
        self->TakeCounters();
    });
}

std::vector<QORMsgStore::Saved> QORMsgStrandStore::Core::SaveMembership() {
    if (!persistence_) return {};
    if (mode_ == Mode::Locked) {
        LockStore();
        std::lock_guard<std::mutex> lock(storeMutex_, std::adopt_lock);
        return persistence_->SaveMembership();
    }
    return persistence_->SaveMembership();
}

// A plain write without a lock, though Post and Caller() read the executor: set it before either
// can run on another thread.
void QORMsgStrandStore::Core::SetStoreExecutor(asio::any_io_executor storeExecutor) {
    storeExecutor_ = std::move(storeExecutor);
}

std::unique_ptr<QORMsgStrandStore> QORMsgStrandStore::Core::For(asio::any_io_executor caller) {
    return std::make_unique<QORMsgStrandStore>(shared_from_this(), std::move(caller));
}

// Returns with storeMutex_ held, so callers wrap it in an adopting guard that only unlocks. After
// 200 failed tries the blocking lock decides. The mutex is not recursive: work already inside Run
// must not come back here, for example through LastCounters.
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
    const Counters now = views_.GetCounters();
    std::string down = views_.Unavailable();
    std::lock_guard<std::mutex> lock(countersMutex_);
    counters_ = now;
    unavailable_ = std::move(down);
}

std::string QORMsgStrandStore::Core::LastUnavailable() const {
    if (mode_ == Mode::Locked) {
        LockStore();
        std::lock_guard<std::mutex> lock(storeMutex_, std::adopt_lock);
        return views_.Unavailable();
    }
    std::lock_guard<std::mutex> lock(countersMutex_);
    return unavailable_;
}

QORMsgStore::Counters QORMsgStrandStore::Core::LastCounters() const {
    if (mode_ == Mode::Locked) {
        LockStore();
        std::lock_guard<std::mutex> lock(storeMutex_, std::adopt_lock);
        return views_.GetCounters();
    }
    std::lock_guard<std::mutex> lock(countersMutex_);
    return counters_;
}

QORMsgStrandStore::QORMsgStrandStore(std::shared_ptr<Core> core, asio::any_io_executor caller)
    : core_(std::move(core)), caller_(std::move(caller)) {}

// In Mode::Locked the work has finished when this returns; in Mode::Strand it is only queued, even
// for a caller already on the strand.
template <class Work>
void QORMsgStrandStore::OnStore(Work work) {
    core_->Run(std::move(work));
}

void QORMsgStrandStore::Refresh(std::function<void()> done) {
    OnStore([caller = Caller(), done = std::move(done)](Core& core) mutable {
        // The acknowledgements waiting for a poll are counted too.
        core.Polls().FlushAcknowledgements();
        core.Views().Refresh([core = core.shared_from_this(), caller, done = std::move(done)] {
            // A store that answers later does so after Post took its counters, so they are taken
            // again here, before done can read them.
            core->TakeCounters();
            asio::post(caller, done);
        });
    });
}

void QORMsgStrandStore::AcknowledgeOnly(const std::string& name, std::uint64_t ack,
                                        PutHandler done) {
    OnStore([caller = Caller(), name, ack, done = std::move(done)](Core& core) mutable {
        core.Mailboxes().AcknowledgeOnly(name, ack, [caller, done = std::move(done)](Refusal r) {
            asio::post(caller, [done, r] { done(r); });
        });
    });
}

void QORMsgStrandStore::ListMailboxes(const MailboxQuery& query, ListHandler done) {
    OnStore([caller = Caller(), query, done = std::move(done)](Core& core) mutable {
        core.Views().ListMailboxes(query, [caller, done = std::move(done)](MailboxPage page) {
            asio::post(caller, [done, page = std::move(page)]() mutable { done(std::move(page)); });
        });
    });
}

void QORMsgStrandStore::DescribeMailbox(const std::string& name, std::size_t messages,
                                        DescribeHandler done) {
    OnStore([caller = Caller(), name, messages, done = std::move(done)](Core& core) mutable {
        core.Views().DescribeMailbox(
            name, messages, [caller, done = std::move(done)](MailboxDetail d) {
                asio::post(caller, [done, d = std::move(d)]() mutable { done(std::move(d)); });
            });
    });
}

void QORMsgStrandStore::TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack,
                                    bool closes, TakeHandler done) {
    TakeForPoll(name, conn, ack, closes, std::move(done), nullptr, nullptr);
}

// The ticket leaves Waiting at most once. With a message ready at once, the handler runs inside
// Polls().TakeForPoll, sets Answered and posts done; the check after that call sees Answered and
// returns without posting waits. With nothing to hand over, the check finds Waiting and posts
// waits along with keep; a later answer sets Answered, finds keep already moved out and posts
// done.
void QORMsgStrandStore::TakeForPoll(const std::string& name, std::uint64_t conn, Ack ack,
                                    bool closes, TakeHandler done, std::function<void()> waits,
                                    std::shared_ptr<void> keep) {
    auto ticket = std::make_shared<Ticket>();
    ticket->keep = std::move(keep);
    take_ = ticket;
    OnStore([caller = Caller(), name, conn, ack, closes, ticket, done = std::move(done),
             waits = std::move(waits)](Core& inside) mutable {
        inside.Polls().TakeForPoll(
            name, conn, ack, closes,
            [core = inside.shared_from_this(), caller, name, conn, ticket,
             done = std::move(done)](Take take) mutable {
                std::shared_ptr<void> keep;
                {
                    std::lock_guard<std::mutex> lock(ticket->mutex);
                    // Cancelled first: the caller answered the poll empty,
                    // and nothing is leased.
                    if (ticket->state == Ticket::State::Cancelled) return false;
                    ticket->state = Ticket::State::Answered;
                    // Moved into the posted closure, so that a ticket the store side still holds
                    // does not keep the caller alive.
                    keep = std::move(ticket->keep);
                }
                asio::post(caller, [core, name, conn, keep = std::move(keep),
                                    done = std::move(done), take = std::move(take)]() mutable {
                    // Read before take is moved into done. An answer without a body has no message
                    // to hand back and needs no release.
                    const bool carried = take.body != nullptr;
                    if (done(std::move(take)) || !carried) return;
                    // Its connection is gone: the message stays at the head.
                    core->Run([name, conn](Core& c) { c.Polls().ReleaseLease(name, conn); });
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

// Settles the take on the ticket, without waiting for the store: false when no take was made, or
// it was already answered or cancelled. The ticket records no name or conn, so pass those of this
// instance's latest take.
bool QORMsgStrandStore::CancelTake(const std::string& name, std::uint64_t conn) {
    if (!take_) return false;
    {
        std::lock_guard<std::mutex> lock(take_->mutex);
        if (take_->state != Ticket::State::Waiting) return false;
        take_->state = Ticket::State::Cancelled;
        take_->keep.reset();
    }
    // In Mode::Strand this queues behind the take itself: a take cancelled before it ran still
    // enters the store, where its handler declines any answer.
    OnStore([name, conn](Core& core) { core.Polls().CancelTake(name, conn); });
    return true;
}

void QORMsgStrandStore::Acknowledge(const std::string& name, std::uint64_t conn) {
    OnStore([name, conn](Core& core) { core.Polls().Acknowledge(name, conn); });
}

void QORMsgStrandStore::ReleaseLease(const std::string& name, std::uint64_t conn) {
    OnStore([name, conn](Core& core) { core.Polls().ReleaseLease(name, conn); });
}

template <class Put>
void QORMsgStrandStore::PutLocked(Put put, PutHandler& done) {
    // The store answers before it returns (Mode::Locked), and the caller
    // copes with an answer before its call returns: it is the same as the
    // one-thread dispatcher's. What the put wakes (a waiting poll) is
    // still posted to that poll's own thread.
    std::optional<Refusal> refusal;
    // Capturing locals by reference works only because Run in Mode::Locked finishes the work
    // before returning; posted to the strand, the references would dangle.
    core_->Run([&](Core& core) { put(core.Mailboxes(), [&refusal](Refusal r) { refusal = r; }); });
    // storeMutex_ is free by now, so done may enter the store again; under the lock that would
    // lock the mutex twice.
    if (refusal) done(*refusal);
}

void QORMsgStrandStore::PutToPeer(const std::string& name, Body body, const std::string& sendId,
                                  const std::string& sender, PutHandler done) {
    if (core_->Locked()) {
        return PutLocked(
            [&](QORMsgMailboxes& store, PutHandler stored) {
                store.PutToPeer(name, std::move(body), sendId, sender, std::move(stored));
            },
            done);
    }
    // The strand runs this later, when the caller's references may have ended, so name, sendId and
    // sender are copied.
    OnStore([caller = Caller(), name, body = std::move(body), sendId, sender,
             done = std::move(done)](Core& core) mutable {
        core.Mailboxes().PutToPeer(name, std::move(body), sendId, sender,
                                   [caller, done = std::move(done)](Refusal r) {
                                       asio::post(caller, [done, r] { done(r); });
                                   });
    });
}

void QORMsgStrandStore::PutToGroup(Body body, const std::string& sendId, const std::string& sender,
                                   PutHandler done) {
    if (core_->Locked()) {
        return PutLocked(
            [&](QORMsgMailboxes& store, PutHandler stored) {
                store.PutToGroup(std::move(body), sendId, sender, std::move(stored));
            },
            done);
    }
    OnStore([caller = Caller(), body = std::move(body), sendId, sender,
             done = std::move(done)](Core& core) mutable {
        core.Mailboxes().PutToGroup(std::move(body), sendId, sender,
                                    [caller, done = std::move(done)](Refusal r) {
                                        asio::post(caller, [done, r] { done(r); });
                                    });
    });
}

void QORMsgStrandStore::SweepLingering(Clock::duration linger, SweepHandler done) {
    OnStore([caller = Caller(), linger, done = std::move(done)](Core& core) mutable {
        core.Mailboxes().SweepLingering(
            linger, [caller, done = std::move(done)](std::vector<Dropped> d, bool more) {
                // With a null done the sweep still runs and its result is dropped; calling an
                // empty std::function would throw std::bad_function_call on the caller's executor.
                if (done)
                    asio::post(caller, [done, d = std::move(d), more]() mutable {
                        done(std::move(d), more);
                    });
            });
    });
}

// The polls belong to the shared core, so this concerns the takes of other instances too.
void QORMsgStrandStore::EndAllTakes() {
    OnStore([](Core& core) { core.Polls().EndAllTakes(); });
}
