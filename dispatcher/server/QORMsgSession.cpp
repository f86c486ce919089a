#include "dispatcher/server/QORMsgSession.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatcher/admin/QORMsgAdminApi.h"
#include "dispatcher/server/QORMsgFixedAnswer.h"
#include "dispatcher/server/QORMsgLogText.h"
#include "dispatcher/server/QORMsgRequestReader.h"
#include "dispatcher/server/QORMsgSendId.h"
#include "dispatcher/server/QORMsgTransferCoding.h"
#include "dispatcher/server/QORMsgUnreadInput.h"
#include "dispatcher/status/QORMsgStatusPage.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bytes read ahead while a poll is held (to notice the peer closing); a
// peer that pipelines more than this is simply no longer watched.
constexpr std::size_t kPeekLimit = 64 * 1024;
// A held poll reads ahead this much at a time: it only waits to see the
// peer close (pipelined bytes behind it are rare), so it keeps little.
constexpr std::size_t kHeldPeekChunk = 64;
// Before closing, what the peer still sends is read this much at a time.
constexpr std::size_t kDrainChunk = 4096;
// A body of known length is read into its string this much at a time at
// most: what a peer announces but does not send takes no memory. A chunked
// body is read into the read buffer as much at a time.
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// The most the read buffer holds. What waits in it for the parser is never
// more than a head, a chunk line or the last chunk's trailer, or what was
// read ahead while a poll was held, and one read comes on top; nothing a
// peer sends grows it further (the parser's caps answer first).
constexpr std::size_t kReadBufferLimit = 128 * 1024;
static_assert(kReadBufferLimit >= QORMsgRequestReader::kHeadLimit + kBodyReadBytes);
static_assert(kReadBufferLimit >= QORMsgRequestReader::kChunkLineLimit +
                                      QORMsgRequestReader::kTrailerLimit + 8 + kBodyReadBytes);
static_assert(kReadBufferLimit >= kPeekLimit + kHeldPeekChunk);
// Between requests and while a poll is held, a buffer larger than this is
// given back: a connection that once sent a large body keeps no memory for
// it.
constexpr std::size_t kKeptBufferBytes = 4096;
// The first read of a request, made while the connection is idle.
constexpr std::size_t kFirstReadBytes = 512;
// Before closing after an error answer, what the peer still sends is read
// and dropped, so that the close does not reset the answer away.
constexpr std::uint64_t kDrainLimit = 64ull << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
// Shorter when stopping, or after a time-out (a slow peer sends little).
constexpr auto kDrainTimeShort = std::chrono::milliseconds(100);

const char* kText = "text/plain; charset=utf-8";
const char* kJson = "application/json";
const char* kHtml = "text/html; charset=utf-8";
// The client certificate a trusted proxy verified, URL-escaped PEM
// (docs/dispatcher.md, behind nginx).
constexpr std::string_view kClientCertField = "QOR-Client-Cert";
// The name such a proxy once forwarded instead; no longer trusted: text
// matched against a name in nginx could be fooled.
constexpr std::string_view kClientNameField = "QOR-Client-Name";

// The explicit acknowledgement a poll may carry, and the id an answer's
// message carries (docs/dispatcher.md).
constexpr const char* kAckHeader = "QOR-Ack";
constexpr const char* kMessageIdHeader = "QOR-Message-Id";
// A poll with this field (value "1") and a QOR-Ack only acknowledges: it
// takes and holds nothing, so a closing peer can say what it handled.
constexpr const char* kAckOnlyHeader = "QOR-Ack-Only";

