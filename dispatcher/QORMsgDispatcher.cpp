#include "QORMsgDispatcher.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "QORMsgMailboxes.h"
#include "QORMsgRoute.h"
#include "QORMsgStateFile.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Largest request head (request line and header fields) read: 431 beyond.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Bytes read ahead while a poll is held (to notice the peer closing); a
// peer that pipelines more than this is simply no longer watched.
constexpr std::size_t kPeekLimit = 64 * 1024;
constexpr std::size_t kPeekChunk = 4096;
// Before closing after an error answer, what the peer still sends is read
// and dropped, so that the close does not reset the answer away.
constexpr std::uint64_t kDrainLimit = 64ull << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
// Shorter when stopping, or after a time-out (a slow peer sends little).
constexpr auto kDrainTimeShort = std::chrono::milliseconds(100);
// Connections beyond maxConnections get a 503; beyond this many more they
// are closed at once without an answer.
constexpr std::uint32_t kRejectSlack = 64;
// After a failed accept (out of descriptors), wait this long before the next.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Stop waits this long for connections to end by themselves, then closes them.
constexpr auto kStopGrace = std::chrono::milliseconds(600);
constexpr auto kStopForce = std::chrono::milliseconds(300);

const char* kText = "text/plain; charset=utf-8";

bool IsCancel(const beast::error_code& ec) { return ec == asio::error::operation_aborted; }

}  // namespace

// A connection, as the dispatcher sees it from outside its stream type.
class SessionBase {
  public:
    virtual ~SessionBase() = default;
    // The dispatcher is stopping: end the connection as soon as it is idle.
    virtual void OnStop() = 0;
    // Close the connection now, whatever it is doing.
    virtual void ForceClose() = 0;
};

struct QORMsgDispatcher::Impl {
    explicit Impl(Settings s)
        : settings(std::move(s)),
          prefix(QORMsgRoute::NormalizePrefix(settings.pathPrefix)),
          boxes(QORMsgMailboxes::Limits{settings.mailboxMaxMessages, settings.mailboxMaxBytes,
                                        settings.maxMailboxes}) {}

    void Log(const std::string& line) {
        if (settings.logSink) {
            settings.logSink(line);
        } else {
            std::cerr << line << std::endl;
        }
    }

    // Runs on the I/O thread (or with no I/O thread running).
    Metrics Collect() const {
        Metrics m;
        const auto& c = boxes.GetCounters();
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
        m.requests = requests;
        return m;
    }

    void DoAccept();
    void OnAccept(const beast::error_code& ec, tcp::socket socket);
    void ArmSweep();
    void BeginStop();
    void ForceCloseAll();

    // Everything below the thread is used by the I/O thread only, while it runs.
    Settings settings;
    const std::string prefix;
    QORMsgMailboxes boxes;
    std::map<std::pair<std::string, int>, std::uint64_t> requests;
    std::uint64_t rejected = 0;
    std::uint64_t connections = 0;
    std::uint64_t nextConnection = 1;
    bool stopping = false;
    bool warnedNoKeepAlive = false;  // the at-most-once fallback is logged once
    std::unordered_map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
    std::optional<asio::ssl::context> tls;

    // Declared after what the connections use, so that connections still
    // pending when the I/O context is destroyed find all of it alive.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer sweep{io};
    asio::steady_timer acceptRetry{io};
    std::thread thread;
    std::promise<void> ioDone;

    enum class Phase { Idle, Running, Stopping, Stopped };
    std::atomic<Phase> phase{Phase::Idle};
    std::atomic<std::uint16_t> port{0};
    mutable std::mutex finalMutex;
    Metrics finalMetrics;  // taken at Stop, served by Snapshot afterwards
};

namespace {

// One HTTP/1.1 connection over a plain or a TLS stream. All of it runs on
// the I/O thread. Its lifetime is held by the handlers of its pending
// operations (and by a held poll's answer, weakly).
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  public:
    using Impl = QORMsgDispatcher::Impl;

    Session(Impl& impl, Stream stream, std::uint64_t id, bool reject)
        : impl_(impl),
          stream_(std::move(stream)),
          id_(id),
          reject_(reject),
          deadline_(impl.io),
          hold_(impl.io) {}

