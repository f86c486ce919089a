#include "dispatcher/QORMsgDispatcher.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatcher/QORMsgDispatcherImpl.h"
#include "dispatcher/auth/QORMsgAuthSettings.h"
#include "dispatcher/store/QORMsgStateFile.h"
#include "support/QORHeap.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Stop waits this long for connections to end by themselves, then closes them.
constexpr auto kStopGrace = std::chrono::milliseconds(600);
constexpr auto kStopForce = std::chrono::milliseconds(300);
// Membership changes come in bursts (every peer polls again after a
// restart); one save covers the changes of this long.
constexpr auto kMembershipSaveDelay = std::chrono::milliseconds(100);
// Between two steps of a sweep that has more to do (each about 50 µs, or one
// free of a large message): twice the step, at least this long. The
// requests that come meanwhile are answered first, and a large mailbox's
// freeing, or thousands of mailboxes lingering out together, take at most
// about a third of the thread.
constexpr auto kSweepStepPause = std::chrono::microseconds(100);

}  // namespace

void QORMsgDispatcher::Impl::ArmSweep() {
    const auto linger = std::chrono::milliseconds(settings.lingerMs);
    auto period = std::clamp<Clock::duration>(linger / 4, std::chrono::milliseconds(10),
                                              std::chrono::seconds(1));
    // Armed again after a failure below: a sweep that failed once (memory
    // ran out) is tried again at its next period, not given up for good.
    ctx.Guard("sweep", "the next sweep comes at its time", [&] {
        sweep.expires_after(period);
        sweep.async_wait([this, linger](const boost::system::error_code& ec) {
            if (ec || ctx.stopping) return;
            ctx.Guard("sweep", "the next sweep comes at its time", [&] {
                ctx.FlushRefusalLog(false);
                // A sweep still going on in steps carries on by itself.
                if (!sweeping) SweepStep(linger);
            });
            ArmSweep();
        });
    });
}

void QORMsgDispatcher::Impl::SweepStep(Clock::duration linger) {
    sweeping = !ctx.stopping;
    if (!sweeping) return;
    const auto start = Clock::now();
    // A step that fails ends this sweep; the next period's starts anew.
    const bool started = ctx.Guard("sweep", "the next sweep comes at its time", [&] {
        controlStore->SweepLingering(
            linger, [this, linger, start](std::vector<QORMsgStore::Dropped> dropped, bool more) {
                const bool ok = ctx.Guard("sweep", "the next sweep comes at its time", [&] {
                    for (const auto& line : dropLog.Lines(dropped, Clock::now())) ctx.Log(line);
                    sweepDropped = sweepDropped || !dropped.empty();
                    // At stop, what is left is freed with the store.
                    if (!more || ctx.stopping) {
                        sweeping = false;
                        // Freed memory stays in the heap's arenas otherwise:
                        // a flood nobody polled would keep its size for good.
                        if (sweepDropped && !ctx.stopping) QORHeap::GiveBack();
                        sweepDropped = false;
                        return;
                    }
                    sweepStep.expires_after(
                        std::max<Clock::duration>(kSweepStepPause, 2 * (Clock::now() - start)));
                    sweepStep.async_wait([this, linger](const boost::system::error_code& ec) {
                        if (ec) {
                            sweeping = false;
                            return;
                        }
                        SweepStep(linger);
                    });
                });
                if (!ok) sweeping = false;
            });
    });
    if (!started) sweeping = false;
}

void QORMsgDispatcher::Impl::ScheduleMembershipSave() {
    if (membershipSaveArmed || ctx.stopping) return;
    membershipSaveArmed = true;
    // A save that fails is made by the next change, or by the stop.
    const bool armed = ctx.Guard("membership save", "the next change saves it", [&] {
        membershipSave.expires_after(kMembershipSaveDelay);
        membershipSave.async_wait([this](const boost::system::error_code& ec) {
            membershipSaveArmed = false;
            // Stop saves everything, messages included, once the thread is done.
            if (ec || ctx.stopping) return;
            ctx.Guard("membership save", "the next change saves it",
                      [&] { SaveMembership(ctx.strandStore->SaveMembership()); });
        });
    });
    if (!armed) membershipSaveArmed = false;
}

void QORMsgDispatcher::Impl::SaveMembership(const std::vector<QORMsgStore::Saved>& members) {
    ctx.Guard("membership save", "the next change saves it", [&] {
        std::string why;
        if (!QORMsgStateFile::Write(settings.stateFile, members, &why))
            ctx.Log(Settings::LogLevel::Error,
                    QORMsgLogLine("qor-msgdispatcher: cannot save the membership: " + why));
    });
}

// On `io`, from the refresh of --auth-jwks-url.
void QORMsgDispatcher::Impl::OnFreshKeySet(std::shared_ptr<const QORMsgJwks> set) {
    std::lock_guard<std::mutex> lock(authMutex);
    const bool changed = !fetchedJwks || fetchedJwks->Kids() != set->Kids();
    fetchedJwks = set;
    ctx.SetAuthorizer(ctx.Authorizer()->WithKeySet(std::move(set)));
    if (changed)
        ctx.Log("qor-msgdispatcher: key set " + settings.authJwksUrl + " refreshed: " +
                std::to_string(fetchedJwks->Keys().size()) + " keys (" + fetchedJwks->Kids() + ")" +
                (fetchedJwks->Notes().empty() ? "" : "; " + fetchedJwks->Notes()));
}

