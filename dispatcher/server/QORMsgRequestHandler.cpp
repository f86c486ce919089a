#include "dispatcher/server/QORMsgRequestHandler.h"

#include <openssl/ssl.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "dispatcher/server/QORMsgLogLine.h"
#include "dispatcher/server/QORMsgLogText.h"
#include "dispatcher/server/QORMsgRequestReader.h"
#include "dispatcher/server/QORMsgSendId.h"
#include "dispatcher/server/QORMsgServerContext.h"
#include "dispatcher/status/QORMsgStatusPage.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The client certificate a trusted proxy verified, URL-escaped PEM
// (docs/dispatcher.md, behind nginx).
constexpr std::string_view kClientCertField = "QOR-Client-Cert";
// The name such a proxy once forwarded instead; no longer trusted: text
// matched against a name in nginx could be fooled.
constexpr std::string_view kClientNameField = "QOR-Client-Name";

// The explicit acknowledgement a poll may carry (docs/dispatcher.md).
constexpr const char* kAckHeader = "QOR-Ack";
// A poll with this field (value "1") and a QOR-Ack only acknowledges: it
// takes and holds nothing, so a closing peer can say what it handled.
constexpr const char* kAckOnlyHeader = "QOR-Ack-Only";

// Parses a QOR-Ack value: a decimal number without sign or spaces around.
bool ParseAck(beast::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// Whether `kind` is read with GET (or HEAD); every other route is a POST.
bool GetRoute(const QORMsgRoute& route) {
    switch (route.kind) {
        case QORMsgRoute::Kind::Healthz:
        case QORMsgRoute::Kind::Metrics:
        case QORMsgRoute::Kind::AdminMailboxes:
        case QORMsgRoute::Kind::AdminMailbox:
        case QORMsgRoute::Kind::AdminServer:
        case QORMsgRoute::Kind::Status:
            return true;
        case QORMsgRoute::Kind::BadName:
            // A malformed mailbox name in an admin path is a GET that gets 400.
            return std::string_view(route.label) ==
                   QORMsgRoute::MetricLabel(QORMsgRoute::Kind::AdminMailbox);
        default:
            return false;
    }
}

QORMsgAction Answer(QORMsgAction action, QORMsgAnswer answer) {
    action.kind = QORMsgAction::Kind::Answer;
    action.answer = std::move(answer);
    return action;
}

}  // namespace

