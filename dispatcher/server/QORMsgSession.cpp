#include "dispatcher/server/QORMsgSession.h"

#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <type_traits>
#include <utility>

#include "dispatcher/admin/QORMsgAdminApi.h"
#include "dispatcher/server/QORMsgFixedAnswer.h"
#include "dispatcher/server/QORMsgLogText.h"
#include "dispatcher/server/QORMsgUnreadInput.h"

// The connection's life: its start, its deadlines, the action of each
// request, the held poll, the answer's write and the close. The reading
// of a request is in QORMsgSessionRead.cpp.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Before closing after an error answer, what the peer still sends is read
// and dropped, so that the close does not reset the answer away, for at
// most this long.
constexpr auto kDrainTime = std::chrono::seconds(1);
// Shorter when stopping, or after a time-out (a slow peer sends little).
constexpr auto kDrainTimeShort = std::chrono::milliseconds(100);

}  // namespace

template <class Stream>
QORMsgSession<Stream>::QORMsgSession(QORMsgServerContext& ctx, Stream stream, std::uint64_t id,
                                     bool reject)
    : ctx_(ctx),
      stream_(std::move(stream)),
      store_(ctx.strandStore, stream_.get_executor()),
      handler_(ctx),
      pollHold_(store_, id),
      id_(id),
      fd_(Socket().native_handle()),
      reject_(reject),
      deadline_(stream_.get_executor()),
      hold_(stream_.get_executor()),
      buffer_(kReadBufferLimit) {
    boost::system::error_code ec;
    const auto remote = Socket().remote_endpoint(ec);
    // A peer gone before this point still gets its lines, without address.
    if (!ec) {
        const std::string address = remote.address().to_string();
        client_ = (remote.address().is_v6() ? "[" + address + "]" : address) + ":" +
                  std::to_string(remote.port());
        address_ = remote.address();
        fromTrustedProxy_ = !ctx_.trustedProxies.empty() && ctx_.IsTrustedProxy(*address_);
    }
}

template <class Stream>
QORMsgSession<Stream>::~QORMsgSession() {
    ctx_.RemoveSession(id_);
    ctx_.Busy(id_, idleLine_);
    Uncount();
}

template <class Stream>
void QORMsgSession<Stream>::Uncount() {
    if (counted_.exchange(false)) ctx_.connections--;
}

template <class Stream>
bool QORMsgSession<Stream>::ClaimIdle() {
    // A connection whose TLS handshake is not done has sent no request,
    // whatever part of the handshake it has sent, and one that drains
    // before its close will serve none: each gives way as it is, so that
    // bare connections, or bad requests sent again and again, cannot keep
    // the clients that talk out. (A drain cut short may reset its answer
    // away; only at the cap, and the answer was a refusal.)
    int expected = kHandshake;
    if (!idle_.compare_exchange_strong(expected, kEvicted)) {
        expected = kDraining;
        if (idle_.compare_exchange_strong(expected, kEvicted)) {
            Uncount();
            ForceClose();
            return true;
        }
        if (expected != kIdle) return false;
        // Bytes of a request that its thread has not read yet make it busy
        // as well. (On a descriptor closed meanwhile this fails: not idle.)
        int pending = 0;
        if (::ioctl(fd_, FIONREAD, &pending) != 0 || pending > 0) return false;
        if (!idle_.compare_exchange_strong(expected, kEvicted)) return false;
    }
    // Counted out now, so that the newcomer it makes room for fits.
    Uncount();
    ForceClose();
    return true;
}

template <class Stream>
void QORMsgSession<Stream>::ForceClose() {
    asio::post(stream_.get_executor(), [self = Self()] { self->Guard([&] { self->Close(); }); });
}

template <class Stream>
void QORMsgSession<Stream>::Run() {
    // In line from the accept on, in the order of the accepts: whichever
    // thread it runs on, the connection accepted first is first in line. A
    // plain one is idle until its first bytes come; a TLS one stays in line
    // until its handshake is done.
    constexpr bool plain = std::is_same_v<Stream, tcp::socket>;
    idle_.store(plain ? kIdle : kHandshake);
    idleLine_ = ctx_.Idle(id_);
    idleNoted_ = plain;
    // Posted, never run in line: on the listener's own thread the first
    // read (or handshake) waits until the accepts of this wake-up are done,
    // so that a burst of newcomers does not hold up the listen queue.
    asio::post(stream_.get_executor(), [self = Self()] { self->Guard([&] { self->Begin(); }); });
}

