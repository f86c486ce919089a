/*
 * Holds the state that the connections of one dispatcher share while several I/O threads use it at
 * once. Request counts and idle connections are kept in per-thread slots, which Collect adds up
 * and EvictIdle searches as one; the authorizer, the limiters, the session registry and the log
 * sit behind mutexes of their own. SetThreads must run before the threads start, since it replaces
 * the slots. A thread that has not called EnterThread uses slot 0.
 */
#include "dispatcher/server/QORMsgServerContext.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <utility>

#include "dispatcher/common/QORMsgRoute.h"
#include "dispatcher/server/QORMsgLogText.h"

QORMsgServerContext::QORMsgServerContext(const QORMsgDispatcherSettings& s)
    : settings(s),
      prefix(QORMsgRoute::NormalizePrefix(s.pathPrefix)),
      authorizer_(std::make_shared<const QORMsgAuthorizer>()),
      limiter_(s.guessLimits) {
    // One slot exists from here on, so the fallback to slot 0 in CountRequest, Idle and Busy has
    // something to point at even before the real thread count is set.
    SetThreads(1);
}

namespace {
// The slot the calling I/O thread counts in; other threads count in 0.
thread_local unsigned tThreadSlot = 0;
}  // namespace

void QORMsgServerContext::Log(const std::string& line) const { Log(QORMsgLogLine(line)); }

void QORMsgServerContext::Log(const QORMsgLogLine& line) const {
    Log(QORMsgDispatcherSettings::LogLevel::Info, line);
}

void QORMsgServerContext::Log(QORMsgDispatcherSettings::LogLevel level,
                              const QORMsgLogLine& line) const {
    if (level > settings.logLevel) return;
    const std::string text = line.Format(settings.logJson, QORMsgLogLine::Clock::now());
    // The text is formatted before the lock, which covers just the write. The sink runs under it,
    // so a sink must not log through this context: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(logMutex_);
    if (settings.logSink) {
        settings.logSink(text);
    } else {
        std::cerr << text << std::endl;
    }
}

bool QORMsgServerContext::ParseTrustedProxies(const std::string& list, std::string* error) {
    trustedProxies.clear();
    std::size_t start = 0;
    while (!list.empty() && start <= list.size()) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        while (!item.empty() && item.front() == ' ') item.erase(item.begin());
        while (!item.empty() && item.back() == ' ') item.pop_back();
        boost::system::error_code ec;
        const auto address = boost::asio::ip::make_address(item, ec);
        if (ec) {
            if (error) *error = "trusted proxy '" + item + "' is not an IP address";
            return false;
        }
        trustedProxies.push_back(address);
        start = comma + 1;
    }
    return true;
}

bool QORMsgServerContext::IsTrustedProxy(const boost::asio::ip::address& address) const {
    for (const auto& proxy : trustedProxies) {
        if (proxy == address) return true;
    }
    return false;
}

std::shared_ptr<const QORMsgAuthorizer> QORMsgServerContext::Authorizer() const {
    std::lock_guard<std::mutex> lock(authMutex_);
    return authorizer_;
}

void QORMsgServerContext::SetAuthorizer(QORMsgAuthorizer authorizer) {
    auto next = std::make_shared<const QORMsgAuthorizer>(std::move(authorizer));
    std::lock_guard<std::mutex> lock(authMutex_);
    authorizer_ = std::move(next);
}

std::chrono::seconds QORMsgServerContext::OnRefused(const std::string& key) {
    std::lock_guard<std::mutex> lock(limiterMutex_);
    return limiter_.OnRefused(key, QORMsgGuessLimiter::Clock::now());
}

bool QORMsgServerContext::AllowRightsLog(const std::string& sender, std::size_t* suppressed) {
    std::lock_guard<std::mutex> lock(rightsLogMutex_);
    return rightsLog_.Allow(sender, QORMsgLogLimiter::Clock::now(), suppressed);
}

bool QORMsgServerContext::AllowReplacedLog(const std::string& name, std::size_t* suppressed) {
    std::lock_guard<std::mutex> lock(replacedLogMutex_);
    return replacedLog_.Allow(name, QORMsgLogLimiter::Clock::now(), suppressed);
}

bool QORMsgServerContext::AllowRefusalLog(QORMsgRefusalLog::Kind kind, std::uint64_t* held) {
    std::lock_guard<std::mutex> lock(refusalLogMutex_);
    return refusalLog_.Allow(kind, QORMsgRefusalLog::Clock::now(), held);
}