// Parses a QOR-Ack value: a decimal number without sign or spaces around.
bool ParseAck(boost::beast::string_view text, std::uint64_t& out) {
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

bool IsCancel(const beast::error_code& ec) { return ec == asio::error::operation_aborted; }

// From this many bytes on, the pages a body is about to be read into are
// made present in one call: the heap grows with every message a mailbox
// keeps, and a fault per fresh page costs more than the read itself.
constexpr std::size_t kPrefaultBytes = 16 * 1024;

// Prefault makes the whole pages in [data, data + size) present and
// writable. Only a hint: where the kernel cannot (before Linux 5.14), the
// pages fault in one by one as before.
void Prefault(char* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    static const std::uintptr_t kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin =
        (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

}  // namespace

template <class Stream>
QORMsgSession<Stream>::QORMsgSession(QORMsgServerContext& ctx, Stream stream, std::uint64_t id,
                                     bool reject)
    : ctx_(ctx),
      stream_(std::move(stream)),
      storeView_(ctx.strandStore ? ctx.strandStore->For(stream_.get_executor()) : nullptr),
      store_(storeView_ ? *storeView_ : *ctx.store),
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
        if (state_ == State::Reading) return RespondError(500, "internal error", true);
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
    if (state_ == State::Closing) return Close();
    // Cancelling makes the pending read or write end with operation_aborted,
    // whose handler then sees timedOut_.
    beast::error_code ignored;
    Socket().cancel(ignored);
}

template <class Stream>
void QORMsgSession<Stream>::DoRead() {
    if (ctx_.stopping && buffer_.size() == 0) return Close();
    state_ = State::Reading;
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    parser_.emplace(ctx_.settings.maxBodyBytes);
    // Until this request's head is read, an answer (408, 431) counts as
    // one of no route.
    routeLabel_ = "other";
    requestHead_ = false;
    ArmDeadline(std::chrono::milliseconds(ctx_.settings.readTimeoutMs));
    if (buffer_.size() > 0) return ReadHeader();
    // Idle until the first byte of the next request is read: only until
    // then may the connection give way at the cap (ClaimIdle, from the
    // listener's thread).
    if (idleNoted_) {
        // A fresh connection, idle since Run. Its first bytes are only
        // looked at, not read: until this thread handles them they stay in
        // the socket, where ClaimIdle sees them, so a request that came
        // with the connection never loses it at the cap.
        idleNoted_ = false;
        if (idle_.load() == kEvicted) return Close();
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            Socket().async_receive(asio::buffer(&peekByte_, 1), tcp::socket::message_peek,
                                   [self = Self()](const beast::error_code& ec, std::size_t) {
                                       self->Guard([&] { self->OnFirstBytes(ec, 0); });
                                   });
            return;
        }
    } else if (HeldInTls()) {
        // A request decrypted already waits inside OpenSSL, where ClaimIdle's
        // look at the socket cannot see it: the connection is not idle.
    } else {
        idle_.store(kIdle);
        idleLine_ = ctx_.Idle(id_);
    }
    stream_.async_read_some(buffer_.prepare(std::max(kFirstReadBytes, buffer_.capacity())),
                            [self = Self()](const beast::error_code& ec, std::size_t n) {
                                self->Guard([&] { self->OnFirstBytes(ec, n); });
                            });
}

template <class Stream>
void QORMsgSession<Stream>::OnFirstBytes(const beast::error_code& ec, std::size_t n) {
    int expected = kIdle;
    const bool evicted = !idle_.compare_exchange_strong(expected, kBusy) && expected == kEvicted;
    ctx_.Busy(id_, idleLine_);
    if (state_ == State::Closed) return;
    // Given way at the cap: what came is not read (as if it came later).
    if (evicted) return Close();
    if (ec) return OnReadError(ec);
    buffer_.commit(n);
    ReadHeader();
}

template <class Stream>
void QORMsgSession<Stream>::ReadHeader() {
    if (buffer_.size() > 0) {
        // A head read whole already (the usual case: it came with the first
        // bytes) is parsed here, without a round through the event loop.
        beast::error_code ec;
        buffer_.consume(parser_->Put(buffer_.data(), ec));
        if (ec != http::error::need_more) return OnHeader(ec);
    }
    // Read here and parsed by this connection's own handler, not inside
    // Beast's read operation: what the parsing throws (memory running out
    // as a field is kept) then reaches Guard instead of the I/O thread.
    const std::size_t room = beast::read_size(buffer_, kBodyReadBytes);
    if (room == 0) return OnHeader(http::error::header_limit);
    stream_.async_read_some(
        buffer_.prepare(room), [self = Self()](const beast::error_code& ec, std::size_t n) {
            self->Guard([&] {
                if (self->state_ == State::Closed) return;
                self->buffer_.commit(n);
                if (ec == asio::error::eof) {
                    const bool started = self->parser_->got_some() || self->buffer_.size() > 0;
                    return self->OnHeader(started ? http::error::partial_message
                                                  : http::error::end_of_stream);
                }
                if (ec) return self->OnHeader(ec);
                self->ReadHeader();
            });
        });
}