template <class Stream>
void QORMsgSession<Stream>::Begin() {
    if (state_ == State::Closed) return;  // gave way at the cap already
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        DoRead();
    } else {
        if (idle_.load() == kEvicted) return Close();  // its close is on the way
        state_ = State::Handshake;
        ArmDeadline(std::chrono::milliseconds(ctx_.settings.readTimeoutMs));
        stream_.async_handshake(
            asio::ssl::stream_base::server, [self = Self()](const beast::error_code& ec) {
                self->Guard([&] {
                    // Out of the line: until it waits for a request it no longer
                    // gives way. One that gave way meanwhile closes.
                    int expected = kHandshake;
                    const bool evicted = !self->idle_.compare_exchange_strong(expected, kBusy) &&
                                         expected == kEvicted;
                    self->ctx_.Busy(self->id_, self->idleLine_);
                    if (self->state_ == State::Closed) return;
                    self->CancelDeadline();
                    if (evicted) return self->Close();
                    if (ec) {
                        if (self->ctx_.settings.verbose)
                            self->Log("TLS handshake failed: " + ec.message());
                        return self->Close();
                    }
                    if (!self->ctx_.settings.tlsClientCa.empty()) {
                        self->clientCertificate_ =
                            QORMsgClientCertificate::FromConnection(self->stream_.native_handle());
                    }
                    self->DoRead();
                });
            });
    }
}

template <class Stream>
void QORMsgSession<Stream>::OnStop() {
    asio::post(stream_.get_executor(), [self = Self()] { self->Guard([&] { self->Stop(); }); });
}

template <class Stream>
void QORMsgSession<Stream>::Stop() {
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
        case State::Storing:
            return;        // answered when the store has stored
        case State::Held:  // answered by the store's EndAllTakes
        case State::Writing:
        case State::Closing:
        case State::Closed:
            return;
    }
}

template <class Stream>
void QORMsgSession<Stream>::OnException(const char* what) noexcept {
    ctx_.requestsFailed++;
    try {
        std::size_t suppressed = 0;
        if (ctx_.AllowFailureLog(&suppressed)) {
            Log("a request failed inside the dispatcher (" + QORMsgLogText::Field(what) +
                "): its connection is closed" +
                (suppressed ? " (" + std::to_string(suppressed) + " more since the last line)"
                            : std::string()));
        }
        // While a request is read or handled, nothing but its read's
        // time-out is pending: it can still be told. In any other state an
        // answer or the store may be under way, and the connection closes.
        if (state_ == State::Reading)
            return Respond(QORMsgAnswer::Error(500, "internal error", true));
    } catch (...) {
        // Even the answer failed (memory ran out, most likely): close.
    }
    try {
        Close();
    } catch (...) {
        // Giving back what the store holds failed as well: the socket
        // closes anyway, and the store's own time-outs take back the rest.
        state_ = State::Closed;
        beast::error_code ignored;
        Socket().close(ignored);
    }
}

template <class Stream>
void QORMsgSession<Stream>::DeferException(std::exception_ptr error) noexcept {
    try {
        asio::post(stream_.get_executor(),
                   [self = Self(), error] { self->Guard([&] { std::rethrow_exception(error); }); });
    } catch (...) {
        // No memory even to post: this connection ends by its time-outs.
    }
}

template <class Stream>
void QORMsgSession<Stream>::ArmDeadline(Clock::duration after) {
    timedOut_ = false;
    const Clock::time_point at = Clock::now() + after;
    deadlineAt_ = at;
    if (timerAt_ && *timerAt_ <= at) return;  // ends in time, and is set again for the rest
    StartDeadlineTimer(at);
}

template <class Stream>
void QORMsgSession<Stream>::StartDeadlineTimer(Clock::time_point at) {
    const std::uint64_t gen = ++deadlineGen_;
    timerAt_ = at;
    deadline_.expires_at(at);  // a wait still pending ends as replaced
    deadline_.async_wait([self = Self(), gen](const beast::error_code& ec) {
        self->Guard([&] { self->OnDeadline(gen, ec); });
    });
}

template <class Stream>
void QORMsgSession<Stream>::OnDeadline(std::uint64_t gen, const beast::error_code& ec) {
    if (gen != deadlineGen_) return;  // replaced by a wait for an earlier time
    timerAt_.reset();
    if (ec || state_ == State::Closed || !deadlineAt_) return;
    if (Clock::now() < *deadlineAt_) return StartDeadlineTimer(*deadlineAt_);
    timedOut_ = true;
    if (state_ == State::Closing) {
        if constexpr (!std::is_same_v<Stream, tcp::socket>) return EndTlsDrain();
        return Close();
    }
    // Cancelling makes the pending read or write end with operation_aborted,
    // whose handler then sees timedOut_.
    beast::error_code ignored;
    Socket().cancel(ignored);
}