QORMsgAction QORMsgRequestHandler::Handle(Request& req, const Connection& conn) const {
    QORMsgAction action;
    action.route = QORMsgRoute::Parse(req.target(), ctx_.prefix);
    const QORMsgRoute& route = action.route;
    const QORMsgClientCertificate forwarded = ForwardedCertificate(req, conn);
    const QORMsgAuthorizer::Decision access = ctx_.Authorizer()->Decide(
        route, {req[http::field::authorization], req.count(http::field::authorization),
                conn.certificate, &forwarded});

    if (conn.leasedName) {
        action.lease = access.Covers(*conn.leasedName) ? QORMsgAction::Lease::Acknowledge
                                                       : QORMsgAction::Lease::Release;
    }

    if (conn.overCap) {
        LogRefusal(QORMsgRefusalLog::Kind::Connection,
                   "refused a connection: " + std::to_string(ctx_.settings.maxConnections) +
                       " connections open",
                   conn);
        return Answer(std::move(action), QORMsgAnswer::Error(503, "too many connections", true));
    }
    if (ctx_.stopping) {
        // Nothing taken: a client may send again, to this node restarted or
        // another.
        QORMsgAnswer answer = QORMsgAnswer::Error(503, "dispatcher stopping", true);
        answer.fields = {{"Retry-After", "1"}};
        return Answer(std::move(action), std::move(answer));
    }
    if (route.kind == QORMsgRoute::Kind::NotFound)
        return Answer(std::move(action), QORMsgAnswer::Error(404, route.reason));

    const bool getRoute = GetRoute(route);
    const bool methodOk =
        getRoute ? (req.method() == http::verb::get || req.method() == http::verb::head)
                 : req.method() == http::verb::post;
    if (!methodOk) {
        QORMsgAnswer answer = QORMsgAnswer::Error(
            405, std::string("method not allowed; use ") + (getRoute ? "GET" : "POST"));
        answer.fields = {{"Allow", getRoute ? "GET, HEAD" : "POST"}};
        return Answer(std::move(action), std::move(answer));
    }

    if (!access.Allowed()) {
        return Answer(std::move(action), access.beyondRights
                                             ? RefuseBeyondRights(route, access, conn)
                                             : Refuse(route, access, conn));
    }

    switch (route.kind) {
        case QORMsgRoute::Kind::BadName:
            return Answer(std::move(action), QORMsgAnswer::Error(400, route.reason));
        case QORMsgRoute::Kind::Probe:
            return Answer(std::move(action), QORMsgAnswer::Ok({}, QORMsgAnswer::kText));
        case QORMsgRoute::Kind::Healthz: {
            const std::string down = ctx_.store->Unavailable();
            if (!down.empty()) return Answer(std::move(action), QORMsgAnswer::Error(503, down));
            return Answer(std::move(action), QORMsgAnswer::Ok("ok\n", QORMsgAnswer::kText));
        }
        case QORMsgRoute::Kind::Metrics:
            // A store in another process is asked for its counters first.
            action.kind = QORMsgAction::Kind::Metrics;
            return action;
        case QORMsgRoute::Kind::Poll: {
            if (auto field = req.find(kAckHeader); field != req.end()) {
                std::uint64_t upTo = 0;
                if (!ParseAck(field->value(), upTo)) {
                    return Answer(std::move(action),
                                  QORMsgAnswer::Error(400, std::string("bad ") + kAckHeader +
                                                               " header: expected a message id "
                                                               "(a whole number)"));
                }
                action.ack = upTo;
            }
            if (auto field = req.find(kAckOnlyHeader); field != req.end()) {
                if (field->value() != "1" || !action.ack) {
                    return Answer(std::move(action),
                                  QORMsgAnswer::Error(400, std::string(kAckOnlyHeader) +
                                                               " takes the value 1 and goes "
                                                               "with a " +
                                                               kAckHeader + " header"));
                }
                action.kind = QORMsgAction::Kind::AckOnly;
                action.ackUpTo = *action.ack;
                return action;
            }
            action.kind = QORMsgAction::Kind::Take;
            return action;
        }
        case QORMsgRoute::Kind::Group:
        case QORMsgRoute::Kind::Peer: {
            if (auto field = req.find(QORMsgSendId::kHeader); field != req.end()) {
                if (req.count(QORMsgSendId::kHeader) != 1 ||
                    !QORMsgSendId::Parse(field->value(), action.sendId)) {
                    return Answer(
                        std::move(action),
                        QORMsgAnswer::Error(400, std::string("bad ") + QORMsgSendId::kHeader +
                                                     " header: expected 32 "
                                                     "hexadecimal digits"));
                }
            }
            if (req.body().empty()) {
                // An empty poll answer means "no message", so an empty
                // message could never be told apart: there is nothing to
                // queue.
                return Answer(std::move(action), QORMsgAnswer::Ok({}, QORMsgAnswer::kText));
            }
            action.kind = QORMsgAction::Kind::Put;
            action.body = std::move(req.body());
            action.sender = access.Sender();
            return action;
        }
        case QORMsgRoute::Kind::AdminMailboxes:
        case QORMsgRoute::Kind::AdminMailbox:
        case QORMsgRoute::Kind::AdminServer:
            action.kind = QORMsgAction::Kind::Admin;
            return action;
        case QORMsgRoute::Kind::Status: {
            QORMsgAnswer answer =
                QORMsgAnswer::Ok(std::string(QORMsgStatusPage::Html()), QORMsgAnswer::kHtml);
            answer.fields = {{"Content-Security-Policy", QORMsgStatusPage::ContentSecurityPolicy()},
                             {"Cache-Control", "no-store"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"X-Frame-Options", "DENY"}};
            return Answer(std::move(action), std::move(answer));
        }
        case QORMsgRoute::Kind::NotFound:
            break;
    }
    return Answer(std::move(action), QORMsgAnswer::Error(404, "no such path"));
}

