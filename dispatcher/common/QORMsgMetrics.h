// QORMsgMetrics.h - a consistent picture of the dispatcher's state and
// counters, and its Prometheus text form as served on GET /metrics.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct QORMsgMetrics {
    std::uint64_t mailboxes = 0;       // mailboxes that exist
    std::uint64_t members = 0;         // of them, those that polled (group members)
    std::uint64_t queuedMessages = 0;  // messages waiting in all mailboxes
    std::uint64_t queuedBytes = 0;     // their bytes
    std::uint64_t heldPolls = 0;       // polls waiting for a message now
    std::uint64_t connections = 0;     // open connections

    std::uint64_t messagesQueued = 0;       // put into a mailbox (once per mailbox)
    std::uint64_t messagesDelivered = 0;    // acknowledged and removed
    std::uint64_t messagesRedelivered = 0;  // answered again after a lost answer
    std::uint64_t messagesRejected = 0;     // sends refused (too large, mailbox full ...)
    std::uint64_t messagesDropped = 0;      // thrown away with an expired mailbox
    std::uint64_t mailboxesDropped = 0;     // mailboxes expired after the linger time
    std::uint64_t pollsReplaced = 0;        // held polls ended by a newer poll (409)
    std::uint64_t mailboxesEvicted = 0;     // empty mailboxes that gave way to a new name
    std::uint64_t connectionsEvicted = 0;   // idle connections closed to make room
    std::uint64_t groupBacklog = 0;         // group sends kept for peers not seen yet
    std::uint64_t authMissing = 0;          // answered 401: no credential
    std::uint64_t authRefused = 0;          // answered 403: bad, expired or foreign credential
    std::uint64_t authSlowed = 0;  // of those, answered 429: their address was refused too often
    std::uint64_t sendsBeyondRights = 0;  // answered 403: a good token's rights do not cover it

    // Requests whose reading or handling threw: answered 500 where still
    // possible, their connections closed.
    std::uint64_t requestsFailedInternal = 0;
    // Exceptions out of the listener's accepts and the dispatcher's own
    // timers (sweep, saves): caught, logged, and the server runs on.
    std::uint64_t handlersFailedInternal = 0;

    // The mailbox store. With Redis the mailbox gauges and message counters
    // above are the whole cluster's (every node that shares the Redis);
    // held polls, connections, rejections and requests are this node's.
    std::string store = "memory";       // "memory" or "redis"
    bool storeUp = true;                // reachable now (always, in memory)
    std::uint64_t storeReconnects = 0;  // links to Redis made again after a loss
    std::uint64_t storeDataLost = 0;    // Redis found without its data on a reconnect
    std::uint64_t storeRoundTrips = 0;  // Redis requests answered
    double storeRoundTripSeconds = 0;   // their round-trip times, summed
    std::array<std::uint64_t, 10> storeRoundTripBuckets{};  // <= QORMsgStore::kRoundTripBounds[i]
    std::uint64_t storeInFlight = 0;                        // Redis requests sent, not answered yet
    double storeOldestInFlightSeconds = 0;  // how long the oldest of them has waited
    std::uint64_t storeBusy = 0;            // sends answered 503 "store busy"

    // Requests answered, by route ("probe", "poll", "group", "peer",
    // "healthz", "metrics", "other") and HTTP status.
    std::map<std::pair<std::string, int>, std::uint64_t> requests;

    std::uint64_t threads = 0;                  // I/O threads
    std::vector<std::uint64_t> threadRequests;  // requests answered, per I/O thread

    std::uint64_t Requests(const std::string& route, int status) const;

    // Text renders the metrics in the Prometheus text format.
    std::string Text() const;
};
