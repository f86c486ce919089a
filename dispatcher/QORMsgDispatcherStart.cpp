// The dispatcher's start: the store, TLS and the authorizer made from the
// settings, the connection cap fitted, the state file read back, then the
// listener, the timers and the I/O threads started.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <limits>
#include <sstream>

#include "dispatcher/QORMsgDispatcher.h"
#include "dispatcher/QORMsgDispatcherImpl.h"
#include "dispatcher/auth/QORMsgAuthSettings.h"
#include "dispatcher/server/QORMsgConnectionLimit.h"
#include "dispatcher/server/QORMsgTls.h"
#include "dispatcher/store/QORMsgMemoryStore.h"
#include "dispatcher/store/QORMsgStateFile.h"
#include "dispatcher/store/redis/QORMsgRedisStore.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A waiting poll or a lease in Redis older than the longest a live one can
// last (its hold, or its answer's write and the connection's idle time)
// plus this margin was left by a node that died.
constexpr auto kStaleMargin = std::chrono::seconds(5);

// The descriptors this process may open now.
std::uint64_t OpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return limit.rlim_cur;
}

}  // namespace

unsigned QORMsgDispatcher::Impl::ThreadCount(std::uint32_t asked) {
    if (asked > 0) return asked;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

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
    o.busyAfter = std::chrono::milliseconds(settings.storeBusyMs);
    auto redis = std::make_unique<QORMsgRedisStore>(io, std::move(o));
    views = redis.get();
    return redis;
}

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
        if (!QORMsgAuthSettings::Load(s, d.fetchedJwks, auth, &why)) return fail(why);
        if (!d.ctx.ParseTrustedProxies(s.trustForwardedClientName, &why)) return fail(why);
    }
    const std::string authLine = QORMsgAuthSettings::Describe(auth);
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
