#include "dispatcher/QORMsgDispatcher.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "dispatcher/auth/QORMsgJwks.h"
#include "dispatcher/auth/QORMsgJwksFetcher.h"
#include "dispatcher/auth/QORMsgKeyFile.h"
#include "dispatcher/server/QORMsgConnectionLimit.h"
#include "dispatcher/server/QORMsgDropLog.h"
#include "dispatcher/server/QORMsgHeartbeat.h"
#include "dispatcher/server/QORMsgListener.h"
#include "dispatcher/server/QORMsgServerContext.h"
#include "dispatcher/server/QORMsgTls.h"
#include "dispatcher/store/QORMsgMemoryStore.h"
#include "dispatcher/store/QORMsgStateFile.h"
#include "dispatcher/store/QORMsgStrandStore.h"
#include "dispatcher/store/redis/QORMsgRedisStore.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A waiting poll or a lease in Redis older than the longest a live one can
// last (its hold, or its answer's write and the connection's idle time)
// plus this margin was left by a node that died.
constexpr auto kStaleMargin = std::chrono::seconds(5);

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

// Reads what authorization needs from the files the settings name.
// `fetched`: the key set last fetched from --auth-jwks-url, if any.
bool LoadAuth(const QORMsgDispatcherSettings& s, const std::shared_ptr<const QORMsgJwks>& fetched,
              QORMsgAuthorizer::Config& config, std::string* error) {
    config = {};
    if (!s.authKeyFile.empty()) {
        auto keys = QORMsgKeyFile::Read(s.authKeyFile, error);
        if (!keys) return false;
        config.keys = std::move(*keys);
    }
    if (!s.metricsTokenFile.empty()) {
        auto token = QORMsgKeyFile::ReadSecret(s.metricsTokenFile, "metrics token file", error);
        if (!token) return false;
        config.metricsToken = std::move(*token);
    }
    config.clientCertificates = !s.tlsClientCa.empty();
    config.forwardedCertificates = !s.trustForwardedClientName.empty();
    if (!s.authJwks.empty() && !s.authJwksUrl.empty()) {
        if (error)
            *error =
                "give the key set as a file (--auth-jwks) or a URL (--auth-jwks-url), not both";
        return false;
    }
    QORMsgJwt::Config& jwt = config.jwt;
    if (!s.authJwks.empty()) {
        auto set = QORMsgJwks::Read(s.authJwks, error);
        if (!set) return false;
        jwt.keys = std::make_shared<const QORMsgJwks>(std::move(*set));
    }
    jwt.keys = jwt.keys ? jwt.keys : fetched;
    if (!s.authJwtSecretFile.empty()) {
        auto secret = QORMsgKeyFile::ReadSecret(s.authJwtSecretFile, "JWT secret file", error);
        if (!secret) return false;
        if (secret->size() < QORMsgJwt::kMinSecretBytes) {
            if (error)
                *error = "the JWT secret file " + s.authJwtSecretFile + " holds fewer than " +
                         std::to_string(QORMsgJwt::kMinSecretBytes) + " bytes";
            return false;
        }
        jwt.secret = std::move(*secret);
    }
    if (s.authJwtNameClaim.empty()) {
        if (error) *error = "--auth-jwt-name-claim is empty";
        return false;
    }
    jwt.nameClaim = s.authJwtNameClaim;
    jwt.issuer = s.authJwtIssuer;
    jwt.audience = s.authJwtAudience;
    jwt.rightsClaim = s.authJwtRightsClaim;
    jwt.leewayMs = s.authJwtLeewayMs;
    config.requireRights = s.authRequireRights;
    if (config.requireRights && config.keys.empty() && !jwt.Enabled() && s.authJwksUrl.empty()) {
        if (error)
            *error =
                "--auth-require-rights needs tokens (--auth-key-file, --auth-jwks, "
                "--auth-jwks-url or --auth-jwt-secret-file)";
        return false;
    }
    return true;
}

std::string DescribeAuth(const QORMsgAuthorizer::Config& c) {
    std::string text;
    if (!c.keys.empty()) text += " auth tokens (" + std::to_string(c.keys.size()) + " keys)";
    if (c.clientCertificates) text += " auth client-certificates";
    if (c.forwardedCertificates) text += " auth forwarded-client-certificates";
    if (c.jwt.keys)
        text += " auth jwt-keys (" + std::to_string(c.jwt.keys->Keys().size()) + ": " +
                c.jwt.keys->Kids() + ")";
    if (!c.jwt.secret.empty()) text += " auth jwt-hs256";
    if (c.requireRights) text += " auth require-rights";
    if (c.keys.empty() && !c.clientCertificates && !c.forwardedCertificates && !c.jwt.Enabled())
        text += " auth off";
    if (!c.metricsToken.empty()) text += " metrics-token";
    return text;
}

