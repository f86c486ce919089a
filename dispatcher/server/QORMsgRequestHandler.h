// QORMsgRequestHandler.h - what a parsed request means: the route, the
// method and the authorization policy, the acknowledgement fields and the
// send id, turned into an action (QORMsgAction) for the connection.
//
// It has no socket, timer or store operation: its input is the request
// and what the connection knows of itself (Connection); its output is the
// action, and the answers to what the store says afterwards. It counts
// refusals in the server context and writes their lines through its
// limits, and asks the guess limiter about a refused address.
//
// Threading: any I/O thread, for the connection it is called for; it
// keeps no state of its own, so one instance may serve many connections.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatcher/auth/QORMsgAuthorizer.h"
#include "dispatcher/auth/QORMsgClientCertificate.h"
#include "dispatcher/common/QORMsgRoute.h"
#include "dispatcher/server/QORMsgAction.h"
#include "dispatcher/server/QORMsgAnswer.h"
#include "dispatcher/server/QORMsgRefusalLog.h"
#include "dispatcher/store/QORMsgStore.h"

struct QORMsgServerContext;

class QORMsgRequestHandler {
  public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // What the connection knows beside the request.
    struct Connection {
        std::string_view client;  // "address:port", for the log
        std::uint64_t id = 0;     // the connection's id, for the log
        // The peer's address; none when it was gone before it was asked.
        std::optional<boost::asio::ip::address> address;
        bool fromTrustedProxy = false;  // the address is one of the trusted proxies
        // The certificate the TLS handshake verified; null: plain HTTP.
        const QORMsgClientCertificate* certificate = nullptr;
        bool overCap = false;  // accepted over the connection cap: answered 503 and closed
        // The mailbox whose message the previous answer on the connection
        // carries (its lease); null: none.
        const std::string* leasedName = nullptr;
    };

    explicit QORMsgRequestHandler(QORMsgServerContext& ctx) : ctx_(ctx) {}

    // Handle decides on `req`, moving its body into a put's action.
    QORMsgAction Handle(Request& req, const Connection& conn) const;

    // The answers to what the store said about an action.
    QORMsgAnswer AfterPut(const QORMsgRoute& route, QORMsgStore::Refusal refusal,
                          const Connection& conn) const;
    static QORMsgAnswer AfterAckOnly(QORMsgStore::Refusal refusal);
    // AfterTake answers a poll of `name` with what the store took for it.
    QORMsgAnswer AfterTake(const std::string& name, const QORMsgStore::Take& take,
                           const Connection& conn) const;
    // The answer to the admin API's status and body.
    static QORMsgAnswer AdminAnswer(int status, std::string body);
    QORMsgAnswer MetricsAnswer() const;

    // AfterReadError answers a request that could not be read whole;
    // none: the connection closes without an answer (the peer went, or
    // never began one). `started`: some of the request was read;
    // `timedOut`: the read's time-out cancelled it.
    std::optional<QORMsgAnswer> AfterReadError(const boost::beast::error_code& ec, bool started,
                                               bool timedOut, const Connection& conn) const;

  private:
    // Refuse answers 401 or 403 for a request without the right credential,
    // or 429 that closes at once when its address was refused too often.
    QORMsgAnswer Refuse(const QORMsgRoute& route, const QORMsgAuthorizer::Decision& access,
                        const Connection& conn) const;
    // RefuseBeyondRights answers 403 for a send where the sender's rights
    // do not reach.
    QORMsgAnswer RefuseBeyondRights(const QORMsgRoute& route,
                                    const QORMsgAuthorizer::Decision& access,
                                    const Connection& conn) const;
    // ForwardedCertificate reads the QOR-Client-Cert field of a request
    // from a trusted proxy; None for any other.
    QORMsgClientCertificate ForwardedCertificate(const Request& req, const Connection& conn) const;
    // LogRefusal writes a refusal's line through the refusal log's limit;
    // `heldElsewhere`: lines about it that another limiter held back.
    void LogRefusal(QORMsgRefusalLog::Kind kind, const std::string& text, const Connection& conn,
                    std::uint64_t heldElsewhere = 0) const;
    void Log(const std::string& text, const Connection& conn) const;

    QORMsgServerContext& ctx_;
};