    ~Session() override {
        impl_.sessions.erase(id_);
        impl_.connections--;
    }

    void Run();
    void OnStop() override;
    void ForceClose() override { Close(); }

  private:
    enum class State {
        Handshake,  // TLS handshake
        Reading,    // waiting for or reading a request
        Held,       // a poll waits for a message; the socket is watched for a close
        Writing,    // an answer goes out
        AwaitPeek,  // answer written, a read-ahead started while held still pending
        Closing,    // error answer written, the rest of the input is dropped
        Closed,
    };

    auto Self() { return this->shared_from_this(); }
    tcp::socket& Socket() { return beast::get_lowest_layer(stream_); }

    void ArmDeadline(Clock::duration after);
    void CancelDeadline() {
        deadlineGen_++;
        deadline_.cancel();
    }
    void OnDeadline(std::uint64_t gen, const beast::error_code& ec);

    void DoRead();
    void OnHeader(const beast::error_code& ec);
    void OnContinueWritten(const beast::error_code& ec);
    void ReadBody();
    void OnRead(const beast::error_code& ec);
    void OnReadError(const beast::error_code& ec);
    void Handle(http::request<http::string_body> req);
    void HandlePoll(const std::string& name);
    void EnterHold(const std::string& name);
    bool AnswerHeld(QORMsgMailboxes::Body body);
    void OnHoldEnd(const beast::error_code& ec);
    void ReadAhead();
    void OnReadAhead(const beast::error_code& ec, std::size_t n);

    void Respond(int status, std::string body, const char* contentType, bool close = false);
    void RespondError(int status, const std::string& reason, bool close = false) {
        Respond(status, reason + "\n", kText, close);
    }
    void Write();
    void OnWrite(const beast::error_code& ec);
    void GracefulClose();
    void Close();
    // Gives back what this connection holds in the mailboxes.
    void Detach();

    Impl& impl_;
    Stream stream_;
    const std::uint64_t id_;         // connection id, never 0: the key of leases
    const bool reject_;              // over the connection cap: answer 503 and close
    asio::steady_timer deadline_;    // read, write, handshake and drain time-outs
    std::uint64_t deadlineGen_ = 0;  // tells a stale expiry from the current one
    bool timedOut_ = false;
    bool slowPeer_ = false;    // its request timed out: no long drain for it
    asio::steady_timer hold_;  // the hold of a held poll
    State state_ = State::Reading;

    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    bool requestKeepAlive_ = true;
    bool requestHead_ = false;
    const char* routeLabel_ = "other";
    std::string requestLine_;  // for verbose logs

    std::string heldName_;    // name of the held poll (State::Held)
    std::string leasedName_;  // mailbox whose head this connection's answer carries
    bool hasLease_ = false;
    bool answerLeased_ = false;      // the answer being written carries the lease
    bool readAheadPending_ = false;  // a raw read (read-ahead or drain) is pending
    bool peerClosed_ = false;        // a read-ahead found the peer gone
    std::uint64_t drained_ = 0;
};

template <class Stream>
void Session<Stream>::Run() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        DoRead();
    } else {
        state_ = State::Handshake;
        ArmDeadline(std::chrono::milliseconds(impl_.settings.readTimeoutMs));
        stream_.async_handshake(
            asio::ssl::stream_base::server, [self = Self()](const beast::error_code& ec) {
                if (self->state_ == State::Closed) return;
                self->CancelDeadline();
                if (ec) {
                    if (self->impl_.settings.verbose)
                        self->impl_.Log("connection " + std::to_string(self->id_) +
                                        ": TLS handshake failed: " + ec.message());
                    return self->Close();
                }
                self->DoRead();
            });
    }
}

template <class Stream>
void Session<Stream>::OnStop() {
    switch (state_) {
        case State::Handshake:
        case State::AwaitPeek:
            return Close();
        case State::Reading:
            // A request half read is let finish (it gets a 503); an idle
            // keep-alive connection is closed now.
            if (!parser_ || !parser_->got_some()) {
                if (buffer_.size() == 0) return Close();
            }
            return;
        case State::Held:  // answered by the mailboxes' EndAllHolds
        case State::Writing:
        case State::Closing:
        case State::Closed:
            return;
    }
}

