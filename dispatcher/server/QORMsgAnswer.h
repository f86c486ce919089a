// QORMsgAnswer.h - what a connection answers one request with, before it
// becomes bytes: a status, a body of a content type, and the fields it
// carries beside the usual ones.
//
// The request handler (QORMsgRequestHandler) decides it without a socket;
// the session turns it into bytes (Build, or QORMsgFixedAnswer's for the
// frequent empty 200) and writes it.
#pragma once

#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/server/QORMsgSharedBody.h"

struct QORMsgAnswer {
    static constexpr const char* kText = "text/plain; charset=utf-8";
    static constexpr const char* kJson = "application/json";
    static constexpr const char* kHtml = "text/html; charset=utf-8";
    static constexpr const char* kMessage = "application/octet-stream";
    static constexpr const char* kMetrics = "text/plain; version=0.0.4; charset=utf-8";

    using Fields = std::vector<std::pair<std::string, std::string>>;

    int status = 200;
    std::string body;
    // A stored message's bytes, written as the mailbox keeps them (never
    // copied); when set, it is the body and `body` is empty.
    std::shared_ptr<const std::string> stored;
    const char* contentType = kText;
    bool close = false;  // the connection closes once it is out
    // With `close`: at once, without reading what the peer still sends
    // (a guesser's 429 holds no slot while it drains).
    bool closeAtOnce = false;
    std::uint64_t messageId = 0;  // goes out as QOR-Message-Id when not 0
    Fields fields;                // beside the usual ones (Allow, Retry-After, policies)

    // Ok: a 200 with `body` of `contentType`.
    static QORMsgAnswer Ok(std::string body, const char* contentType) {
        QORMsgAnswer a;
        a.body = std::move(body);
        a.contentType = contentType;
        return a;
    }
    // Error: `status` with a one-line text saying why.
    static QORMsgAnswer Error(int status, const std::string& reason, bool close = false) {
        QORMsgAnswer a;
        a.status = status;
        a.body = reason + "\n";
        a.close = close;
        return a;
    }

    // Plain: whether it is the bytes QORMsgFixedAnswer keeps, on a
    // connection kept alive.
    bool Plain(bool keepAlive) const {
        return status == 200 && body.empty() && !stored && messageId == 0 && fields.empty() &&
               keepAlive;
    }
    // Build makes `response` of it, moving the body out (a stored
    // message's bytes are shared, not copied); `head`: the request was a
    // HEAD, so the body is left out (its length stays).
    void Build(boost::beast::http::response<QORMsgSharedBody>& response, bool keepAlive, bool head);
};