QORMsgClientCertificate QORMsgRequestHandler::ForwardedCertificate(const Request& req,
                                                                   const Connection& conn) const {
    if (!conn.fromTrustedProxy) return {};
    const std::size_t fields = req.count(kClientCertField);
    if (fields == 0 && req.count(kClientNameField) == 0) return {};
    // A proxy still set up as before: its name is ignored, and the operator
    // told once what to change.
    if (fields == 0 && !ctx_.warnedClientName.exchange(true)) {
        Log(std::string("ignored the ") + std::string(kClientNameField) +
                " field from the trusted proxy " + conn.address->to_string() +
                ": only a forwarded certificate (" + std::string(kClientCertField) +
                ") names a client now; see docs/dispatcher.md, Authorization behind nginx",
            conn);
    }
    // The client CAs, when the dispatcher has its own: the forwarded
    // certificate must chain to them too.
    X509_STORE* cas = ctx_.tls && !ctx_.settings.tlsClientCa.empty()
                          ? SSL_CTX_get_cert_store(ctx_.tls->native_handle())
                          : nullptr;
    return QORMsgClientCertificate::FromForwardedField(req[kClientCertField], fields, cas);
}

QORMsgAnswer QORMsgRequestHandler::Refuse(const QORMsgRoute& route,
                                          const QORMsgAuthorizer::Decision& access,
                                          const Connection& conn) const {
    const bool missing = access.verdict == QORMsgAuthorizer::Decision::Verdict::Missing;
    int status = missing ? 401 : 403;
    (missing ? ctx_.authMissing : ctx_.authRefused)++;
    const std::string address = conn.address ? conn.address->to_string() : std::string("?");
    const auto retryAfter = conn.address ? ctx_.OnRefused(QORMsgGuessLimiter::Key(*conn.address))
                                         : std::chrono::seconds(0);
    QORMsgRefusalLog::Kind kind =
        missing ? QORMsgRefusalLog::Kind::Missing : QORMsgRefusalLog::Kind::Refused;
    std::string reason = access.reason;
    QORMsgAnswer::Fields fields;
    bool closeAtOnce = false;
    if (retryAfter.count() > 0) {
        // Beyond its address's allowance the refusal goes out at once and
        // ends the connection: a guesser holds no slot of the cap and no
        // timer, and its next attempt is counted anew.
        ctx_.authSlowed++;
        status = 429;
        kind = QORMsgRefusalLog::Kind::Throttled;
        reason = "refused too often from this address, retry after " +
                 std::to_string(retryAfter.count()) + " s (" + access.reason + ")";
        fields = {{"Retry-After", std::to_string(retryAfter.count())}};
        closeAtOnce = true;
    }
    // The token itself is never logged, only the name it was checked for.
    const std::string label = route.label;
    const bool vowel = std::string_view("aeiou").find(label.front()) != std::string_view::npos;
    LogRefusal(kind,
               std::string("refused ") + (vowel ? "an " : "a ") + label + " request" +
                   (route.name.empty() ? "" : " for <" + QORMsgLogText::Field(route.name) + ">") +
                   " from " + address + ": " + std::to_string(status) + " " + reason +
                   (access.tokenName.empty()
                        ? ""
                        : " (its token is for <" + QORMsgLogText::Field(access.tokenName) + ">)"),
               conn);
    QORMsgAnswer answer = QORMsgAnswer::Error(status, reason, closeAtOnce);
    answer.closeAtOnce = closeAtOnce;
    answer.fields = std::move(fields);
    return answer;
}