void QORMsgServerContext::FlushRefusalLog(bool all) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(refusalLogMutex_);
        lines = refusalLog_.Flush(QORMsgRefusalLog::Clock::now(), all);
    }
    for (const std::string& line : lines) Log(line);
}

bool QORMsgServerContext::AllowFailureLog(std::size_t* suppressed) {
    std::lock_guard<std::mutex> lock(failureLogMutex_);
    return failureLog_.Allow("", QORMsgLogLimiter::Clock::now(), suppressed);
}

void QORMsgServerContext::OnHandlerFailure(const char* where, const char* what,
                                           const char* next) noexcept {
    // Counted first, so the metric includes failures whose line is held back or cannot be built.
    // Nothing may escape from here: the function is noexcept, and an exception would end the
    // process.
    handlersFailed++;
    try {
        std::size_t suppressed = 0;
        if (!AllowFailureLog(&suppressed)) return;
        Log(QORMsgDispatcherSettings::LogLevel::Error,
            QORMsgLogLine(std::string("an exception in the dispatcher's ") + where + " (" +
                          QORMsgLogText::Field(what) + "): " + next +
                          (suppressed ? " (" + std::to_string(suppressed) +
                                            " more failures since the last line)"
                                      : std::string())));
    } catch (...) {
        // Not even the line could be made (memory ran out): counted only.
    }
}

void QORMsgServerContext::SetThreads(unsigned threads) {
    // Earlier slots are destroyed with their counts and idle lines, so no thread may be using
    // them. A count of 0 still makes one slot. Slots are held by pointer because their mutexes
    // cannot be moved when the vector grows.
    threads_.clear();
    for (unsigned i = 0; i < std::max(threads, 1u); ++i)
        threads_.push_back(std::make_unique<ThreadSlot>());
}

void QORMsgServerContext::EnterThread(unsigned index) { tThreadSlot = index; }

void QORMsgServerContext::CountRequest(const char* route, int status) {
    // With 4 slots, indexes 0 to 3 count in their own and 4 or more falls back to slot 0. The lock
    // is needed even on the thread's own slot, because Collect reads it from elsewhere.
    ThreadSlot& slot = *threads_[tThreadSlot < threads_.size() ? tThreadSlot : 0];
    std::lock_guard<std::mutex> lock(slot.mutex);
    slot.requests[{route, status}]++;
    slot.handled++;
}

void QORMsgServerContext::AddSession(std::uint64_t id, std::weak_ptr<QORMsgConnection> session) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions_[id] = std::move(session);
}

void QORMsgServerContext::RemoveSession(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    sessions_.erase(id);
}

// The line is returned because the connection may end on another thread, where tThreadSlot would
// name a different slot; the session keeps the number and hands it to Busy.
unsigned QORMsgServerContext::Idle(std::uint64_t id) {
    const unsigned line = tThreadSlot < threads_.size() ? tThreadSlot : 0;
    ThreadSlot& slot = *threads_[line];
    const auto now = QORMsgIdleLine::Clock::now();
    std::lock_guard<std::mutex> lock(slot.idleMutex);
    slot.idle.Idle(id, now);
    return line;
}

void QORMsgServerContext::Busy(std::uint64_t id, unsigned line) {
    ThreadSlot& slot = *threads_[line < threads_.size() ? line : 0];
    std::lock_guard<std::mutex> lock(slot.idleMutex);
    slot.idle.Busy(id);
}

bool QORMsgServerContext::EvictIdle() {
    // Held until the locks are let go: the last reference to a connection
    // that ended meanwhile must not end it under them.
    std::vector<std::shared_ptr<QORMsgConnection>> seen;
    std::shared_ptr<QORMsgConnection> evicted;
    {
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(threads_.size());
        // All lines are locked together so that their heads can be compared and none changes
        // before the oldest is taken. Taking the locks in slot order keeps two concurrent calls
        // from deadlocking.
        for (const auto& slot : threads_) locks.emplace_back(slot->idleMutex);
        while (!evicted) {
            // The connection idle the longest heads one of the lines.
            QORMsgIdleLine* oldest = nullptr;
            std::optional<QORMsgIdleLine::Clock::time_point> oldestSince;
            for (const auto& slot : threads_) {
                const auto since = slot->idle.OldestSince();
                // With heads idle since second 5 and second 2 and a third line empty, the second
                // line wins: an empty one has no time and is skipped. On a tie the lower slot
                // keeps its place.
                if (since && (!oldestSince || *since < *oldestSince)) {
                    oldest = &slot->idle;
                    oldestSince = since;
                }
            }
            if (!oldest) break;
            // Taken out of the line whatever follows: one that is not idle
            // any more has begun a request.
            const std::uint64_t candidate = oldest->TakeOldest();
            std::shared_ptr<QORMsgConnection> session;
            {
                std::lock_guard<std::mutex> sessionsLock(sessionsMutex_);
                auto it = sessions_.find(candidate);
                if (it != sessions_.end()) session = it->second.lock();
            }
            if (!session) continue;
            // If this became the last reference, dropping it would run the session's destructor,
            // which calls Busy and would lock an idle mutex this thread already holds. ClaimIdle
            // can be called under the locks because it posts the close instead of running it.
            seen.push_back(session);
            // Claimed, the connection no longer starts a request; one whose
            // first bytes came meanwhile is busy and stays.
            if (session->ClaimIdle()) evicted = std::move(session);
        }
    }
    if (!evicted) return false;
    connectionsEvicted++;
    if (settings.verbose)
        Log(QORMsgLogLine("closed, idle, to make room")
                .Client(evicted->Client())
                .Connection(evicted->Id()));
    return true;
}