template <class Stream>
void QORMsgSession<Stream>::OnHeader(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) return OnReadError(ec);
    const auto& head = parser_->get();
    // Checked before the body is read: a coding the parser does not decode
    // would leave the body to be read as the next request.
    std::vector<std::string_view> codings;
    for (auto [it, end] = head.equal_range(http::field::transfer_encoding); it != end; ++it)
        codings.push_back(it->value());
    if (const auto coding = QORMsgTransferCoding::Check(codings); coding.status != 0) {
        CancelDeadline();
        NoteRequest(head, parser_->keep_alive(),
                    QORMsgRoute::Parse(head.target(), ctx_.prefix).label);
        return RespondError(coding.status, coding.reason, true);
    }
    // A client that waits for "100 Continue" before sending a large body
    // would otherwise stall until its own time-out.
    auto expect = head[http::field::expect];
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
        static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        asio::async_write(stream_, asio::buffer(kContinue),
                          [self = Self()](const beast::error_code& wec, std::size_t) {
                              self->Guard([&] { self->OnContinueWritten(wec); });
                          });
        return;
    }
    ReadBody();
}

template <class Stream>
void QORMsgSession<Stream>::OnContinueWritten(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) return OnReadError(ec);
    ReadBody();
}

template <class Stream>
void QORMsgSession<Stream>::ReadBody() {
    // A request without a body (a poll, a probe) is complete with its head.
    if (parser_->is_done()) return OnRead({});
    if (const auto length = parser_->content_length_remaining();
        length && *length > 0 && !parser_->chunked()) {
        // A body of known length is read straight into the string the
        // mailbox keeps: no copy out of the read buffer, which stays small.
        // Room for all of it is reserved, but only what came is touched.
        body_.clear();
        body_.reserve(static_cast<std::size_t>(*length));
        const std::size_t have =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), *length));
        const auto buffered = buffer_.data();
        body_.append(static_cast<const char*>(buffered.data()), have);
        buffer_.consume(have);
        return ReadMoreBody(static_cast<std::size_t>(*length));
    }
    ReadChunkedBody();
}

template <class Stream>
void QORMsgSession<Stream>::ReadChunkedBody() {
    if (buffer_.size() > 0) {
        beast::error_code ec;
        buffer_.consume(parser_->Put(buffer_.data(), ec));
        if (ec != http::error::need_more) return OnRead(ec);
    }
    // The parser's caps keep what waits in the buffer small, so there is
    // always room for a read (kReadBufferLimit).
    const std::size_t room = beast::read_size(buffer_, kBodyReadBytes);
    if (room == 0) return OnReadError(http::error::buffer_overflow);
    stream_.async_read_some(buffer_.prepare(room),
                            [self = Self()](const beast::error_code& ec, std::size_t n) {
                                self->Guard([&] {
                                    if (self->state_ == State::Closed) return;
                                    self->buffer_.commit(n);
                                    // The peer ended its side before the body's end.
                                    if (ec == asio::error::eof)
                                        return self->OnReadError(http::error::partial_message);
                                    if (ec) return self->OnReadError(ec);
                                    self->ReadChunkedBody();
                                });
                            });
}

template <class Stream>
void QORMsgSession<Stream>::ReadMoreBody(std::size_t length) {
    const std::size_t have = body_.size();
    if (have == length) return OnBody({});
    const std::size_t want = std::min(length - have, kBodyReadBytes);
    if (want >= kPrefaultBytes) Prefault(body_.data() + have, want);
    body_.resize(have + want);
    stream_.async_read_some(
        asio::buffer(body_.data() + have, want),
        [self = Self(), have, length](const beast::error_code& ec, std::size_t n) {
            self->Guard([&] {
                self->body_.resize(have + n);
                if (ec) return self->OnBody(ec);
                self->ReadMoreBody(length);
            });
        });
}

template <class Stream>
void QORMsgSession<Stream>::OnBody(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) {
        body_ = std::string();
        return OnReadError(ec);
    }
    CancelDeadline();
    http::request<http::string_body> req = parser_->release();
    req.body() = std::move(body_);
    Handle(std::move(req));
}