// A good credential sending where its rights do not reach: no guess, so
// not slowed down; logged at most once a minute per sender.
QORMsgAnswer QORMsgRequestHandler::RefuseBeyondRights(const QORMsgRoute& route,
                                                      const QORMsgAuthorizer::Decision& access,
                                                      const Connection& conn) const {
    ctx_.sendsBeyondRights++;
    const std::string sender = access.Sender();
    // Once a minute per sender, and a few lines a minute in all: many
    // senders, or one sending to many names, do not flood the log either.
    std::size_t suppressed = 0;
    if (ctx_.AllowRightsLog(sender, &suppressed)) {
        LogRefusal(QORMsgRefusalLog::Kind::Rights,
                   "refused a " + std::string(route.label) + " send from <" +
                       QORMsgLogText::Field(sender) + ">" +
                       (route.kind == QORMsgRoute::Kind::Peer
                            ? " to <" + QORMsgLogText::Field(route.name) + ">"
                            : "") +
                       // The reason holds the raw name: the log says it its own way.
                       ": 403 " +
                       (access.rights ? "beyond its rights"
                                      : "it carries no rights (--auth-require-rights)"),
                   conn, suppressed);
    }
    // The receiver's name as the 409 says it: escaped and cut, so that a
    // long name is not sent back whole on every refusal.
    return QORMsgAnswer::Error(403,
                               route.kind == QORMsgRoute::Kind::Peer && access.rights
                                   ? "not allowed to send to " + QORMsgLogText::Field(route.name)
                                   : access.reason);
}

QORMsgAnswer QORMsgRequestHandler::AfterPut(const QORMsgRoute& route, QORMsgStore::Refusal refusal,
                                            const Connection& conn) const {
    if (refusal == QORMsgStore::Refusal::None) return QORMsgAnswer::Ok({}, QORMsgAnswer::kText);
    ctx_.rejected++;
    if (refusal == QORMsgStore::Refusal::Unavailable) {
        // Logged by the store when it goes; one line per send would flood.
        // The store may soon be back: a client may send again (Retry-After
        // says it is worth it). The put may still be carried out late (a
        // frozen Redis runs it when it wakes), so the retry needs its
        // QOR-Send-Id to be stored once.
        const std::string down = ctx_.store->Unavailable();
        QORMsgAnswer answer =
            QORMsgAnswer::Error(503, down.empty() ? "mailbox store unavailable" : down);
        answer.fields = {{"Retry-After", "1"}};
        return answer;
    }
    if (refusal == QORMsgStore::Refusal::Busy) {
        // Not logged: under load it would be a line per send; counted in
        // store_busy_total. The store is only behind, so the client may
        // send again soon; the refused send was never handed to the store.
        QORMsgAnswer answer = QORMsgAnswer::Error(503, "store busy");
        answer.fields = {{"Retry-After", "1"}};
        return answer;
    }
    std::string why = "too many mailboxes";
    if (refusal == QORMsgStore::Refusal::MailboxFull) {
        why =
            route.kind == QORMsgRoute::Kind::Group ? "a member's mailbox is full" : "mailbox full";
    } else if (refusal == QORMsgStore::Refusal::StoreFull) {
        why = "dispatcher full: " + std::to_string(ctx_.settings.maxQueuedBytes) +
              " bytes queued in all";
    } else if (refusal == QORMsgStore::Refusal::BacklogFull) {
        why = "the group backlog kept for peers not seen since the start is full";
    }
    LogRefusal(QORMsgRefusalLog::Kind::Send,
               "refused a " + std::string(route.label) + " send" +
                   (route.kind == QORMsgRoute::Kind::Peer
                        ? " to <" + QORMsgLogText::Field(route.name) + ">"
                        : "") +
                   ": " + why,
               conn);
    return QORMsgAnswer::Error(503, why);
}

QORMsgAnswer QORMsgRequestHandler::AfterAckOnly(QORMsgStore::Refusal refusal) {
    if (refusal == QORMsgStore::Refusal::None) return QORMsgAnswer::Ok({}, QORMsgAnswer::kText);
    return QORMsgAnswer::Error(503, "the acknowledgement could not be stored");
}