// On the store strand.
void QORMsgDispatcher::Impl::BeginStop() {
    if (jwksFetcher) jwksFetcher->Stop();
    ctx.stopping = true;
    heartbeat.Stop();
    listener.CloseSoon();
    for (auto& guard : keepRunning) guard.reset();
    sweep.cancel();
    sweepStep.cancel();
    membershipSave.cancel();
    controlStore->EndAllTakes();
    for (auto& s : ctx.LiveConnections()) s->OnStop();
}

QORMsgDispatcher::QORMsgDispatcher(Settings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

QORMsgDispatcher::~QORMsgDispatcher() { Stop(); }

bool QORMsgDispatcher::ReloadAuth(std::string* error) {
    Impl& d = *impl_;
    QORMsgAuthorizer::Config auth;
    std::string why;
    std::lock_guard<std::mutex> lock(d.authMutex);
    if (!QORMsgAuthSettings::Load(d.settings, d.fetchedJwks, auth, &why)) {
        d.ctx.Log(
            Settings::LogLevel::Error,
            QORMsgLogLine("qor-msgdispatcher: keys not reloaded, those in force stay: " + why));
        if (error) *error = why;
        return false;
    }
    const std::string authLine = QORMsgAuthSettings::Describe(auth);
    if (d.phase.load() != Impl::Phase::Running) {
        if (error) *error = "the dispatcher is not running";
        return false;
    }
    d.ctx.SetAuthorizer(QORMsgAuthorizer(std::move(auth)));
    d.ctx.Log("qor-msgdispatcher: keys reloaded:" + authLine);
    return true;
}

bool QORMsgDispatcher::IoThreadsAlive(std::chrono::milliseconds within) const {
    return impl_->phase.load() == Impl::Phase::Running && impl_->heartbeat.Alive(within);
}

std::uint16_t QORMsgDispatcher::Port() const { return impl_->port.load(); }

void QORMsgDispatcher::Log(const std::string& line) const { impl_->ctx.Log(line); }

void QORMsgDispatcher::Log(Settings::LogLevel level, const std::string& line) const {
    impl_->ctx.Log(level, QORMsgLogLine(line));
}

bool QORMsgDispatcher::Stop(std::string* error) {
    Impl& d = *impl_;
    if (d.phase.load() != Impl::Phase::Running) return true;
    d.phase = Impl::Phase::Stopping;
    auto done = d.ioDone.get_future();
    // One that fails leaves the rest to the forced close below.
    asio::post(d.storeStrand, [&d] {
        d.ctx.Guard("stop", "the connections are closed by force", [&d] { d.BeginStop(); });
    });
    if (done.wait_for(kStopGrace) != std::future_status::ready) {
        for (auto& s : d.ctx.LiveConnections()) s->ForceClose();
        if (done.wait_for(kStopForce) != std::future_status::ready) {
            for (auto& context : d.ios) context->stop();
        }
    }
    for (std::thread& t : d.threads) t.join();
    d.store->Close();
    {
        std::lock_guard<std::mutex> lock(d.finalMutex);
        d.finalMetrics = d.ctx.Collect();
    }
    d.phase = Impl::Phase::Stopped;
    for (const auto& line : d.dropLog.Flush()) d.ctx.Log(line);
    d.ctx.FlushRefusalLog(true);

    bool ok = true;
    std::string why;
    const auto c = d.views->GetCounters();
    if (!d.settings.stateFile.empty()) {
        ok = QORMsgStateFile::Write(d.settings.stateFile, d.persistence->Save(), &why);
        if (!ok) {
            d.ctx.Log(Settings::LogLevel::Error,
                      QORMsgLogLine("qor-msgdispatcher: cannot save the mailboxes: " + why));
            if (error) *error = why;
        }
    }
    d.ctx.Log(
        "qor-msgdispatcher stopped: " + QORMsgLogLine::Count(c.mailboxes, "mailbox", "mailboxes") +
        ", " + QORMsgLogLine::Count(c.queuedMessages, "message", "messages") + " queued" +
        (d.settings.stateFile.empty() ? std::string(" (not saved)")
         : ok                         ? " (saved to " + d.settings.stateFile + ")"
                                      : std::string(" (NOT saved)")) +
        ", " + std::to_string(c.messagesDelivered) + " delivered");
    return ok;
}

QORMsgDispatcher::Metrics QORMsgDispatcher::Snapshot() const {
    Impl& d = *impl_;
    const auto phase = d.phase.load();
    if (phase == Impl::Phase::Running || phase == Impl::Phase::Stopping) {
        // While stopping, the I/O threads may have ended already: wait less.
        const auto bound =
            phase == Impl::Phase::Running ? std::chrono::seconds(5) : std::chrono::seconds(1);
        auto promise = std::make_shared<std::promise<Metrics>>();
        auto future = promise->get_future();
        asio::post(d.storeStrand, [&d, promise] {
            d.ctx.store->Refresh([&d, promise] { promise->set_value(d.ctx.Collect()); });
        });
        if (future.wait_for(bound) == std::future_status::ready) return future.get();
    }
    std::lock_guard<std::mutex> lock(d.finalMutex);
    if (d.phase.load() == Impl::Phase::Idle) return d.ctx.Collect();
    return d.finalMetrics;
}