template <class Stream>
void QORMsgSession<Stream>::OnReadError(const beast::error_code& ec) {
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
        ctx_.rejected++;
        return RespondError(
            413, "body larger than " + std::to_string(ctx_.settings.maxBodyBytes) + " bytes", true);
    }
    if (ec == http::error::header_limit) return RespondError(431, "request head too large", true);
    if (ec == QORMsgRequestReader::MakeError(QORMsgRequestReader::Error::TrailerTooLarge))
        return RespondError(431, "request " + ec.message(), true);
    if (ec.category() == QORMsgRequestReader::Category())
        return RespondError(400, "malformed request: " + ec.message(), true);
    if (ec.category() == http::make_error_code(http::error::bad_target).category() ||
        ec == http::error::partial_message) {
        if (ec == http::error::partial_message) return Close();
        return RespondError(400, "malformed request: " + ec.message(), true);
    }
    // A network error: nobody left to answer.
    if (ctx_.settings.verbose) Log("read failed: " + ec.message());
    Close();
}

template <class Stream>
void QORMsgSession<Stream>::OnRead(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) return OnReadError(ec);
    CancelDeadline();
    Handle(parser_->release());
}

template <class Stream>
void QORMsgSession<Stream>::NoteRequest(const http::request_header<>& head, bool keepAlive,
                                        const char* routeLabel) {
    requestKeepAlive_ = keepAlive;
    requestHead_ = head.method() == http::verb::head;
    routeLabel_ = routeLabel;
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
void QORMsgSession<Stream>::Handle(http::request<http::string_body> req) {
    const QORMsgRoute route = QORMsgRoute::Parse(req.target(), ctx_.prefix);
    NoteRequest(req.base(), req.keep_alive(), route.label);
    const QORMsgClientCertificate forwarded = ForwardedCertificate(req);
    const QORMsgAuthorizer::Decision access = ctx_.Authorizer()->Decide(
        route, {req[http::field::authorization], req.count(http::field::authorization),
                &clientCertificate_, &forwarded});

    // The request proves that the previous answer on this connection was
    // read: its message is delivered and leaves the mailbox. Only a request
    // with a credential for that mailbox may say so; another one hands the
    // message back, to be delivered again.
    if (hasLease_) {
        if (access.Covers(leasedName_)) {
            store_.Acknowledge(leasedName_, id_);
        } else {
            store_.ReleaseLease(leasedName_, id_);
        }
        hasLease_ = false;
    }

    if (reject_) {
        LogRefusal(QORMsgRefusalLog::Kind::Connection,
                   "refused a connection: " + std::to_string(ctx_.settings.maxConnections) +
                       " connections open");
        return RespondError(503, "too many connections", true);
    }
    if (ctx_.stopping) {
        // Nothing taken: a client may send again, to this node restarted or
        // another.
        extraHeaders_ = {{"Retry-After", "1"}};
        return RespondError(503, "dispatcher stopping", true);
    }
    if (route.kind == QORMsgRoute::Kind::NotFound) return RespondError(404, route.reason);

    const bool getRoute =
        route.kind == QORMsgRoute::Kind::Healthz || route.kind == QORMsgRoute::Kind::Metrics ||
        route.kind == QORMsgRoute::Kind::AdminMailboxes ||
        route.kind == QORMsgRoute::Kind::AdminMailbox ||
        route.kind == QORMsgRoute::Kind::AdminServer || route.kind == QORMsgRoute::Kind::Status ||
        // A malformed mailbox name in an admin path is a GET that gets 400.
        (route.kind == QORMsgRoute::Kind::BadName &&
         std::string_view(route.label) ==
             QORMsgRoute::MetricLabel(QORMsgRoute::Kind::AdminMailbox));
    const bool methodOk = getRoute ? (req.method() == http::verb::get || requestHead_)
                                   : req.method() == http::verb::post;
    if (!methodOk) {
        response_ = {};
        response_.set(http::field::allow, getRoute ? "GET, HEAD" : "POST");
        RespondError(405, std::string("method not allowed; use ") + (getRoute ? "GET" : "POST"));
        return;
    }

    if (!access.Allowed())
        return access.beyondRights ? RefuseBeyondRights(route, access) : Refuse(route, access);

    switch (route.kind) {
        case QORMsgRoute::Kind::BadName:
            return RespondError(400, route.reason);
        case QORMsgRoute::Kind::Probe:
            return Respond(200, {}, kText);
        case QORMsgRoute::Kind::Healthz: {
            const std::string down = store_.Unavailable();
            if (!down.empty()) return RespondError(503, down);
            return Respond(200, "ok\n", kText);
        }
        case QORMsgRoute::Kind::Metrics:
            // A store in another process is asked for its counters first.
            state_ = State::Storing;
            store_.Refresh([self = Self()] {
                self->GuardInStore([&] {
                    if (self->state_ == State::Closed) return;
                    self->Respond(200, self->ctx_.Collect().Text(),
                                  "text/plain; version=0.0.4; charset=utf-8");
                });
            });
            return;
        case QORMsgRoute::Kind::Poll: {
            QORMsgStore::Ack ack;
            if (auto field = req.find(kAckHeader); field != req.end()) {
                std::uint64_t upTo = 0;
                if (!ParseAck(field->value(), upTo))
                    return RespondError(400, std::string("bad ") + kAckHeader +
                                                 " header: expected a message id (a whole number)");
                ack = upTo;
            }
            if (auto field = req.find(kAckOnlyHeader); field != req.end()) {
                if (field->value() != "1" || !ack)
                    return RespondError(400, std::string(kAckOnlyHeader) +
                                                 " takes the value 1 and "
                                                 "goes with a " +
                                                 kAckHeader + " header");
                return HandleAckOnly(route.name, *ack);
            }
            return HandlePoll(route.name, ack);
        }
        case QORMsgRoute::Kind::Group:
        case QORMsgRoute::Kind::Peer: {
            std::string sendId;
            if (auto field = req.find(QORMsgSendId::kHeader); field != req.end()) {
                if (req.count(QORMsgSendId::kHeader) != 1 ||
                    !QORMsgSendId::Parse(field->value(), sendId))
                    return RespondError(400, std::string("bad ") + QORMsgSendId::kHeader +
                                                 " header: expected 32 hexadecimal digits");
            }
            return HandleSend(route, std::move(req.body()), sendId, access.Sender());
        }
        case QORMsgRoute::Kind::AdminMailboxes:
        case QORMsgRoute::Kind::AdminMailbox:
        case QORMsgRoute::Kind::AdminServer:
            state_ = State::Storing;
            QORMsgAdminApi::Handle(
                ctx_, store_, route, [self = Self()](QORMsgAdminApi::Answer answer) {
                    self->GuardInStore([&] {
                        if (self->state_ == State::Closed) return;
                        // What mailboxes hold is not for caches on the way.
                        self->extraHeaders_ = {{"Cache-Control", "no-store"},
                                               {"X-Content-Type-Options", "nosniff"}};
                        self->Respond(answer.status, std::move(answer.body), kJson);
                    });
                });
            return;
        case QORMsgRoute::Kind::Status:
            extraHeaders_ = {{"Content-Security-Policy", QORMsgStatusPage::ContentSecurityPolicy()},
                             {"Cache-Control", "no-store"},
                             {"Referrer-Policy", "no-referrer"},
                             {"X-Content-Type-Options", "nosniff"},
                             {"X-Frame-Options", "DENY"}};
            return Respond(200, std::string(QORMsgStatusPage::Html()), kHtml);
        case QORMsgRoute::Kind::NotFound:
            break;
    }
    RespondError(404, "no such path");
}

template <class Stream>
QORMsgClientCertificate QORMsgSession<Stream>::ForwardedCertificate(
    const http::request<http::string_body>& req) {
    if (ctx_.trustedProxies.empty()) return {};
    const std::size_t fields = req.count(kClientCertField);
    if (fields == 0 && req.count(kClientNameField) == 0) return {};
    beast::error_code ec;
    const auto remote = Socket().remote_endpoint(ec);
    if (ec || !ctx_.IsTrustedProxy(remote.address())) return {};
    // A proxy still set up as before: its name is ignored, and the operator
    // told once what to change.
    if (fields == 0 && !ctx_.warnedClientName.exchange(true))
        Log(std::string("ignored the ") + std::string(kClientNameField) +
            " field from the trusted proxy " + remote.address().to_string() +
            ": only a forwarded certificate (" + std::string(kClientCertField) +
            ") names a client now; see docs/dispatcher.md, Authorization behind nginx");
    // The client CAs, when the dispatcher has its own: the forwarded
    // certificate must chain to them too.
    X509_STORE* cas = ctx_.tls && !ctx_.settings.tlsClientCa.empty()
                          ? SSL_CTX_get_cert_store(ctx_.tls->native_handle())
                          : nullptr;
    return QORMsgClientCertificate::FromForwardedField(req[kClientCertField], fields, cas);
}

template <class Stream>
void QORMsgSession<Stream>::Refuse(const QORMsgRoute& route,
                                   const QORMsgAuthorizer::Decision& access) {
    const bool missing = access.verdict == QORMsgAuthorizer::Decision::Verdict::Missing;
    int status = missing ? 401 : 403;
    (missing ? ctx_.authMissing : ctx_.authRefused)++;
    beast::error_code ec;
    const auto remote = Socket().remote_endpoint(ec);
    const std::string address = ec ? std::string("?") : remote.address().to_string();
    const auto retryAfter =
        ec ? std::chrono::seconds(0) : ctx_.OnRefused(QORMsgGuessLimiter::Key(remote.address()));
    QORMsgRefusalLog::Kind kind =
        missing ? QORMsgRefusalLog::Kind::Missing : QORMsgRefusalLog::Kind::Refused;
    std::string reason = access.reason;
    if (retryAfter.count() > 0) {
        // Beyond its address's allowance the refusal goes out at once and
        // ends the connection: a guesser holds no slot of the cap and no
        // timer, and its next attempt is counted anew.
        ctx_.authSlowed++;
        status = 429;
        kind = QORMsgRefusalLog::Kind::Throttled;
        reason = "refused too often from this address, retry after " +
                 std::to_string(retryAfter.count()) + " s (" + access.reason + ")";
        extraHeaders_ = {{"Retry-After", std::to_string(retryAfter.count())}};
        closeAtOnce_ = true;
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
                        : " (its token is for <" + QORMsgLogText::Field(access.tokenName) + ">)"));
    RespondError(status, reason, closeAtOnce_);
}