template <class Stream>
void Session<Stream>::ArmDeadline(Clock::duration after) {
    const std::uint64_t gen = ++deadlineGen_;
    timedOut_ = false;
    deadline_.expires_after(after);
    deadline_.async_wait(
        [self = Self(), gen](const beast::error_code& ec) { self->OnDeadline(gen, ec); });
}

template <class Stream>
void Session<Stream>::OnDeadline(std::uint64_t gen, const beast::error_code& ec) {
    if (ec || gen != deadlineGen_ || state_ == State::Closed) return;
    timedOut_ = true;
    if (state_ == State::Closing) return Close();
    // Cancelling makes the pending read or write end with operation_aborted,
    // whose handler then sees timedOut_.
    beast::error_code ignored;
    Socket().cancel(ignored);
}

template <class Stream>
void Session<Stream>::DoRead() {
    if (impl_.stopping && buffer_.size() == 0) return Close();
    state_ = State::Reading;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(impl_.settings.maxBodyBytes);
    ArmDeadline(std::chrono::milliseconds(impl_.settings.readTimeoutMs));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = Self()](const beast::error_code& ec, std::size_t) { self->OnHeader(ec); });
}

template <class Stream>
void Session<Stream>::OnHeader(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) return OnReadError(ec);
    // A client that waits for "100 Continue" before sending a large body
    // would otherwise stall until its own time-out.
    const auto& head = parser_->get();
    auto expect = head[http::field::expect];
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue),
                          [self = Self()](const beast::error_code& wec, std::size_t) {
                              self->OnContinueWritten(wec);
                          });
        return;
    }
    ReadBody();
}

template <class Stream>
void Session<Stream>::OnContinueWritten(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) return OnReadError(ec);
    ReadBody();
}

template <class Stream>
void Session<Stream>::ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = Self()](const beast::error_code& ec, std::size_t) { self->OnRead(ec); });
}

template <class Stream>
void Session<Stream>::OnReadError(const beast::error_code& ec) {
    CancelDeadline();
    const bool started = (parser_ && parser_->got_some()) || buffer_.size() > 0;
    if (timedOut_ && IsCancel(ec)) {
        if (!started) return Close();  // an idle keep-alive connection
        slowPeer_ = true;
        return RespondError(408, "request not received in time", true);
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || IsCancel(ec) || !started) {
        return Close();
    }
    if (ec == http::error::body_limit) {
        impl_.rejected++;
        return RespondError(
            413, "body larger than " + std::to_string(impl_.settings.maxBodyBytes) + " bytes",
            true);
    }
    if (ec == http::error::header_limit) return RespondError(431, "request head too large", true);
    if (ec.category() == http::make_error_code(http::error::bad_target).category() ||
        ec == http::error::partial_message) {
        if (ec == http::error::partial_message) return Close();
        return RespondError(400, "malformed request: " + ec.message(), true);
    }
    // A network error: nobody left to answer.
    if (impl_.settings.verbose)
        impl_.Log("connection " + std::to_string(id_) + ": read failed: " + ec.message());
    Close();
}

template <class Stream>
void Session<Stream>::OnRead(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) return OnReadError(ec);
    CancelDeadline();
    // The request proves that the previous answer on this connection was
    // read: its message is delivered and leaves the mailbox.
    if (hasLease_) {
        impl_.boxes.Acknowledge(leasedName_, id_);
        hasLease_ = false;
    }
    Handle(parser_->release());
}