template <class Stream>
void QORMsgSession<Stream>::NoteRequest(const http::request_header<>& head, bool keepAlive,
                                        const char* routeLabel) {
    requestKeepAlive_ = keepAlive;
    requestHead_ = head.method() == http::verb::head;
    if (routeLabel) routeLabel_ = routeLabel;
    if (ctx_.settings.verbose) {
        // The query is left out: whatever a client puts there (a token by
        // mistake) stays out of the log.
        const std::string_view target = head.target();
        const auto mark = target.find('?');
        requestLine_ = QORMsgLogText::Field(head.method_string()) + " " +
                       QORMsgLogText::Field(target.substr(0, mark)) +
                       (mark == std::string_view::npos ? "" : "?...");
    }
}

template <class Stream>
QORMsgRequestHandler::Connection QORMsgSession<Stream>::Facts() const {
    QORMsgRequestHandler::Connection facts;
    facts.client = client_;
    facts.id = id_;
    facts.address = address_;
    facts.fromTrustedProxy = fromTrustedProxy_;
    facts.certificate = &clientCertificate_;
    facts.overCap = reject_;
    if (pollHold_.HasLease()) facts.leasedName = &pollHold_.LeasedName();
    return facts;
}

template <class Stream>
void QORMsgSession<Stream>::Handle(http::request<http::string_body> req) {
    NoteRequest(req.base(), req.keep_alive(), nullptr);
    QORMsgAction action = handler_.Handle(req, Facts());
    routeLabel_ = action.route.label;
    // The request proves that the previous answer on this connection was
    // read, or hands its message back (QORMsgAction::Lease).
    pollHold_.Settle(action.lease);
    switch (action.kind) {
        case QORMsgAction::Kind::Answer:
            return Respond(std::move(action.answer));
        case QORMsgAction::Kind::Put: {
            state_ = State::Storing;
            auto stored = [self = Self(), route = action.route](QORMsgStore::Refusal refusal) {
                self->GuardInStore([&] {
                    if (self->state_ == State::Closed) return;
                    self->Respond(self->handler_.AfterPut(route, refusal, self->Facts()));
                });
            };
            auto body = std::make_shared<const std::string>(std::move(action.body));
            if (action.route.kind == QORMsgRoute::Kind::Group) {
                store_.PutToGroup(std::move(body), action.sendId, action.sender, std::move(stored));
            } else {
                store_.PutToPeer(action.route.name, std::move(body), action.sendId, action.sender,
                                 std::move(stored));
            }
            return;
        }
        case QORMsgAction::Kind::Take:
            return HandlePoll(action.route.name, action.ack);
        case QORMsgAction::Kind::AckOnly:
            // A closing peer's last word: what it handled leaves the
            // mailbox, and it is answered 200 with nothing.
            state_ = State::Storing;
            store_.AcknowledgeOnly(
                action.route.name, action.ackUpTo, [self = Self()](QORMsgStore::Refusal refusal) {
                    self->GuardInStore([&] {
                        if (self->state_ == State::Closed) return;
                        self->Respond(QORMsgRequestHandler::AfterAckOnly(refusal));
                    });
                });
            return;
        case QORMsgAction::Kind::Admin:
            state_ = State::Storing;
            QORMsgAdminApi::Handle(ctx_, store_, action.route,
                                   [self = Self()](QORMsgAdminApi::Answer answer) {
                                       self->GuardInStore([&] {
                                           if (self->state_ == State::Closed) return;
                                           self->Respond(QORMsgRequestHandler::AdminAnswer(
                                               answer.status, std::move(answer.body)));
                                       });
                                   });
            return;
        case QORMsgAction::Kind::Metrics:
            state_ = State::Storing;
            store_.Refresh([self = Self()] {
                self->GuardInStore([&] {
                    if (self->state_ == State::Closed) return;
                    self->Respond(self->handler_.MetricsAnswer());
                });
            });
            return;
    }
}