// A good credential sending where its rights do not reach: no guess, so
// not slowed down; logged at most once a minute per sender.
template <class Stream>
void QORMsgSession<Stream>::RefuseBeyondRights(const QORMsgRoute& route,
                                               const QORMsgAuthorizer::Decision& access) {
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
                   suppressed);
    }
    // The receiver's name as the 409 says it: escaped and cut, so that a
    // long name is not sent back whole on every refusal.
    RespondError(403, route.kind == QORMsgRoute::Kind::Peer && access.rights
                          ? "not allowed to send to " + QORMsgLogText::Field(route.name)
                          : access.reason);
}

template <class Stream>
void QORMsgSession<Stream>::HandleSend(const QORMsgRoute& route, std::string body,
                                       const std::string& sendId, const std::string& sender) {
    if (body.empty()) {
        // An empty poll answer means "no message", so an empty message
        // could never be told apart: there is nothing to queue.
        return Respond(200, {}, kText);
    }
    state_ = State::Storing;
    auto stored = [self = Self(), route](QORMsgStore::Refusal refusal) {
        self->GuardInStore([&] { self->OnStored(route, refusal); });
    };
    auto shared = std::make_shared<const std::string>(std::move(body));
    if (route.kind == QORMsgRoute::Kind::Group) {
        store_.PutToGroup(std::move(shared), sendId, sender, std::move(stored));
    } else {
        store_.PutToPeer(route.name, std::move(shared), sendId, sender, std::move(stored));
    }
}