template <class Stream>
void Session<Stream>::Handle(http::request<http::string_body> req) {
    requestKeepAlive_ = req.keep_alive();
    requestHead_ = req.method() == http::verb::head;
    const QORMsgRoute route = QORMsgRoute::Parse(req.target(), impl_.prefix);
    routeLabel_ = route.label;
    if (impl_.settings.verbose) {
        requestLine_ = std::string(req.method_string()) + " " + std::string(req.target());
    }

    if (reject_) {
        impl_.Log("refused a connection: " + std::to_string(impl_.settings.maxConnections) +
                  " connections open");
        return RespondError(503, "too many connections", true);
    }
    if (impl_.stopping) return RespondError(503, "dispatcher stopping", true);
    if (route.kind == QORMsgRoute::Kind::NotFound) return RespondError(404, route.reason);

    const bool getRoute =
        route.kind == QORMsgRoute::Kind::Healthz || route.kind == QORMsgRoute::Kind::Metrics;
    const bool methodOk = getRoute ? (req.method() == http::verb::get || requestHead_)
                                   : req.method() == http::verb::post;
    if (!methodOk) {
        response_ = {};
        response_.set(http::field::allow, getRoute ? "GET, HEAD" : "POST");
        RespondError(405, std::string("method not allowed; use ") + (getRoute ? "GET" : "POST"));
        return;
    }

    switch (route.kind) {
        case QORMsgRoute::Kind::BadName:
            return RespondError(400, route.reason);
        case QORMsgRoute::Kind::Probe:
            return Respond(200, {}, kText);
        case QORMsgRoute::Kind::Healthz:
            return Respond(200, "ok\n", kText);
        case QORMsgRoute::Kind::Metrics:
            return Respond(200, QORMsgDispatcher::MetricsText(impl_.Collect()),
                           "text/plain; version=0.0.4; charset=utf-8");
        case QORMsgRoute::Kind::Poll:
            return HandlePoll(route.name);
        case QORMsgRoute::Kind::Group:
        case QORMsgRoute::Kind::Peer: {
            if (req.body().empty()) {
                // An empty poll answer means "no message", so an empty
                // message could never be told apart: there is nothing to queue.
                return Respond(200, {}, kText);
            }
            auto body = std::make_shared<const std::string>(std::move(req.body()));
            const auto refusal =
                route.kind == QORMsgRoute::Kind::Group
                    ? impl_.boxes.SendToGroup(std::move(body))
                    : impl_.boxes.SendToPeer(route.name, std::move(body), Clock::now());
            if (refusal == QORMsgMailboxes::Refusal::None) return Respond(200, {}, kText);
            impl_.rejected++;
            const std::string why =
                refusal == QORMsgMailboxes::Refusal::MailboxFull
                    ? (route.kind == QORMsgRoute::Kind::Group ? "a member's mailbox is full"
                                                              : "mailbox full")
                    : "too many mailboxes";
            impl_.Log("refused a " + std::string(route.label) + " send" +
                      (route.kind == QORMsgRoute::Kind::Peer ? " to <" + route.name + ">" : "") +
                      ": " + why);
            return RespondError(503, why);
        }
        case QORMsgRoute::Kind::NotFound:
            break;
    }
    RespondError(404, "no such path");
}

template <class Stream>
void Session<Stream>::HandlePoll(const std::string& name) {
    std::weak_ptr<Session> weak = Self();
    auto result = impl_.boxes.Poll(
        name, id_,
        [weak](QORMsgMailboxes::Body body) {
            auto self = weak.lock();
            return self && self->AnswerHeld(std::move(body));
        },
        Clock::now());
    if (result.refusal != QORMsgMailboxes::Refusal::None) {
        impl_.Log("refused a poll for <" + name + ">: too many mailboxes");
        return RespondError(503, "too many mailboxes");
    }
    if (result.held) return EnterHold(name);
    leasedName_ = name;
    hasLease_ = true;
    answerLeased_ = true;
    Respond(200, *result.body, "application/octet-stream");
}

template <class Stream>
void Session<Stream>::EnterHold(const std::string& name) {
    state_ = State::Held;
    heldName_ = name;
    hold_.expires_after(std::chrono::milliseconds(impl_.settings.holdMs));
    hold_.async_wait([self = Self()](const beast::error_code& ec) { self->OnHoldEnd(ec); });
    if (!readAheadPending_) ReadAhead();
}

template <class Stream>
bool Session<Stream>::AnswerHeld(QORMsgMailboxes::Body body) {
    if (state_ != State::Held) return false;
    hold_.cancel();
    if (body) {
        leasedName_ = heldName_;
        hasLease_ = true;
        answerLeased_ = true;
        Respond(200, *body, "application/octet-stream");
    } else {
        Respond(200, {}, "application/octet-stream");
    }
    return true;
}