template <class Stream>
void QORMsgSession<Stream>::HandlePoll(const std::string& name, QORMsgStore::Ack ack) {
    // The store answers at once or later; either way the answer finds the
    // connection holding. On the store's side it says soon whether the poll
    // waits: a poll answered at once is not held, and reads nothing ahead.
    state_ = State::Held;
    pollHold_.Hold(name, ack.has_value());
    std::weak_ptr<QORMsgSession> weak = Self();
    auto answer = [weak](QORMsgStore::Take take) {
        auto self = weak.lock();
        // An answer that failed half-way was not taken: its message stays.
        bool taken = false;
        if (self) self->GuardInStore([&] { taken = self->AnswerTake(std::move(take)); });
        return taken;
    };
    store_.TakeForPoll(
        name, id_, ack, !requestKeepAlive_, std::move(answer),
        [weak] {
            if (auto self = weak.lock()) self->GuardInStore([&] { self->OnPollWaits(); });
        },
        Self());
}

template <class Stream>
void QORMsgSession<Stream>::OnPollWaits() {
    if (state_ != State::Held) return;  // answered already
    if (ctx_.settings.verbose) {
        heldSince_ = Clock::now();
        Log("poll for <" + QORMsgLogText::Field(pollHold_.Name()) + "> held, for up to " +
            std::to_string(ctx_.settings.holdMs) + " ms");
    }
    hold_.expires_after(std::chrono::milliseconds(ctx_.settings.holdMs));
    hold_.async_wait([self = Self()](const boost::beast::error_code& ec) {
        self->Guard([&] { self->OnHoldEnd(ec); });
    });
    // A held poll may wait for minutes: it keeps no buffer, parser,
    // answer of its request, or wait for a time-out.
    StopDeadlineTimer();
    parser_.reset();
    if (buffer_.capacity() > kHeldPeekChunk) buffer_.shrink_to_fit();
    if (!readAheadPending_) ReadAhead();
}

template <class Stream>
bool QORMsgSession<Stream>::AnswerTake(QORMsgStore::Take take) {
    if (state_ != State::Held) return false;
    hold_.cancel();
    QORMsgAnswer answer = handler_.AfterTake(pollHold_.Name(), take, Facts());
    pollHold_.Answer(take);
    Respond(std::move(answer));
    // A refused poll took nothing.
    return take.refusal == QORMsgStore::Refusal::None;
}

template <class Stream>
void QORMsgSession<Stream>::OnHoldEnd(const beast::error_code& ec) {
    if (ec || state_ != State::Held) return;
    if (pollHold_.EndHold()) Respond(QORMsgAnswer::Ok({}, QORMsgAnswer::kMessage));
}

template <class Stream>
void QORMsgSession<Stream>::Respond(QORMsgAnswer answer) {
    answerKeepAlive_ = requestKeepAlive_ && !answer.close && !ctx_.stopping;
    closeAtOnce_ = closeAtOnce_ || answer.closeAtOnce;
    // A send's answer and an empty poll's go out as the bytes they always
    // are (no body, so a HEAD gets the same).
    const std::string_view fixed = answer.Plain(answerKeepAlive_)
                                       ? QORMsgFixedAnswer::EmptyOk(answer.contentType)
                                       : std::string_view();
    const int status = answer.status;
    if (fixed.empty()) answer.Build(response_, answerKeepAlive_, requestHead_);
    ctx_.CountRequest(routeLabel_, status);
    if (ctx_.settings.verbose) {
        std::string text = requestLine_ + " -> " + std::to_string(status) + " (" +
                           std::to_string(fixed.empty() ? QORMsgSharedBody::size(response_.body()) : 0) + " bytes)";
        std::uint64_t heldMs = 0;
        if (heldSince_) {
            heldMs = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *heldSince_)
                    .count());
            text += " after " + std::to_string(heldMs) + " ms held";
        }
        QORMsgLogLine line(std::move(text));
        if (heldSince_) line.Number("held_ms", heldMs);
        heldSince_.reset();
        Log(std::move(line));
    }
    Write(fixed);
}

template <class Stream>
void QORMsgSession<Stream>::Write(std::string_view fixed) {
    state_ = State::Writing;
    ArmDeadline(std::chrono::milliseconds(ctx_.settings.writeTimeoutMs));
    if (!fixed.empty()) {
        asio::async_write(stream_, asio::buffer(fixed.data(), fixed.size()),
                          [self = Self()](const beast::error_code& ec, std::size_t) {
                              self->Guard([&] { self->OnWrite(ec); });
                          });
        return;
    }
    http::async_write(stream_, response_,
                      [self = Self()](const beast::error_code& ec, std::size_t) {
                          self->Guard([&] { self->OnWrite(ec); });
                      });
}