template <class Stream>
void QORMsgSession<Stream>::HandleAckOnly(const std::string& name, std::uint64_t ack) {
    state_ = State::Storing;
    store_.AcknowledgeOnly(name, ack, [self = Self()](QORMsgStore::Refusal refusal) {
        self->GuardInStore([&] {
            if (self->state_ == State::Closed) return;
            if (refusal == QORMsgStore::Refusal::None) return self->Respond(200, {}, kText);
            self->RespondError(503, "the acknowledgement could not be stored");
        });
    });
}

template <class Stream>
void QORMsgSession<Stream>::OnStored(const QORMsgRoute& route, QORMsgStore::Refusal refusal) {
    if (state_ == State::Closed) return;
    if (refusal == QORMsgStore::Refusal::None) return Respond(200, {}, kText);
    ctx_.rejected++;
    if (refusal == QORMsgStore::Refusal::Unavailable) {
        // Logged by the store when it goes; one line per send would flood.
        // The store may soon be back: a client may send again (Retry-After
        // says it is worth it). The put may still be carried out late (a
        // frozen Redis runs it when it wakes), so the retry needs its
        // QOR-Send-Id to be stored once.
        const std::string down = store_.Unavailable();
        extraHeaders_ = {{"Retry-After", "1"}};
        return RespondError(503, down.empty() ? "mailbox store unavailable" : down);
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
                   ": " + why);
    RespondError(503, why);
}