template <class Stream>
void Session<Stream>::OnHoldEnd(const beast::error_code& ec) {
    if (ec || state_ != State::Held) return;
    if (impl_.boxes.EndHold(heldName_, id_, Clock::now())) {
        Respond(200, {}, "application/octet-stream");
    }
}

template <class Stream>
void Session<Stream>::ReadAhead() {
    if (buffer_.size() >= kPeekLimit) return;
    readAheadPending_ = true;
    stream_.async_read_some(
        buffer_.prepare(kPeekChunk),
        [self = Self()](const beast::error_code& ec, std::size_t n) { self->OnReadAhead(ec, n); });
}

template <class Stream>
void Session<Stream>::OnReadAhead(const beast::error_code& ec, std::size_t n) {
    readAheadPending_ = false;
    if (state_ == State::Closing) {
        // Draining before a close: drop what comes, until the peer is done.
        drained_ += n;
        if (ec || drained_ > kDrainLimit) return Close();
        buffer_.consume(buffer_.size());
        stream_.async_read_some(buffer_.prepare(kPeekChunk),
                                [self = Self()](const beast::error_code& e, std::size_t k) {
                                    self->OnReadAhead(e, k);
                                });
        readAheadPending_ = true;
        return;
    }
    if (!ec) buffer_.commit(n);
    if (ec) peerClosed_ = true;
    switch (state_) {
        case State::Held:
            if (peerClosed_) {
                // The peer gave up on its poll: it gets no message.
                impl_.boxes.EndHold(heldName_, id_, Clock::now());
                return Close();
            }
            return ReadAhead();  // pipelined bytes; keep watching
        case State::AwaitPeek:
            if (peerClosed_) return Close();
            CancelDeadline();
            return DoRead();
        case State::Writing:  // OnWrite looks at peerClosed_
        default:
            return;
    }
}

template <class Stream>
void Session<Stream>::Respond(int status, std::string body, const char* contentType, bool close) {
    // A 405 sets its Allow field before coming here; anything else starts anew.
    if (status != 405) response_ = {};
    response_.version(11);
    response_.result(static_cast<http::status>(status));
    response_.set(http::field::server, "qor-msgdispatcher");
    response_.set(http::field::content_type, contentType);
    response_.body() = std::move(body);
    response_.keep_alive(requestKeepAlive_ && !close && !impl_.stopping);
    response_.prepare_payload();
    if (requestHead_) response_.body().clear();
    impl_.requests[{routeLabel_, status}]++;
    if (impl_.settings.verbose) {
        impl_.Log("connection " + std::to_string(id_) + ": " + requestLine_ + " -> " +
                  std::to_string(status) + " (" + std::to_string(response_.body().size()) +
                  " bytes)");
    }
    Write();
}

template <class Stream>
void Session<Stream>::Write() {
    state_ = State::Writing;
    ArmDeadline(std::chrono::milliseconds(impl_.settings.writeTimeoutMs));
    http::async_write(
        stream_, response_,
        [self = Self()](const beast::error_code& ec, std::size_t) { self->OnWrite(ec); });
}

template <class Stream>
void Session<Stream>::OnWrite(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    CancelDeadline();
    if (ec) {
        if (impl_.settings.verbose)
            impl_.Log("connection " + std::to_string(id_) + ": write failed: " + ec.message());
        return Close();  // a leased message goes back to its mailbox
    }
    if (answerLeased_ && !requestKeepAlive_ && hasLease_) {
        // The peer asked to close the connection, so no next request can
        // acknowledge the answer on it, and keeping the message would send
        // it again on every poll, forever. Written in full counts as
        // delivered: at most once for such peers (docs/dispatcher.md).
        impl_.boxes.Acknowledge(leasedName_, id_);
        hasLease_ = false;
        if (!impl_.warnedNoKeepAlive) {
            impl_.warnedNoKeepAlive = true;
            impl_.Log("a poll for <" + leasedName_ +
                      "> asked to close its connection: its messages count as delivered once "
                      "written (keep connections alive for at-least-once delivery)");
        }
    }
    answerLeased_ = false;
    if (!response_.keep_alive()) return GracefulClose();
    if (peerClosed_) return Close();
    if (readAheadPending_) {
        // The read-ahead of the hold is still out; its completion (the next
        // request's first bytes, or the close) continues the connection.
        state_ = State::AwaitPeek;
        ArmDeadline(std::chrono::milliseconds(impl_.settings.readTimeoutMs));
        return;
    }
    DoRead();
}