// The I/O threads `asked` for; 0: one per core this process may run on
// (its affinity mask, which taskset and cgroups narrow).
unsigned ThreadCount(std::uint32_t asked) {
    if (asked > 0) return asked;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// The descriptors this process may open now.
std::uint64_t OpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return limit.rlim_cur;
}

}  // namespace

std::uint64_t QORMsgDispatcherSettings::DefaultMaxQueuedBytes() {
    constexpr std::uint64_t kCeiling = 1ull << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return kCeiling;
    return std::min(kCeiling, std::uint64_t(pages) * std::uint64_t(pageSize) / 4);
}

struct QORMsgDispatcher::Impl {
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

    // MakeStore builds the store the settings name and sets `views` and
    // `persistence` to its roles; a malformed name leaves storeError set
    // (Start then fails) and a memory store in its place.
    std::unique_ptr<QORMsgMailboxes> MakeStore();

    static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(unsigned n) {
        std::vector<std::unique_ptr<asio::io_context>> ios;
        for (unsigned i = 0; i < n; ++i) ios.push_back(std::make_unique<asio::io_context>(1));
        return ios;
    }
    // The context of the next connection, in turn (the listener's strand).
    asio::io_context& NextContext() { return *ios[nextContext++ % ios.size()]; }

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
    std::optional<asio::ssl::context> tls;
    QORMsgServerContext ctx;