template <class Stream>
void QORMsgSession<Stream>::HandlePoll(const std::string& name, QORMsgStore::Ack ack) {
    // The store answers at once or later; either way the answer finds the
    // connection holding.
    state_ = State::Held;
    heldName_ = name;
    heldAcks_ = ack.has_value();
    std::weak_ptr<QORMsgSession> weak = Self();
    auto answer = [weak](QORMsgStore::Take take) {
        auto self = weak.lock();
        // An answer that failed half-way was not taken: its message stays.
        bool taken = false;
        if (self) self->GuardInStore([&] { taken = self->AnswerTake(std::move(take)); });
        return taken;
    };
    if (storeView_) {
        // On the store's strand: it says soon whether the poll waits. A poll
        // answered at once is not held, and reads nothing ahead.
        storeView_->TakeForPoll(
            name, id_, ack, !requestKeepAlive_, std::move(answer),
            [weak] {
                if (auto self = weak.lock()) self->GuardInStore([&] { self->OnPollWaits(); });
            },
            Self());
        return;
    }
    store_.TakeForPoll(name, id_, ack, !requestKeepAlive_, std::move(answer));
    OnPollWaits();
}

template <class Stream>
void QORMsgSession<Stream>::OnPollWaits() {
    if (state_ != State::Held) return;  // answered already
    if (ctx_.settings.verbose) {
        heldSince_ = Clock::now();
        Log("poll for <" + QORMsgLogText::Field(heldName_) + "> held, for up to " +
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
    if (take.refusal == QORMsgStore::Refusal::Unavailable) {
        // Logged by the store when it goes; one line per poll would flood.
        std::string why = store_.Unavailable();
        RespondError(503, why.empty() ? "mailbox store unavailable" : why);
        return false;
    }
    if (take.refusal != QORMsgStore::Refusal::None) {
        LogRefusal(
            QORMsgRefusalLog::Kind::Poll,
            "refused a poll for <" + QORMsgLogText::Field(heldName_) + ">: too many mailboxes");
        RespondError(503, "too many mailboxes");
        return false;
    }
    if (take.replaced) {
        // Once a minute per name, and a few names a minute: an attacker's
        // many names do not flood the log either.
        std::size_t suppressed = 0;
        if (ctx_.AllowReplacedLog(heldName_, &suppressed)) {
            LogRefusal(QORMsgRefusalLog::Kind::Replaced,
                       "two pollers use the name <" + QORMsgLogText::Field(heldName_) +
                           ">: a newer poll took it and the older got 409",
                       suppressed);
        }
        // The name as the log writes it: cut, so that a name of 16 KiB
        // is not sent back whole on every 409.
        RespondError(409, "another poll took the name <" + QORMsgLogText::Field(heldName_) +
                              ">: only one poller per name is served");
        return true;
    }
    if (take.body) {
        if (!heldAcks_) {
            leasedName_ = heldName_;
            hasLease_ = true;
            answerLeased_ = true;
        }
        Respond(200, *take.body, "application/octet-stream", false, take.id);
    } else {
        Respond(200, {}, "application/octet-stream");
    }
    return true;
}

template <class Stream>
void QORMsgSession<Stream>::OnHoldEnd(const beast::error_code& ec) {
    if (ec || state_ != State::Held) return;
    if (store_.CancelTake(heldName_, id_)) {
        Respond(200, {}, "application/octet-stream");
    }
}

template <class Stream>
void QORMsgSession<Stream>::ReadAhead() {
    if (buffer_.size() >= kPeekLimit) return;
    readAheadPending_ = true;
    stream_.async_read_some(buffer_.prepare(kHeldPeekChunk),
                            [self = Self()](const beast::error_code& ec, std::size_t n) {
                                self->Guard([&] { self->OnReadAhead(ec, n); });
                            });
}

template <class Stream>
void QORMsgSession<Stream>::OnReadAhead(const beast::error_code& ec, std::size_t n) {
    readAheadPending_ = false;
    if (state_ == State::Closing) {
        // Draining before a close: drop what comes, until the peer is done.
        drained_ += n;
        if (ec || drained_ > kDrainLimit) return Close();
        buffer_.consume(buffer_.size());
        stream_.async_read_some(buffer_.prepare(kDrainChunk),
                                [self = Self()](const beast::error_code& e, std::size_t k) {
                                    self->Guard([&] { self->OnReadAhead(e, k); });
                                });
        readAheadPending_ = true;
        return;
    }
    if (!ec) buffer_.commit(n);
    if (state_ == State::AwaitPeek && peekCancelled_) {
        // Cancelled by OnWrite: requests already buffered are read now.
        peekCancelled_ = false;
        if (ec && !IsCancel(ec)) peerClosed_ = true;
        if (peerClosed_ && buffer_.size() == 0) return Close();
        CancelDeadline();
        return DoRead();
    }
    if (ec) peerClosed_ = true;
    switch (state_) {
        case State::Held:
            if (peerClosed_) {
                // The peer gave up on its poll: it gets no message.
                store_.CancelTake(heldName_, id_);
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
void QORMsgSession<Stream>::Respond(int status, std::string body, const char* contentType,
                                    bool close, std::uint64_t messageId) {
    answerKeepAlive_ = requestKeepAlive_ && !close && !ctx_.stopping;
    // A send's answer and an empty poll's go out as the bytes they always
    // are (no body, so a HEAD gets the same).
    const std::string_view fixed =
        status == 200 && body.empty() && messageId == 0 && extraHeaders_.empty() && answerKeepAlive_
            ? QORMsgFixedAnswer::EmptyOk(contentType)
            : std::string_view();
    if (fixed.empty()) {
        // A 405 sets its Allow field before coming here; anything else starts anew.
        if (status != 405) response_ = {};
        response_.version(11);
        response_.result(static_cast<http::status>(status));
        response_.set(http::field::server, "qor-msgdispatcher");
        response_.set(http::field::content_type, contentType);
        if (messageId != 0) response_.set(kMessageIdHeader, std::to_string(messageId));
        for (const auto& [name, value] : extraHeaders_) response_.set(name, value);
        extraHeaders_.clear();
        if (status == 401) response_.set(http::field::www_authenticate, "Bearer");
        response_.body() = std::move(body);
        response_.keep_alive(answerKeepAlive_);
        response_.prepare_payload();
        if (requestHead_) response_.body().clear();
    }
    ctx_.CountRequest(routeLabel_, status);
    if (ctx_.settings.verbose) {
        std::string text = requestLine_ + " -> " + std::to_string(status) + " (" +
                           std::to_string(fixed.empty() ? response_.body().size() : 0) + " bytes)";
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
void QORMsgSession<Stream>::RespondError(int status, const std::string& reason, bool close) {
    Respond(status, reason + "\n", kText, close);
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
    if (answerLeased_ && !requestKeepAlive_ && hasLease_) {
        // The peer asked to close the connection, so no next request can
        // acknowledge the answer on it, and keeping the message would send
        // it again on every poll, forever. Written in full counts as
        // delivered: at most once for such peers (docs/dispatcher.md).
        store_.Acknowledge(leasedName_, id_);
        hasLease_ = false;
        if (!ctx_.warnedNoKeepAlive.exchange(true)) {
            Log("a poll for <" + QORMsgLogText::Field(leasedName_) +
                "> asked to close its connection: its messages count as delivered once "
                "written (keep connections alive for at-least-once delivery)");
        }
    }
    if (answerLeased_ && hasLease_ &&
        (buffer_.size() > 0 || QORMsgUnreadInput::EarlyInput(stream_))) {
        // Bytes the peer sent before this answer was out cannot prove that
        // it read the answer: the message stays, to be answered again.
        // Those read already are in buffer_; those that came during the
        // write, before its last bytes went out, wait unread in the socket
        // (or the TLS layer).
        store_.ReleaseLease(leasedName_, id_);
        hasLease_ = false;
    }
    answerLeased_ = false;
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
        if (!readAheadPending_) {
            readAheadPending_ = true;
            buffer_.consume(buffer_.size());
            stream_.async_read_some(buffer_.prepare(kDrainChunk),
                                    [self = Self()](const beast::error_code& e, std::size_t k) {
                                        self->Guard([&] { self->OnReadAhead(e, k); });
                                    });
        }
    } else {
        // TLS: send close_notify, unless a read-ahead is still out: the
        // shutdown reads too, and a stream takes one read at a time.
        if (readAheadPending_) return Close();
        stream_.async_shutdown(
            [self = Self()](const beast::error_code&) { self->Guard([&] { self->Close(); }); });
    }
}

template <class Stream>
void QORMsgSession<Stream>::Detach() {
    if (state_ == State::Held) store_.CancelTake(heldName_, id_);
    hold_.cancel();
    if (hasLease_) {
        // The answer carrying the head may not have been read: it stays
        // at the head for the next poll.
        store_.ReleaseLease(leasedName_, id_);
        hasLease_ = false;
    }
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