template <class Stream>
void Session<Stream>::GracefulClose() {
    Detach();
    state_ = State::Closing;
    const bool brief = impl_.stopping || slowPeer_;
    ArmDeadline(brief ? Clock::duration(kDrainTimeShort) : Clock::duration(kDrainTime));
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!readAheadPending_) {
            readAheadPending_ = true;
            buffer_.consume(buffer_.size());
            stream_.async_read_some(buffer_.prepare(kPeekChunk),
                                    [self = Self()](const beast::error_code& e, std::size_t k) {
                                        self->OnReadAhead(e, k);
                                    });
        }
    } else {
        // TLS: send close_notify, unless a read-ahead is still out: the
        // shutdown reads too, and a stream takes one read at a time.
        if (readAheadPending_) return Close();
        stream_.async_shutdown([self = Self()](const beast::error_code&) { self->Close(); });
    }
}

template <class Stream>
void Session<Stream>::Detach() {
    if (state_ == State::Held) impl_.boxes.EndHold(heldName_, id_, Clock::now());
    hold_.cancel();
    if (hasLease_) {
        // The answer carrying the head may not have been read: it stays
        // at the head for the next poll.
        impl_.boxes.ReleaseLease(leasedName_, id_);
        hasLease_ = false;
    }
}

template <class Stream>
void Session<Stream>::Close() {
    if (state_ == State::Closed) return;
    Detach();
    state_ = State::Closed;
    CancelDeadline();
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
}

}  // namespace

void QORMsgDispatcher::Impl::DoAccept() {
    acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
        OnAccept(ec, std::move(socket));
    });
}

void QORMsgDispatcher::Impl::OnAccept(const beast::error_code& ec, tcp::socket socket) {
    if (stopping || !acceptor.is_open()) return;
    if (ec) {
        if (IsCancel(ec)) return;
        Log("accept failed: " + ec.message());
        // Most likely out of descriptors: pause instead of spinning.
        acceptRetry.expires_after(kAcceptRetry);
        acceptRetry.async_wait([this](const beast::error_code& e) {
            if (!e && !stopping) DoAccept();
        });
        return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (connections >= std::uint64_t(settings.maxConnections) + kRejectSlack) {
        socket.close(ignored);
    } else {
        const bool reject = connections >= settings.maxConnections;
        const std::uint64_t id = nextConnection++;
        connections++;
        std::shared_ptr<SessionBase> base;
        if (tls) {
            auto s = std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
                *this, asio::ssl::stream<tcp::socket>(std::move(socket), *tls), id, reject);
            base = s;
            sessions[id] = base;
            s->Run();
        } else {
            auto s = std::make_shared<Session<tcp::socket>>(*this, std::move(socket), id, reject);
            base = s;
            sessions[id] = base;
            s->Run();
        }
    }
    DoAccept();
}

void QORMsgDispatcher::Impl::ArmSweep() {
    const auto linger = std::chrono::milliseconds(settings.lingerMs);
    auto period = std::clamp<Clock::duration>(linger / 4, std::chrono::milliseconds(10),
                                              std::chrono::seconds(1));
    sweep.expires_after(period);
    sweep.async_wait([this, linger](const beast::error_code& ec) {
        if (ec || stopping) return;
        boxes.Expire(Clock::now(), linger);
        ArmSweep();
    });
}

void QORMsgDispatcher::Impl::BeginStop() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    sweep.cancel();
    acceptRetry.cancel();
    boxes.EndAllHolds();
    std::vector<std::shared_ptr<SessionBase>> live;
    for (auto& [id, weak] : sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->OnStop();
}