// Needs store to be set. The values are read one after another while requests go on, so they need
// not belong to one instant.
QORMsgMetrics QORMsgServerContext::Collect() const {
    QORMsgMetrics m;
    const auto c = store->GetCounters();
    m.mailboxes = c.mailboxes;
    m.members = c.members;
    m.queuedMessages = c.queuedMessages;
    m.queuedBytes = c.queuedBytes;
    m.heldPolls = c.heldPolls;
    m.connections = connections;
    m.messagesQueued = c.messagesQueued;
    m.messagesDelivered = c.messagesDelivered;
    m.messagesRedelivered = c.messagesRedelivered;
    m.messagesRejected = rejected;
    m.messagesDropped = c.messagesDropped;
    m.mailboxesDropped = c.mailboxesDropped;
    m.pollsReplaced = c.pollsReplaced;
    m.store = settings.store.empty() || settings.store == "memory" ? "memory" : "redis";
    m.storeUp = c.storeUp;
    m.storeReconnects = c.storeReconnects;
    m.storeDataLost = c.storeDataLost;
    m.storeRoundTrips = c.storeRoundTrips;
    m.storeRoundTripSeconds = c.storeRoundTripSeconds;
    m.storeRoundTripBuckets = c.storeRoundTripBuckets;
    m.storeInFlight = c.storeInFlight;
    m.storeOldestInFlightSeconds = c.storeOldestInFlightSeconds;
    m.storeBusy = c.storeBusy;
    m.mailboxesEvicted = c.mailboxesEvicted;
    m.connectionsEvicted = connectionsEvicted;
    m.groupBacklog = c.groupBacklog;
    m.authMissing = authMissing;
    m.authRefused = authRefused;
    m.authSlowed = authSlowed;
    m.sendsBeyondRights = sendsBeyondRights;
    m.requestsFailedInternal = requestsFailed;
    m.handlersFailedInternal = handlersFailed;
    for (const auto& slot : threads_) {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // A route answered 200 three times on slot 0 and four times on slot 1 adds up to 7 under
        // one key, while threadRequests keeps each slot's own total, in slot order.
        for (const auto& [key, count] : slot->requests) m.requests[key] += count;
        m.threadRequests.push_back(slot->handled);
    }
    m.threads = threads_.size();
    return m;
}

QORMsgAdminView::Facts QORMsgServerContext::AdminFacts() const {
    Facts f;
    f.metrics = Collect();
    f.started = started;
    f.startedWall = startedWall;
    f.storeKind = store->Kind();
    f.prefix = prefix;
    f.tls = tls != nullptr;
    // Fetched once, so the four fields below come from the same authorizer even if SetAuthorizer
    // runs in between.
    const auto authorizer = Authorizer();
    f.tokens = authorizer->Tokens();
    f.clientCertificates = authorizer->ClientCertificates();
    f.forwardedCertificates = authorizer->ForwardedCertificates();
    f.metricsToken = authorizer->MetricsToken();
    return f;
}

std::vector<std::shared_ptr<QORMsgConnection>> QORMsgServerContext::LiveConnections() const {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    std::vector<std::shared_ptr<QORMsgConnection>> live;
    live.reserve(sessions_.size());
    for (const auto& [id, weak] : sessions_) {
        // Connections whose last reference is gone are skipped. Each reference gained moves into
        // the result, so none is dropped under sessionsMutex_, which the session's destructor
        // would lock again through RemoveSession.
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    return live;
}
