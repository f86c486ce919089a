// QORMsgDispatcherImpl.h - the inside of QORMsgDispatcher, shared by its
// sources: QORMsgDispatcherStart.cpp makes the store, TLS and the
// authorizer from the settings and starts the threads;
// QORMsgDispatcher.cpp runs the timers on the store strand, reloads the
// keys and stops. Nothing outside the dispatcher's root includes it.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher/QORMsgDispatcher.h"
#include "dispatcher/auth/QORMsgJwks.h"
#include "dispatcher/auth/QORMsgJwksFetcher.h"
#include "dispatcher/server/QORMsgDropLog.h"
#include "dispatcher/server/QORMsgHeartbeat.h"
#include "dispatcher/server/QORMsgListener.h"
#include "dispatcher/server/QORMsgServerContext.h"
#include "dispatcher/store/QORMsgStore.h"
#include "dispatcher/store/QORMsgStrandStore.h"

struct QORMsgDispatcher::Impl {
    using Clock = std::chrono::steady_clock;

    explicit Impl(Settings s)
        : settings(std::move(s)), threadCount(ThreadCount(settings.threads)), ctx(settings) {
        // Every caller reaches the store through QORMsgStrandStore, with one
        // I/O thread as with many: a connection has one way to the store.
        // A store in this process completes every operation at once: its
        // callers take turns in it under a lock instead of hopping to its
        // strand and back (with one thread the lock is never contended).
        // Redis has its I/O on the store's context (the first, run by one
        // thread), reached through the store strand.
        const bool memory = settings.store.empty() || settings.store == "memory";
        strandCore = std::make_shared<QORMsgStrandStore::Core>(
            *store, *views, persistence,
            memory ? QORMsgStrandStore::Core::Mode::Locked : QORMsgStrandStore::Core::Mode::Strand);
        strandCore->SetStoreExecutor(storeStrand);
        controlStore = strandCore->For({});
        ctx.store = controlStore.get();
        ctx.strandStore = strandCore;
        ctx.SetThreads(threadCount);
    }
    // Closes the store's links while the I/O contexts they use still exist;
    // a strand must not outlive its I/O context, which goes before the core.
    ~Impl() {
        store->Close();
        strandCore->SetStoreExecutor({});
    }

    // ThreadCount is the I/O threads `asked` for; 0: one per core this
    // process may run on (its affinity mask, which taskset and cgroups narrow).
    static unsigned ThreadCount(std::uint32_t asked);
    // MakeStore builds the store the settings name and sets `views` and
    // `persistence` to its roles; a malformed name leaves storeError set
    // (Start then fails) and a memory store in its place.
    std::unique_ptr<QORMsgMailboxes> MakeStore();

    static std::vector<std::unique_ptr<boost::asio::io_context>> MakeContexts(unsigned n) {
        std::vector<std::unique_ptr<boost::asio::io_context>> ios;
        for (unsigned i = 0; i < n; ++i)
            ios.push_back(std::make_unique<boost::asio::io_context>(1));
        return ios;
    }
    // The context of the next connection, in turn (the listener's strand).
    boost::asio::io_context& NextContext() { return *ios[nextContext++ % ios.size()]; }

    void ArmSweep();
    // On the store strand: one step of a sweep, and the next ones, posted,
    // while the store has work left.
    void SweepStep(Clock::duration linger);
    void BeginStop();
    // On the store strand, after the membership changed: saves it soon.
    void ScheduleMembershipSave();
    // Writes `members` (the persistence's SaveMembership) to the state file.
    void SaveMembership(const std::vector<QORMsgStore::Saved>& members);

    // The server context is declared first, so that connections still
    // pending when the I/O contexts are destroyed find it alive; the store
    // comes after the contexts, so that a Redis store's links go first.
    Settings settings;
    const unsigned threadCount;
    std::string storeError;
    std::optional<boost::asio::ssl::context> tls;
    QORMsgServerContext ctx;

    // One I/O context per I/O thread, each run by its thread alone: the
    // connections are spread over them, and none waits on another's lock.
    // The first also runs the listener and the store.
    std::vector<std::unique_ptr<boost::asio::io_context>> ios = MakeContexts(threadCount);
    boost::asio::io_context& io = *ios.front();
    // The store's strand: the store, the sweep and the membership saves.
    boost::asio::strand<boost::asio::io_context::executor_type> storeStrand{
        boost::asio::make_strand(io)};
    // The store's roles but its mailboxes, set by MakeStore: the views, and
    // the persistence (none for Redis, whose mailboxes outlive the node).
    QORMsgStoreViews* views = nullptr;
    QORMsgStorePersistence* persistence = nullptr;
    std::unique_ptr<QORMsgMailboxes> store = MakeStore();  // a Redis store binds to `io`
    // What stands in front of `store` for the connections (one
    // QORMsgStrandStore each) and for the timers here.
    std::shared_ptr<QORMsgStrandStore::Core> strandCore;
    std::unique_ptr<QORMsgStrandStore> controlStore;
    // Keep each context running while there is nothing to do; BeginStop
    // lets go of them.
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        keepRunning;
    QORMsgListener listener{io, ctx,
                            [this]() -> boost::asio::io_context& { return NextContext(); }};
    QORMsgHeartbeat heartbeat{ios};
    boost::asio::steady_timer sweep{storeStrand};
    boost::asio::steady_timer sweepStep{storeStrand};  // the pause before a sweep's next step
    // --auth-jwks-url: the refresh (on `io`) and the set it fetched last.
    // ReloadAuth and a refresh build the authorizer under authMutex, one at
    // a time, so that neither puts back what the other replaced.
    std::unique_ptr<QORMsgJwksFetcher> jwksFetcher;
    std::mutex authMutex;
    std::shared_ptr<const QORMsgJwks> fetchedJwks;  // under authMutex
    void OnFreshKeySet(std::shared_ptr<const QORMsgJwks> set);
    bool sweeping = false;  // store strand: a sweep's steps are under way
    // Store strand: the sweep under way dropped messages, whose memory goes
    // back to the system once its last step has freed them.
    bool sweepDropped = false;
    boost::asio::steady_timer membershipSave{storeStrand};
    bool membershipSaveArmed = false;
    std::size_t nextContext = 0;  // the listener's
    std::vector<std::thread> threads;
    std::atomic<unsigned> threadsLeft{0};
    std::promise<void> ioDone;  // set by the last I/O thread to end
    QORMsgDropLog dropLog;      // store strand; the controlling thread after the end

    enum class Phase { Idle, Running, Stopping, Stopped };
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<std::uint16_t> port{0};
    mutable std::mutex finalMutex;
    Metrics finalMetrics;  // taken at Stop, served by Snapshot afterwards
};