void QORMsgDispatcher::Impl::ForceCloseAll() {
    std::vector<std::shared_ptr<SessionBase>> live;
    for (auto& [id, weak] : sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->ForceClose();
}

std::uint64_t QORMsgDispatcher::Metrics::Requests(const std::string& route, int status) const {
    auto it = requests.find({route, status});
    return it == requests.end() ? 0 : it->second;
}

QORMsgDispatcher::QORMsgDispatcher(Settings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {}

QORMsgDispatcher::~QORMsgDispatcher() { Stop(); }

bool QORMsgDispatcher::Start(std::string* error) {
    Impl& d = *impl_;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        d.Log("qor-msgdispatcher: cannot start: " + why);
        beast::error_code ignored;
        d.acceptor.close(ignored);
        return false;
    };
    if (d.phase.load() != Impl::Phase::Idle) return fail("Start called twice");
    const Settings& s = d.settings;

    std::vector<QORMsgMailboxes::Saved> saved;
    bool stateFound = false;
    if (!s.stateFile.empty()) {
        std::string why;
        if (!QORMsgStateFile::Read(s.stateFile, saved, &stateFound, &why)) return fail(why);
    }

    if (s.tlsCert.empty() != s.tlsKey.empty())
        return fail("TLS needs both a certificate and a key");
    if (!s.tlsCert.empty()) {
        try {
            d.tls.emplace(asio::ssl::context::tls_server);
            d.tls->set_options(asio::ssl::context::default_workarounds |
                               asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                               asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
            d.tls->use_certificate_chain_file(s.tlsCert);
            d.tls->use_private_key_file(s.tlsKey, asio::ssl::context::pem);
        } catch (const boost::system::system_error& e) {
            d.tls.reset();
            return fail("TLS certificate " + s.tlsCert + " / key " + s.tlsKey + ": " +
                        e.code().message());
        }
    }

    beast::error_code ec;
    const auto address = asio::ip::make_address(s.listenAddress, ec);
    if (ec) return fail("bad listen address '" + s.listenAddress + "': " + ec.message());
    const tcp::endpoint endpoint(address, s.port);
    d.acceptor.open(endpoint.protocol(), ec);
    if (!ec) d.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) d.acceptor.bind(endpoint, ec);
    if (!ec) d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return fail("cannot listen on " + s.listenAddress + " port " + std::to_string(s.port) +
                    ": " + ec.message());
    }
    d.port = d.acceptor.local_endpoint().port();

    const std::size_t restored = saved.size();
    d.boxes.Restore(std::move(saved), Clock::now());
    if (stateFound) {
        // Read once: after a crash the dispatcher starts empty rather than
        // replaying an old snapshot whose messages were delivered since.
        ::unlink(s.stateFile.c_str());
    }

    std::ostringstream line;
    line << "qor-msgdispatcher listening on " << s.listenAddress << " port " << d.port.load()
         << (d.tls ? " (https)" : " (http)") << " path \"" << (d.prefix.empty() ? "/" : d.prefix)
         << "\" hold " << s.holdMs << " ms linger " << s.lingerMs << " ms max-body "
         << s.maxBodyBytes << " B mailbox " << s.mailboxMaxMessages << " msgs/" << s.mailboxMaxBytes
         << " B max-mailboxes " << s.maxMailboxes << " read-timeout " << s.readTimeoutMs
         << " ms write-timeout " << s.writeTimeoutMs << " ms max-connections " << s.maxConnections;
    if (!s.stateFile.empty())
        line << " state-file " << s.stateFile << " (" << restored << " mailboxes restored)";
    d.Log(line.str());

    d.DoAccept();
    d.ArmSweep();
    d.phase = Impl::Phase::Running;
    d.thread = std::thread([&d] {
        d.io.run();
        d.ioDone.set_value();
    });
    return true;
}

std::uint16_t QORMsgDispatcher::Port() const { return impl_->port.load(); }