    // One I/O context per I/O thread, each run by its thread alone: the
    // connections are spread over them, and none waits on another's lock.
    // The first also runs the listener and the store.
    std::vector<std::unique_ptr<asio::io_context>> ios = MakeContexts(threadCount);
    asio::io_context& io = *ios.front();
    // The store's strand: the store, the sweep and the membership saves.
    asio::strand<asio::io_context::executor_type> storeStrand{asio::make_strand(io)};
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
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
    QORMsgListener listener{io, ctx, [this]() -> asio::io_context& { return NextContext(); }};
    QORMsgHeartbeat heartbeat{ios};
    asio::steady_timer sweep{storeStrand};
    asio::steady_timer sweepStep{storeStrand};  // the pause before a sweep's next step
    // --auth-jwks-url: the refresh (on `io`) and the set it fetched last.
    // ReloadAuth and a refresh build the authorizer under authMutex, one at
    // a time, so that neither puts back what the other replaced.
    std::unique_ptr<QORMsgJwksFetcher> jwksFetcher;
    std::mutex authMutex;
    std::shared_ptr<const QORMsgJwks> fetchedJwks;  // under authMutex
    void OnFreshKeySet(std::shared_ptr<const QORMsgJwks> set);
    bool sweeping = false;  // store strand: a sweep's steps are under way
    asio::steady_timer membershipSave{storeStrand};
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

std::unique_ptr<QORMsgMailboxes> QORMsgDispatcher::Impl::MakeStore() {
    const QORMsgStore::Limits limits{settings.mailboxMaxMessages, settings.mailboxMaxBytes,
                                     settings.maxMailboxes,       settings.maxQueuedBytes,
                                     settings.dedupWindowMs,      settings.groupBacklogMaxMessages};
    auto memory = [&] {
        auto m = std::make_unique<QORMsgMemoryStore>(limits);
        views = m.get();
        persistence = m.get();
        return m;
    };
    if (settings.store.empty() || settings.store == "memory") return memory();
    auto endpoint = QORRedisEndpoint::Parse(settings.store, &storeError);
    if (!endpoint) return memory();
    QORMsgRedisStore::Options o;
    o.endpoint = *endpoint;
    o.prefix = settings.storePrefix;
    o.limits = limits;
    o.staleAfter = std::chrono::milliseconds(std::uint64_t(settings.holdMs) +
                                             settings.readTimeoutMs + settings.writeTimeoutMs) +
                   kStaleMargin;
    o.log = [this](const std::string& line) { ctx.Log(line); };
    o.logError = [this](const std::string& line) {
        ctx.Log(Settings::LogLevel::Error, QORMsgLogLine(line));
    };
    o.groupBacklog = std::chrono::milliseconds(settings.groupBacklogMs);
    auto redis = std::make_unique<QORMsgRedisStore>(io, std::move(o));
    views = redis.get();
    return redis;
}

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
                    // At stop, what is left is freed with the store.
                    if (!more || ctx.stopping) {
                        sweeping = false;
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

bool QORMsgDispatcher::Start(std::string* error) {
    Impl& d = *impl_;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        d.ctx.Log(Settings::LogLevel::Error,
                  QORMsgLogLine("qor-msgdispatcher: cannot start: " + why));
        d.listener.Close();
        return false;
    };
    if (d.phase.load() != Impl::Phase::Idle) return fail("Start called twice");
    const Settings& s = d.settings;
    if (!d.storeError.empty()) return fail("--store: " + d.storeError);
    const bool memoryStore = s.store.empty() || s.store == "memory";
    if (!memoryStore && !s.stateFile.empty())
        return fail(
            "a state file keeps the mailboxes of the memory store; with Redis they live in "
            "Redis (drop --state-file)");

    std::vector<QORMsgStore::Saved> saved;
    if (!s.stateFile.empty()) {
        std::string why;
        if (!QORMsgStateFile::Read(s.stateFile, saved, nullptr, &why)) return fail(why);
        // Found out now rather than at the stop, when the mailboxes would be lost.
        if (!QORMsgStateFile::CheckWritable(s.stateFile, &why)) return fail(why);
    }

    if (s.tlsCert.empty() != s.tlsKey.empty())
        return fail("TLS needs both a certificate and a key");
    if (!s.tlsClientCa.empty() && s.tlsCert.empty())
        return fail("client certificates (tlsClientCa) need TLS: a certificate and a key");
    if (!s.authJwksUrl.empty()) {
        // The first set is fetched before anything listens: a wrong URL or
        // an unreachable provider is told now, as an unreadable file is.
        std::string why;
        if (s.authJwksRefreshMs == 0) return fail("--auth-jwks-refresh-ms must be more than 0");
        if (!QORMsgJwksFetcher::CheckUrl(s.authJwksUrl, &why))
            return fail("--auth-jwks-url: " + why);
        d.jwksFetcher = std::make_unique<QORMsgJwksFetcher>(QORMsgJwksFetcher::Options{
            s.authJwksUrl, s.authJwksCaFile, std::chrono::milliseconds(s.authJwksRefreshMs)});
        auto set = d.jwksFetcher->FetchNow(&why);
        if (!set) return fail(why);
        std::lock_guard<std::mutex> lock(d.authMutex);
        d.fetchedJwks = std::make_shared<const QORMsgJwks>(std::move(*set));
    }
    QORMsgAuthorizer::Config auth;
    {
        std::string why;
        std::lock_guard<std::mutex> lock(d.authMutex);
        if (!LoadAuth(s, d.fetchedJwks, auth, &why)) return fail(why);
        if (!d.ctx.ParseTrustedProxies(s.trustForwardedClientName, &why)) return fail(why);
    }
    const std::string authLine = DescribeAuth(auth);
    d.ctx.SetAuthorizer(QORMsgAuthorizer(std::move(auth)));
    if (!s.tlsCert.empty()) {
        std::string why;
        d.tls = QORMsgTls::Make(s.tlsCert, s.tlsKey, s.tlsClientCa, &why);
        if (!d.tls) return fail(why);
        d.ctx.tls = &*d.tls;
    }

    // Past the descriptors there are, a newcomer could not even be told 503:
    // it would wait with no answer while accepts fail.
    const std::uint64_t openFiles = OpenFileLimit();
    const std::uint64_t asked = s.maxConnections;
    const auto fit = QORMsgConnectionLimit::ForOpenFiles(asked, openFiles, d.threadCount);
    d.ctx.limit.Set(fit);
    d.settings.maxConnections = static_cast<std::uint32_t>(fit.cap);
    if (fit.lowered) {
        d.ctx.Log(Settings::LogLevel::Warn,
                  QORMsgLogLine("qor-msgdispatcher: warning: the open-file limit of " +
                                std::to_string(openFiles) + " leaves room for " +
                                std::to_string(fit.cap) +
                                " connections, so max-connections is lowered from " +
                                std::to_string(asked) + " to " + std::to_string(fit.cap) +
                                " (raise the limit, e.g. ulimit -n, for more)"));
    }

    std::string why;
    if (!d.listener.Listen(s.listenAddress, s.port, &why)) return fail(why);
    d.port = d.listener.Port();

    const std::size_t restored = saved.size();
    if (d.persistence) d.persistence->Restore(std::move(saved));
    d.strandCore->TakeCounters();
    // With Redis the membership outlives every node, so a start never finds
    // the group forgotten and needs no backlog.
    const bool backlog =
        d.persistence && d.views->GetCounters().members == 0 && s.groupBacklogMs > 0;
    if (backlog) {
        // Peers come back one by one, each on its next poll; until then a
        // group send would find nobody. The first linger window's group sends
        // wait for them in a backlog.
        d.persistence->KeepGroupBacklog(Clock::now() + std::chrono::milliseconds(s.groupBacklogMs),
                                        std::chrono::milliseconds(s.groupBacklogMs));
    }
    if (!s.stateFile.empty()) {
        // The messages are read once: after a crash the dispatcher must not
        // replay an old snapshot whose messages were delivered since. What
        // stays in the file from now on is the membership and the ids,
        // rewritten as they change, so that a crash keeps those.
        d.SaveMembership(d.persistence->SaveMembership());
        // Called inside a store operation, on whichever thread runs it: the
        // save is armed on the store strand.
        d.persistence->SetMembershipListener(
            [&d] { asio::post(d.storeStrand, [&d] { d.ScheduleMembershipSave(); }); });
    }

    std::ostringstream line;
    line << "qor-msgdispatcher listening on " << s.listenAddress << " port " << d.port.load()
         << (d.tls ? " (https)" : " (http)") << " path \""
         << (d.ctx.prefix.empty() ? "/" : d.ctx.prefix) << "\" hold " << s.holdMs << " ms linger "
         << s.lingerMs << " ms max-body " << s.maxBodyBytes << " B mailbox " << s.mailboxMaxMessages
         << " msgs/" << s.mailboxMaxBytes << " B max-mailboxes " << s.maxMailboxes
         << " read-timeout " << s.readTimeoutMs << " ms write-timeout " << s.writeTimeoutMs
         << " ms max-connections " << fit.cap << " max-queued-bytes " << s.maxQueuedBytes
         << " B threads " << d.threadCount << " store "
         << (memoryStore ? std::string("memory") : s.store + " prefix \"" + s.storePrefix + "\"")
         << authLine;
    if (!s.stateFile.empty())
        line << " state-file " << s.stateFile << " ("
             << QORMsgLogLine::Count(restored, "mailbox", "mailboxes") << " restored)";
    if (backlog) line << " group-backlog " << s.groupBacklogMs << " ms";
    d.ctx.Log(line.str());

    asio::post(d.storeStrand, [&d] {
        d.ctx.Guard("store", "the store is opened by its next use", [&d] { d.store->Open(); });
    });
    d.listener.Accept();
    d.ArmSweep();
    d.heartbeat.Start();
    if (d.jwksFetcher) {
        d.jwksFetcher->Start(
            d.io.get_executor(),
            [&d](std::shared_ptr<const QORMsgJwks> set) { d.OnFreshKeySet(std::move(set)); },
            [&d](const std::string& why) {
                d.ctx.Log(Settings::LogLevel::Warn,
                          QORMsgLogLine("qor-msgdispatcher: " + why +
                                        "; the last good key set stays in force"));
            });
    }
    d.phase = Impl::Phase::Running;
    d.threadsLeft = d.threadCount;
    for (auto& context : d.ios) d.keepRunning.push_back(asio::make_work_guard(*context));
    for (unsigned i = 0; i < d.threadCount; ++i) {
        d.threads.emplace_back([&d, i] {
            QORMsgServerContext::EnterThread(i);
            d.ios[i]->run();
            if (--d.threadsLeft == 0) d.ioDone.set_value();
        });
    }
    return true;
}

bool QORMsgDispatcher::ReloadAuth(std::string* error) {
    Impl& d = *impl_;
    QORMsgAuthorizer::Config auth;
    std::string why;
    std::lock_guard<std::mutex> lock(d.authMutex);
    if (!LoadAuth(d.settings, d.fetchedJwks, auth, &why)) {
        d.ctx.Log(
            Settings::LogLevel::Error,
            QORMsgLogLine("qor-msgdispatcher: keys not reloaded, those in force stay: " + why));
        if (error) *error = why;
        return false;
    }
    const std::string authLine = DescribeAuth(auth);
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
