#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatcher/server/QORMsgRequestReader.h"
#include "dispatcher/server/QORMsgSession.h"
#include "dispatcher/server/QORMsgTransferCoding.h"

// The reading of a request on a connection: its first bytes, the head,
// "100 Continue", the body of known length or chunked, what cannot be
// read whole; and the read-ahead while a poll is held, and the drain
// before a close. The rest of the connection is in QORMsgSession.cpp.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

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
        return Respond(QORMsgAnswer::Error(coding.status, coding.reason, true));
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
#if defined(__cpp_lib_string_resize_and_overwrite)
    // The read overwrites the room at once: it need not be zeroed first.
    body_.resize_and_overwrite(have + want, [](char*, std::size_t n) { return n; });
#else
    // Before C++23 a string grows only by writing: the room is zeroed,
    // once, in pages the prefault made present already.
    body_.resize(have + want);
#endif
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
    auto answer = handler_.AfterReadError(ec, started, timedOut_ && IsCancel(ec), Facts());
    if (!answer) return Close();
    if (answer->status == 408) slowPeer_ = true;  // no long drain for it
    Respond(std::move(*answer));
}

template <class Stream>
void QORMsgSession<Stream>::OnRead(const beast::error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) return OnReadError(ec);
    CancelDeadline();
    Handle(parser_->release());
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
        if constexpr (!std::is_same_v<Stream, tcp::socket>) {
            // Cancelled by EndTlsDrain, whose shutdown may read now; a peer
            // that closed, or sent past the limit, is closed at once.
            if (shutdownStarted_ && IsCancel(ec)) return StartTlsShutdown();
            if (ec || drained_ > kDrainLimit) return Close();
            if (shutdownStarted_) return StartTlsShutdown();
            const auto now = Clock::now();
            if (now >= drainEnds_) return EndTlsDrain();
            ArmDeadline(std::min<Clock::duration>(kDrainQuietTime, drainEnds_ - now));
        }
        if (ec || drained_ > kDrainLimit) return Close();
        return DrainRead();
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
                pollHold_.PeerGone();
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

// The members defined here, for both streams; the class itself is
// instantiated once, in QORMsgSession.cpp.
#define QOR_SESSION_READ_MEMBERS(Stream)                                                      \
    template void QORMsgSession<Stream>::DoRead();                                            \
    template void QORMsgSession<Stream>::OnFirstBytes(const beast::error_code&, std::size_t); \
    template void QORMsgSession<Stream>::ReadHeader();                                        \
    template void QORMsgSession<Stream>::OnHeader(const beast::error_code&);                  \
    template void QORMsgSession<Stream>::OnContinueWritten(const beast::error_code&);         \
    template void QORMsgSession<Stream>::ReadBody();                                          \
    template void QORMsgSession<Stream>::ReadChunkedBody();                                   \
    template void QORMsgSession<Stream>::ReadMoreBody(std::size_t);                           \
    template void QORMsgSession<Stream>::OnBody(const beast::error_code&);                    \
    template void QORMsgSession<Stream>::OnReadError(const beast::error_code&);               \
    template void QORMsgSession<Stream>::OnRead(const beast::error_code&);                    \
    template void QORMsgSession<Stream>::ReadAhead();                                         \
    template void QORMsgSession<Stream>::OnReadAhead(const beast::error_code&, std::size_t);

QOR_SESSION_READ_MEMBERS(tcp::socket)
QOR_SESSION_READ_MEMBERS(asio::ssl::stream<tcp::socket>)
#undef QOR_SESSION_READ_MEMBERS