template <class Stream>
void QORMsgSession<Stream>::OnWrite(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    CancelDeadline();
    if (ec) {
        if (ctx_.settings.verbose) Log("write failed: " + ec.message());
        return Close();  // a leased message goes back to its mailbox
    }
    // Bytes the peer sent before this answer was out cannot prove that it
    // read the answer: those read already are in buffer_; those that came
    // during the write, before its last bytes went out, wait unread in the
    // socket (or the TLS layer).
    const bool earlyInput = pollHold_.WritingLease() && requestKeepAlive_ &&
                            (buffer_.size() > 0 || QORMsgUnreadInput::EarlyInput(stream_));
    if (pollHold_.OnWritten(!requestKeepAlive_, earlyInput) == QORMsgPollHold::Written::Delivered &&
        !ctx_.warnedNoKeepAlive.exchange(true)) {
        Log("a poll for <" + QORMsgLogText::Field(pollHold_.LeasedName()) +
            "> asked to close its connection: its messages count as delivered once "
            "written (keep connections alive for at-least-once delivery)");
    }
    // The answer, a message perhaps, is not kept while the connection waits.
    const bool keepAlive = answerKeepAlive_;
    response_ = {};
    if (!keepAlive) return GracefulClose();
    if (peerClosed_ && buffer_.size() == 0) return Close();
    if (readAheadPending_) {
        // The read-ahead of the hold is still out; its completion (the next
        // request's first bytes, or the close) continues the connection.
        state_ = State::AwaitPeek;
        ArmDeadline(std::chrono::milliseconds(ctx_.settings.readTimeoutMs));
        if (buffer_.size() > 0) {
            // Requests pipelined behind the held poll are here already and
            // must not wait for more bytes that may never come.
            peekCancelled_ = true;
            beast::error_code ignored;
            Socket().cancel(ignored);
        }
        return;
    }
    DoRead();
}

template <class Stream>
void QORMsgSession<Stream>::GracefulClose() {
    // No drain: what the peer sent after the answer may reset it away,
    // but the connection's slot is free the moment its answer is out.
    if (closeAtOnce_) return Close();
    Detach();
    state_ = State::Closing;
    // In the idle line until it closes: a drain holds no request, and
    // gives way at the cap (ClaimIdle) like a connection between requests.
    idle_.store(kDraining);
    idleLine_ = ctx_.Idle(id_);
    const bool brief = ctx_.stopping || slowPeer_;
    ArmDeadline(brief ? Clock::duration(kDrainTimeShort) : Clock::duration(kDrainTime));
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        Socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!readAheadPending_) DrainRead();
    } else {
        // TLS: the same drain first, and close_notify after it. Sent at
        // once, the shutdown would fail at the peer's next record and the
        // close would leave its bytes unread, which resets the answer away.
        // A peer that sends nothing more is waited for only briefly.
        drainEnds_ = Clock::now() + (brief ? Clock::duration(kDrainTimeShort)
                                           : Clock::duration(kDrainTime));
        CancelDeadline();
        ArmDeadline(kDrainQuietTime);
        if (!readAheadPending_) DrainRead();
    }
}

template <class Stream>
void QORMsgSession<Stream>::DrainRead() {
    // What the peer still sends is read and dropped (OnReadAhead, Closing).
    readAheadPending_ = true;
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = Self()](const beast::error_code& e, std::size_t k) {
                                self->Guard([&] { self->OnReadAhead(e, k); });
                            });
}

template <class Stream>
void QORMsgSession<Stream>::EndTlsDrain() {
    // The drain is over: close_notify, then the close, within a short wait
    // for the peer's own. The read still out is cancelled first, since a
    // stream takes one read at a time and the shutdown reads too.
    if (shutdownStarted_) return Close();
    shutdownStarted_ = true;
    ArmDeadline(kDrainTimeShort);
    if (readAheadPending_) {
        beast::error_code ignored;
        Socket().cancel(ignored);
        return;  // OnReadAhead starts the shutdown
    }
    StartTlsShutdown();
}

template <class Stream>
void QORMsgSession<Stream>::StartTlsShutdown() {
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        stream_.async_shutdown(
            [self = Self()](const beast::error_code&) { self->Guard([&] { self->Close(); }); });
    }
}

template <class Stream>
void QORMsgSession<Stream>::Detach() {
    pollHold_.Detach();
    hold_.cancel();
}

template <class Stream>
void QORMsgSession<Stream>::Close() {
    if (state_ == State::Closed) return;
    Detach();
    state_ = State::Closed;
    Uncount();
    ctx_.Busy(id_, idleLine_);
    StopDeadlineTimer();
    beast::error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
}

template class QORMsgSession<tcp::socket>;
template class QORMsgSession<asio::ssl::stream<tcp::socket>>;