bool QORMsgDispatcher::Stop(std::string* error) {
    Impl& d = *impl_;
    if (d.phase.load() != Impl::Phase::Running) return true;
    d.phase = Impl::Phase::Stopping;
    auto done = d.ioDone.get_future();
    asio::post(d.io, [&d] { d.BeginStop(); });
    if (done.wait_for(kStopGrace) != std::future_status::ready) {
        asio::post(d.io, [&d] { d.ForceCloseAll(); });
        if (done.wait_for(kStopForce) != std::future_status::ready) d.io.stop();
    }
    d.thread.join();
    {
        std::lock_guard<std::mutex> lock(d.finalMutex);
        d.finalMetrics = d.Collect();
    }
    d.phase = Impl::Phase::Stopped;

    bool ok = true;
    std::string why;
    const auto& c = d.boxes.GetCounters();
    if (!d.settings.stateFile.empty()) {
        ok = QORMsgStateFile::Write(d.settings.stateFile, d.boxes.Save(), &why);
        if (!ok) {
            d.Log("qor-msgdispatcher: cannot save the mailboxes: " + why);
            if (error) *error = why;
        }
    }
    d.Log("qor-msgdispatcher stopped: " + std::to_string(c.mailboxes) + " mailboxes, " +
          std::to_string(c.queuedMessages) + " messages queued" +
          (d.settings.stateFile.empty() ? std::string(" (not saved)")
           : ok                         ? " (saved to " + d.settings.stateFile + ")"
                                        : std::string(" (NOT saved)")) +
          ", " + std::to_string(c.messagesDelivered) + " delivered");
    return ok;
}

QORMsgDispatcher::Metrics QORMsgDispatcher::Snapshot() const {
    Impl& d = *impl_;
    const auto phase = d.phase.load();
    if (phase == Impl::Phase::Running || phase == Impl::Phase::Stopping) {
        // While stopping, the I/O thread may have ended already: wait less.
        const auto bound =
            phase == Impl::Phase::Running ? std::chrono::seconds(5) : std::chrono::seconds(1);
        auto promise = std::make_shared<std::promise<Metrics>>();
        auto future = promise->get_future();
        asio::post(d.io, [&d, promise] { promise->set_value(d.Collect()); });
        if (future.wait_for(bound) == std::future_status::ready) return future.get();
    }
    std::lock_guard<std::mutex> lock(d.finalMutex);
    if (d.phase.load() == Impl::Phase::Idle) return d.Collect();
    return d.finalMetrics;
}

std::string QORMsgDispatcher::MetricsText(const Metrics& m) {
    std::ostringstream out;
    auto one = [&](const char* name, const char* type, const char* help, std::uint64_t v) {
        out << "# HELP " << name << ' ' << help << '\n'
            << "# TYPE " << name << ' ' << type << '\n'
            << name << ' ' << v << '\n';
    };
    one("qor_dispatcher_mailboxes", "gauge", "Mailboxes that exist.", m.mailboxes);
    one("qor_dispatcher_members", "gauge", "Mailboxes that polled: members of the group.",
        m.members);
    one("qor_dispatcher_queued_messages", "gauge", "Messages waiting in all mailboxes.",
        m.queuedMessages);
    one("qor_dispatcher_queued_bytes", "gauge", "Bytes of the messages waiting.", m.queuedBytes);
    one("qor_dispatcher_held_polls", "gauge", "Polls waiting for a message.", m.heldPolls);
    one("qor_dispatcher_connections", "gauge", "Open connections.", m.connections);
    one("qor_dispatcher_messages_queued_total", "counter",
        "Messages put into a mailbox (a group send counts once per member).", m.messagesQueued);
    one("qor_dispatcher_messages_delivered_total", "counter",
        "Messages acknowledged by their poller and removed.", m.messagesDelivered);
    one("qor_dispatcher_messages_redelivered_total", "counter",
        "Messages answered again after an unacknowledged answer.", m.messagesRedelivered);
    one("qor_dispatcher_messages_rejected_total", "counter",
        "Sends refused: body too large, mailbox full, too many mailboxes.", m.messagesRejected);
    one("qor_dispatcher_messages_dropped_total", "counter",
        "Messages thrown away with a mailbox that expired.", m.messagesDropped);
    one("qor_dispatcher_mailboxes_dropped_total", "counter",
        "Mailboxes dropped after nobody polled them for the linger time.", m.mailboxesDropped);
    one("qor_dispatcher_polls_replaced_total", "counter",
        "Held polls answered empty because a newer poll for the same name came.", m.pollsReplaced);
    out << "# HELP qor_dispatcher_requests_total Requests answered, by route and status.\n"
        << "# TYPE qor_dispatcher_requests_total counter\n";
    for (const auto& [key, count] : m.requests) {
        out << "qor_dispatcher_requests_total{route=\"" << key.first << "\",status=\"" << key.second
            << "\"} " << count << '\n';
    }
    return out.str();
}
