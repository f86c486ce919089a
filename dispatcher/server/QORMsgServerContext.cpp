#include "dispatcher/server/QORMsgServerContext.h"

#include <iostream>

#include "dispatcher/server/QORMsgRoute.h"

QORMsgServerContext::QORMsgServerContext(const QORMsgDispatcherSettings& s, QORMsgStore& st)
    : settings(s),
      prefix(QORMsgRoute::NormalizePrefix(s.pathPrefix)),
      store(st),
      limiter(s.guessLimits) {}

void QORMsgServerContext::Log(const std::string& line) const { Log(QORMsgLogLine(line)); }

void QORMsgServerContext::Log(const QORMsgLogLine& line) const {
    const std::string text = line.Format(settings.logJson, QORMsgLogLine::Clock::now());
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

QORMsgMetrics QORMsgServerContext::Collect() const {
    QORMsgMetrics m;
    const auto c = store.GetCounters();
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
    m.storeRoundTrips = c.storeRoundTrips;
    m.storeRoundTripSeconds = c.storeRoundTripSeconds;
    m.storeRoundTripBuckets = c.storeRoundTripBuckets;
    m.mailboxesEvicted = c.mailboxesEvicted;
    m.connectionsEvicted = connectionsEvicted;
    m.groupBacklog = c.groupBacklog;
    m.authMissing = authMissing;
    m.authRefused = authRefused;
    m.authSlowed = authSlowed;
    m.requests = requests;
    return m;
}

std::vector<std::shared_ptr<QORMsgConnection>> QORMsgServerContext::LiveConnections() const {
    std::vector<std::shared_ptr<QORMsgConnection>> live;
    live.reserve(sessions.size());
    for (const auto& [id, weak] : sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    return live;
}
