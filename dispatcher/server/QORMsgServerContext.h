// QORMsgServerContext.h - what every connection of one dispatcher shares:
// its settings, its mailbox store, its counters and its log.
//
// Threading: used by the I/O thread only while it runs; read by the
// controlling thread only before it starts and after it has ended.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatcher/QORMsgDispatcherSettings.h"
#include "dispatcher/QORMsgMetrics.h"
#include "dispatcher/server/QORMsgConnection.h"
#include "dispatcher/server/QORMsgConnectionLimit.h"
#include "dispatcher/store/QORMsgStore.h"

struct QORMsgServerContext {
    QORMsgServerContext(const QORMsgDispatcherSettings& settings, QORMsgStore& store);

    // Log writes one line to the settings' sink, or to standard error.
    void Log(const std::string& line) const;

    // Collect takes the metrics: the store's counters and the connections'.
    QORMsgMetrics Collect() const;

    // The connections alive now, held for the length of a walk over them
    // (a connection may end while it is told to stop).
    std::vector<std::shared_ptr<QORMsgConnection>> LiveConnections() const;

    const QORMsgDispatcherSettings& settings;
    const std::string prefix;  // the path prefix, normalized
    QORMsgStore& store;
    boost::asio::ssl::context* tls = nullptr;  // serves HTTPS when set; owned by the dispatcher

    std::map<std::pair<std::string, int>, std::uint64_t> requests;  // by route and status
    std::uint64_t rejected = 0;                                     // sends refused
    std::uint64_t connections = 0;                                  // open now
    std::uint64_t connectionsEvicted = 0;  // idle ones closed to make room at the cap
    QORMsgConnectionLimit limit;           // the cap, and the idle connections in line
    std::uint64_t nextConnection = 1;      // ids start at 1: 0 is none
    std::unordered_map<std::uint64_t, std::weak_ptr<QORMsgConnection>> sessions;
    bool stopping = false;
    bool warnedNoKeepAlive = false;  // the at-most-once fallback is logged once
};