QORMsgAnswer QORMsgRequestHandler::AfterTake(const std::string& name, const QORMsgStore::Take& take,
                                             const Connection& conn) const {
    if (take.refusal == QORMsgStore::Refusal::Unavailable) {
        // Logged by the store when it goes; one line per poll would flood.
        const std::string why = ctx_.store->Unavailable();
        return QORMsgAnswer::Error(503, why.empty() ? "mailbox store unavailable" : why);
    }
    if (take.refusal != QORMsgStore::Refusal::None) {
        LogRefusal(QORMsgRefusalLog::Kind::Poll,
                   "refused a poll for <" + QORMsgLogText::Field(name) + ">: too many mailboxes",
                   conn);
        return QORMsgAnswer::Error(503, "too many mailboxes");
    }
    if (take.replaced) {
        // Once a minute per name, and a few names a minute: an attacker's
        // many names do not flood the log either.
        std::size_t suppressed = 0;
        if (ctx_.AllowReplacedLog(name, &suppressed)) {
            LogRefusal(QORMsgRefusalLog::Kind::Replaced,
                       "two pollers use the name <" + QORMsgLogText::Field(name) +
                           ">: a newer poll took it and the older got 409",
                       conn, suppressed);
        }
        // The name as the log writes it: cut, so that a name of 16 KiB
        // is not sent back whole on every 409.
        return QORMsgAnswer::Error(409, "another poll took the name <" +
                                            QORMsgLogText::Field(name) +
                                            ">: only one poller per name is served");
    }
    QORMsgAnswer answer = QORMsgAnswer::Ok({}, QORMsgAnswer::kMessage);
    if (take.body) {
        answer.stored = take.body;
        answer.messageId = take.id;
    }
    return answer;
}

QORMsgAnswer QORMsgRequestHandler::AdminAnswer(int status, std::string body) {
    QORMsgAnswer answer = QORMsgAnswer::Ok(std::move(body), QORMsgAnswer::kJson);
    answer.status = status;
    // What mailboxes hold is not for caches on the way.
    answer.fields = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return answer;
}

QORMsgAnswer QORMsgRequestHandler::MetricsAnswer() const {
    return QORMsgAnswer::Ok(ctx_.Collect().Text(), QORMsgAnswer::kMetrics);
}

std::optional<QORMsgAnswer> QORMsgRequestHandler::AfterReadError(const beast::error_code& ec,
                                                                 bool started, bool timedOut,
                                                                 const Connection& conn) const {
    const bool cancelled = ec == asio::error::operation_aborted;
    if (timedOut && cancelled) {
        if (!started) return std::nullopt;  // an idle keep-alive connection
        return QORMsgAnswer::Error(408, "request not received in time", true);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || cancelled || !started ||
        ec == http::error::partial_message) {
        return std::nullopt;
    }
    if (ec == http::error::body_limit) {
        ctx_.rejected++;
        return QORMsgAnswer::Error(
            413, "body larger than " + std::to_string(ctx_.settings.maxBodyBytes) + " bytes", true);
    }
    if (ec == http::error::header_limit)
        return QORMsgAnswer::Error(431, "request head too large", true);
    if (ec == QORMsgRequestReader::MakeError(QORMsgRequestReader::Error::TrailerTooLarge))
        return QORMsgAnswer::Error(431, "request " + ec.message(), true);
    if (ec.category() == QORMsgRequestReader::Category() ||
        ec.category() == http::make_error_code(http::error::bad_target).category())
        return QORMsgAnswer::Error(400, "malformed request: " + ec.message(), true);
    // A network error: nobody left to answer.
    if (ctx_.settings.verbose) Log("read failed: " + ec.message(), conn);
    return std::nullopt;
}

void QORMsgRequestHandler::LogRefusal(QORMsgRefusalLog::Kind kind, const std::string& text,
                                      const Connection& conn, std::uint64_t heldElsewhere) const {
    std::uint64_t held = 0;
    if (ctx_.AllowRefusalLog(kind, &held))
        Log(text + QORMsgRefusalLog::More(held + heldElsewhere), conn);
}

void QORMsgRequestHandler::Log(const std::string& text, const Connection& conn) const {
    ctx_.Log(QORMsgLogLine(text).Client(std::string(conn.client)).Connection(conn.id));
}
