// QORMsgServerContext.h - what every connection of one dispatcher shares:
// its settings, its mailbox store, its counters and its log.
//
// Threading: used by the I/O thread only while it runs; read by the
// controlling thread only before it starts and after it has ended.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatcher/QORMsgDispatcherSettings.h"
#include "dispatcher/QORMsgMetrics.h"
#include "dispatcher/auth/QORMsgAuthorizer.h"
#include "dispatcher/auth/QORMsgGuessLimiter.h"
#include "dispatcher/server/QORMsgConnection.h"
#include "dispatcher/server/QORMsgConnectionLimit.h"
#include "dispatcher/server/QORMsgLogLimiter.h"
#include "dispatcher/server/QORMsgLogLine.h"
#include "dispatcher/store/QORMsgStore.h"

struct QORMsgServerContext {
    QORMsgServerContext(const QORMsgDispatcherSettings& settings, QORMsgStore& store);

    // Log writes one line to the settings' sink, or to standard error,
    // stamped with the time and formatted as the settings ask (text or
    // JSON); the second form says which client and connection it is about.
    void Log(const std::string& line) const;
    void Log(const QORMsgLogLine& line) const;

    // ParseTrustedProxies fills trustedProxies from a comma-separated list of
    // IP literals; false with a reason for anything else.
    bool ParseTrustedProxies(const std::string& list, std::string* error);
    // IsTrustedProxy says whether `address` forwards verified client names.
    bool IsTrustedProxy(const boost::asio::ip::address& address) const;

    // Collect takes the metrics: the store's counters and the connections'.
    QORMsgMetrics Collect() const;

    // The connections alive now, held for the length of a walk over them
    // (a connection may end while it is told to stop).
    std::vector<std::shared_ptr<QORMsgConnection>> LiveConnections() const;

    const QORMsgDispatcherSettings& settings;
    // When this dispatcher started, for the admin API's uptime.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point startedWall = std::chrono::system_clock::now();
    const std::string prefix;  // the path prefix, normalized
    QORMsgStore& store;
    boost::asio::ssl::context* tls = nullptr;  // serves HTTPS when set; owned by the dispatcher
    QORMsgAuthorizer authorizer;               // who may use which route (set before the start)
    QORMsgGuessLimiter limiter;                // slows addresses that collect 401/403 answers
    std::vector<boost::asio::ip::address> trustedProxies;  // may send QOR-Client-Name

    std::map<std::pair<std::string, int>, std::uint64_t> requests;  // by route and status
    std::uint64_t rejected = 0;                                     // sends refused
    std::uint64_t connections = 0;                                  // open now
    std::uint64_t connectionsEvicted = 0;  // idle ones closed to make room at the cap
    QORMsgConnectionLimit limit;           // the cap, and the idle connections in line
    std::uint64_t nextConnection = 1;      // ids start at 1: 0 is none

    std::uint64_t authMissing = 0;  // requests answered 401: no credential
    std::uint64_t authRefused = 0;  // requests answered 403: a bad credential
    std::uint64_t authSlowed = 0;   // of those, answers held back by the limiter
    std::unordered_map<std::uint64_t, std::weak_ptr<QORMsgConnection>> sessions;
    bool stopping = false;
    bool warnedNoKeepAlive = false;  // the at-most-once fallback is logged once
    // Polls answered 409 because a newer poll took their name: logged once
    // per name per minute.
    QORMsgLogLimiter replacedLog{std::chrono::minutes(1)};
};
