// QORMsgServerContext.h - what every connection of one dispatcher shares:
// its settings, its mailbox store, its counters and its log.
//
// Threading: the dispatcher's I/O threads, each running its own
// connections, use it at once. What is set before the start (settings, prefix,
// TLS, trusted proxies) is only read after it; everything that changes
// while running is an atomic, sits behind a lock of its own, or is counted
// per I/O thread, and is reached through the methods below.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatcher/admin/QORMsgAdminView.h"
#include "dispatcher/auth/QORMsgAuthorizer.h"
#include "dispatcher/auth/QORMsgGuessLimiter.h"
#include "dispatcher/common/QORMsgDispatcherSettings.h"
#include "dispatcher/common/QORMsgMetrics.h"
#include "dispatcher/server/QORMsgConnection.h"
#include "dispatcher/server/QORMsgConnectionLimit.h"
#include "dispatcher/server/QORMsgIdleLine.h"
#include "dispatcher/server/QORMsgLogLimiter.h"
#include "dispatcher/server/QORMsgLogLine.h"
#include "dispatcher/server/QORMsgRefusalLog.h"
#include "dispatcher/store/QORMsgStoreViews.h"
#include "dispatcher/store/QORMsgStrandStore.h"

struct QORMsgServerContext final : QORMsgAdminView {
    explicit QORMsgServerContext(const QORMsgDispatcherSettings& settings);

    // Log writes one line to the settings' sink, or to standard error,
    // stamped with the time and formatted as the settings ask (text or
    // JSON); the second form says which client and connection it is about.
    // Lines from different threads never interleave.
    void Log(const std::string& line) const;
    void Log(const QORMsgLogLine& line) const;
    // Log at `level`: written only when settings.logLevel lets it through
    // (the plain forms above are Info).
    void Log(QORMsgDispatcherSettings::LogLevel level, const QORMsgLogLine& line) const;

    // ParseTrustedProxies fills trustedProxies from a comma-separated list of
    // IP literals; false with a reason for anything else. Before the start.
    bool ParseTrustedProxies(const std::string& list, std::string* error);
    // IsTrustedProxy says whether `address` forwards verified client names.
    bool IsTrustedProxy(const boost::asio::ip::address& address) const;

    // The authorizer in force; SetAuthorizer replaces it for every request
    // from now on (a key reload), while requests under way keep theirs.
    std::shared_ptr<const QORMsgAuthorizer> Authorizer() const;
    void SetAuthorizer(QORMsgAuthorizer authorizer);
    // OnRefused: the guess limiter's Retry-After for a refusal of `key`
    // now; zero within the address's allowance.
    std::chrono::seconds OnRefused(const std::string& key);
    // AllowReplacedLog: the once-a-minute limiter of the 409 lines.
    bool AllowReplacedLog(const std::string& name, std::size_t* suppressed);
    // AllowRightsLog: the once-a-minute limiter of the lines about sends
    // beyond rights, per sender (before the refusal log's limit per kind).
    bool AllowRightsLog(const std::string& sender, std::size_t* suppressed);
    // AllowRefusalLog: whether a refusal's line of `kind` may be written
    // now; *held gets the lines of the kind held back since the last one.
    bool AllowRefusalLog(QORMsgRefusalLog::Kind kind, std::uint64_t* held);
    // FlushRefusalLog logs the counts of refusal lines held back whose
    // minute is over (all of them with `all`, at stop).
    void FlushRefusalLog(bool all);
    // AllowFailureLog: the once-a-minute limiter of the lines about
    // requests that failed inside the dispatcher (requestsFailed).
    bool AllowFailureLog(std::size_t* suppressed);

    // Guard runs `step`, the work of a handler outside any connection (the
    // listener's accept, the dispatcher's timers): an exception it throws
    // is counted in handlersFailed and logged through the failure log's
    // limit, instead of leaving the I/O thread, where it would end the
    // process. `where` names the handler and `next` says what happens
    // instead, in the line. False when it threw: the caller then arms what
    // the step would have armed. Any thread.
    template <class Step>
    bool Guard(const char* where, const char* next, Step&& step) noexcept {
        try {
            step();
            return true;
        } catch (const std::exception& e) {
            OnHandlerFailure(where, e.what(), next);
        } catch (...) {
            OnHandlerFailure(where, "an exception of unknown type", next);
        }
        return false;
    }
    void OnHandlerFailure(const char* where, const char* what, const char* next) noexcept;

    // Threads: SetThreads makes one slot of counters per I/O thread, before
    // the start; EnterThread, on each I/O thread as it starts, says which
    // slot that thread counts in.
    void SetThreads(unsigned threads);
    static void EnterThread(unsigned index);
    // CountRequest counts an answered request, by route and status, in the
    // calling thread's slot.
    void CountRequest(const char* route, int status);

