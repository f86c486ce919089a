// QORMsgAction.h - what a connection is to do with one request, as the
// request handler (QORMsgRequestHandler) decided it: answer now, or ask the
// store first (a put, a take for a poll, an acknowledgement alone, an
// admin view, the metrics' refresh), and what becomes of the lease of the
// connection's previous answer.
#pragma once

#include <cstdint>
#include <string>

#include "dispatcher/common/QORMsgRoute.h"
#include "dispatcher/server/QORMsgAnswer.h"
#include "dispatcher/store/QORMsgStore.h"

struct QORMsgAction {
    enum class Kind {
        Answer,   // write `answer` now
        Put,      // store `body` for route (a peer or the group) under `sendId`
        Take,     // take for a poll of `route.name`, acknowledging `ack`
        AckOnly,  // acknowledge up to `ackUpTo` in `route.name`, take nothing
        Admin,    // the admin API's view of route
        Metrics,  // refresh the store's counters, then answer the metrics
    };
    // The lease of the previous answer on the connection, when it has one:
    // the request proves that answer was read, and acknowledges it when its
    // credential covers the leased mailbox; otherwise the message is handed
    // back, to be delivered again.
    enum class Lease { None, Acknowledge, Release };

    Kind kind = Kind::Answer;
    Lease lease = Lease::None;
    QORMsgAnswer answer;        // Kind::Answer
    QORMsgRoute route;          // what the request asked for
    std::string body;           // Kind::Put: the message
    std::string sendId;         // Kind::Put: QOR-Send-Id, checked, lower case; "" for none
    std::string sender;         // Kind::Put: the proven name it comes from; "" for none
    QORMsgStore::Ack ack;       // Kind::Take
    std::uint64_t ackUpTo = 0;  // Kind::AckOnly
};