    // The connection registry and the idle lines of the connection cap.
    void AddSession(std::uint64_t id, std::weak_ptr<QORMsgConnection> session);
    void RemoveSession(std::uint64_t id);
    // Idle puts connection `id` in the calling thread's idle line and
    // answers which line that is; Busy, from any thread, takes it out of
    // that line again.
    unsigned Idle(std::uint64_t id);
    void Busy(std::uint64_t id, unsigned line);
    // EvictIdle claims the connection idle the longest (it then closes
    // itself and stops counting at once); false when none is idle.
    bool EvictIdle();

    // Collect takes the metrics: the store's counters and the connections'.
    QORMsgMetrics Collect() const;

    // What the admin API reads of this server (QORMsgAdminView).
    const QORMsgDispatcherSettings& Settings() const override { return settings; }
    Facts AdminFacts() const override;

    // The connections alive now, held for the length of a walk over them
    // (a connection may end while it is told to stop).
    std::vector<std::shared_ptr<QORMsgConnection>> LiveConnections() const;

    const QORMsgDispatcherSettings& settings;
    // When this dispatcher started, for the admin API's uptime.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point startedWall = std::chrono::system_clock::now();
    const std::string prefix;  // the path prefix, normalized
    // The store's views as the dispatcher's own timers see them: a
    // QORMsgStrandStore in front of the real store, for callers on its
    // strand.
    QORMsgStoreViews* store = nullptr;  // set before the start
    // Each connection gets its way to the store from it (QORMsgStrandStore),
    // whatever the number of I/O threads; set before the start.
    std::shared_ptr<QORMsgStrandStore::Core> strandStore;
    boost::asio::ssl::context* tls = nullptr;  // serves HTTPS when set; owned by the dispatcher
    std::vector<boost::asio::ip::address> trustedProxies;  // may send QOR-Client-Cert

    std::atomic<std::uint64_t> rejected{0};            // sends refused
    std::atomic<std::uint64_t> connections{0};         // open now
    std::atomic<std::uint64_t> connectionsEvicted{0};  // idle or in TLS handshake, made room at cap
    std::atomic<std::uint64_t> authMissing{0};         // requests answered 401: no credential
    std::atomic<std::uint64_t> authRefused{0};         // requests answered 403: a bad credential
    std::atomic<std::uint64_t> authSlowed{0};          // of those, answered 429 by the limiter
    std::atomic<std::uint64_t> sendsBeyondRights{0};   // sends answered 403: outside the rights
    // Requests whose reading or handling threw: their connections closed.
    std::atomic<std::uint64_t> requestsFailed{0};
    // Exceptions out of the accepts and the timers (Guard): the server ran on.
    std::atomic<std::uint64_t> handlersFailed{0};
    std::atomic<bool> stopping{false};
    std::atomic<bool> warnedNoKeepAlive{false};  // the at-most-once fallback is logged once
    std::atomic<bool> warnedClientName{false};   // a proxy's QOR-Client-Name is logged once

    QORMsgConnectionLimit limit;       // the cap (set before the start)
    std::uint64_t nextConnection = 1;  // the listener's; ids start at 1: 0 is none

  private:
    // Counters and idle line of one I/O thread; their locks are taken by
    // that thread and, rarely, by others (Collect; EvictIdle, and a
    // connection that ends elsewhere). A cache line of its own: the threads
    // do not slow each other down through it.
    struct alignas(64) ThreadSlot {
        mutable std::mutex mutex;
        std::map<std::pair<std::string, int>, std::uint64_t> requests;  // by route and status
        std::uint64_t handled = 0;
        std::mutex idleMutex;
        QORMsgIdleLine idle;
    };

    mutable std::mutex logMutex_;
    mutable std::mutex authMutex_;
    std::shared_ptr<const QORMsgAuthorizer> authorizer_;  // who may use which route
    std::mutex limiterMutex_;
    QORMsgGuessLimiter limiter_;  // answers 429 to addresses that collect 401/403 answers
    std::mutex replacedLogMutex_;
    // Polls answered 409 because a newer poll took their name: logged once
    // per name per minute.
    QORMsgLogLimiter replacedLog_{std::chrono::minutes(1)};
    std::mutex rightsLogMutex_;
    // Sends beyond rights: logged once per sender per minute.
    QORMsgLogLimiter rightsLog_{std::chrono::minutes(1)};
    std::mutex refusalLogMutex_;
    QORMsgRefusalLog refusalLog_;  // every refusal's line, a few a minute per kind
    std::vector<std::unique_ptr<ThreadSlot>> threads_;  // one per I/O thread

    std::mutex failureLogMutex_;
    // Requests that failed inside the dispatcher: one key, every failure alike.
    QORMsgLogLimiter failureLog_{std::chrono::minutes(1)};
    // Taken after every idleMutex when both are.
    mutable std::mutex sessionsMutex_;
    std::unordered_map<std::uint64_t, std::weak_ptr<QORMsgConnection>> sessions_;
};
