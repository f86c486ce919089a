// QORMsgSession.h - one HTTP/1.1 connection of the dispatcher, over a
// plain or a TLS stream: its I/O, deadlines and close.
//
// It walks read -> handle -> (store) -> answer -> read. What a request
// means is decided by QORMsgRequestHandler (no socket: the session gives
// it the request and what it knows of the connection, and carries out the
// action it gets back); the held poll and the lease of its answer are
// QORMsgPollHold's states, while the session keeps the hold's timer and,
// while a poll is held, reads ahead to notice the peer closing. The store
// is reached through the connection's own QORMsgStrandStore, whatever the
// number of I/O threads. QORMsgSession.cpp has the connection's life,
// QORMsgSessionRead.cpp the reading of a request.
//
// All of it runs on its stream's executor: the I/O context, run by one I/O
// thread, that the listener gave it. OnStop, ForceClose and ClaimIdle may
// be called from any thread and hop onto it. Its lifetime is held by the
// handlers of its pending operations (and by a held poll's answer, weakly).
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dispatcher/auth/QORMsgClientCertificate.h"
#include "dispatcher/server/QORMsgAnswer.h"
#include "dispatcher/server/QORMsgConnection.h"
#include "dispatcher/server/QORMsgPollHold.h"
#include "dispatcher/server/QORMsgRequestHandler.h"
#include "dispatcher/server/QORMsgRequestReader.h"
#include "dispatcher/server/QORMsgServerContext.h"
#include "dispatcher/store/QORMsgStore.h"
#include "dispatcher/store/QORMsgStrandStore.h"

template <class Stream>
class QORMsgSession : public QORMsgConnection,
                      public std::enable_shared_from_this<QORMsgSession<Stream>> {
  public:
    using Clock = std::chrono::steady_clock;

    // `id` is the connection's id in ctx.sessions, never 0; `reject` marks a
    // connection over the cap, which gets a 503 and is closed.
    QORMsgSession(QORMsgServerContext& ctx, Stream stream, std::uint64_t id, bool reject);
    ~QORMsgSession() override;

    // Run starts the connection on its thread: the TLS handshake if any,
    // then the first read. On the listener's strand.
    void Run();
    void OnStop() override;
    void ForceClose() override;
    bool ClaimIdle() override;
    const std::string& Client() const override { return client_; }
    std::uint64_t Id() const override { return id_; }

  private:
    enum class State {
        Handshake,  // TLS handshake
        Reading,    // waiting for or reading a request
        Held,       // a poll waits for a message; the socket is watched for a close
        Storing,    // a request waits for the store's answer
        Writing,    // an answer goes out
        AwaitPeek,  // answer written, a read-ahead started while held still pending
        Closing,    // error answer written, the rest of the input is dropped
        Closed,
    };

    // idle_: whether the connection may give way at the cap.
    static constexpr int kBusy = 0;     // a request is under way, or a poll held
    static constexpr int kIdle = 1;     // waits for the first byte of its next request
    static constexpr int kEvicted = 2;  // gave way: closes without reading on
    // The TLS handshake is not done: gives way whatever it has sent.
    static constexpr int kHandshake = 3;
    // Its last answer is out; it only drains the peer's input before the
    // close: gives way whatever the peer still sends.
    static constexpr int kDraining = 4;

    // Bytes read ahead while a poll is held (to notice the peer closing); a
    // peer that pipelines more than this is simply no longer watched.
    static constexpr std::size_t kPeekLimit = 64 * 1024;
    // A held poll reads ahead this much at a time: it only waits to see the
    // peer close (pipelined bytes behind it are rare), so it keeps little.
    static constexpr std::size_t kHeldPeekChunk = 64;
    // Before closing, what the peer still sends is read this much at a time.
    static constexpr std::size_t kDrainChunk = 4096;
    // Over TLS, a drain ends once the peer has sent nothing for this long:
    // close_notify comes after the drain, so a peer that waits for the
    // close before it closes would otherwise wait the whole drain.
    static constexpr auto kDrainQuietTime = std::chrono::milliseconds(50);
    // A body of known length is read into its string this much at a time at
    // most: what a peer announces but does not send takes no memory. A
    // chunked body is read into the read buffer as much at a time.
    static constexpr std::size_t kBodyReadBytes = 64 * 1024;
    // The most the read buffer holds. What waits in it for the parser is
    // never more than a head, a chunk line or the last chunk's trailer, or
    // what was read ahead while a poll was held, and one read comes on top;
    // nothing a peer sends grows it further (the parser's caps answer first).
    static constexpr std::size_t kReadBufferLimit = 128 * 1024;
    static_assert(kReadBufferLimit >= QORMsgRequestReader::kHeadLimit + kBodyReadBytes);
    static_assert(kReadBufferLimit >= QORMsgRequestReader::kChunkLineLimit +
                                          QORMsgRequestReader::kTrailerLimit + 8 + kBodyReadBytes);
    static_assert(kReadBufferLimit >= kPeekLimit + kHeldPeekChunk);
    // Between requests and while a poll is held, a buffer larger than this
    // is given back: a connection that once sent a large body keeps no
    // memory for it.
    static constexpr std::size_t kKeptBufferBytes = 4096;
    // The first read of a request, made while the connection is idle.
    static constexpr std::size_t kFirstReadBytes = 512;
    // Before closing after an error answer, what the peer still sends is
    // read and dropped, so that the close does not reset the answer away.
    static constexpr std::uint64_t kDrainLimit = 64ull << 20;

    auto Self() { return this->shared_from_this(); }
    void Begin();
    // Stop: OnStop's work, on the connection's thread.
    void Stop();
    boost::asio::ip::tcp::socket& Socket() { return boost::beast::get_lowest_layer(stream_); }
    // HeldInTls: whether OpenSSL holds bytes it has decrypted but not
    // handed out yet (always false for a plain connection). On the
    // connection's thread: the TLS state is not to be looked at elsewhere.
    bool HeldInTls() {
        if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
            return false;
        } else {
            return SSL_pending(stream_.native_handle()) > 0;
        }
    }

    // The read, write, handshake or drain under way must end by `after`
    // from now. The timer is moved only to an earlier time: when it fires
    // before the deadline it is set again for the rest, so that most
    // requests neither start nor cancel a wait of their own.
    void ArmDeadline(Clock::duration after);
    void CancelDeadline() { deadlineAt_.reset(); }
    // Ends the timer's wait as well (the connection closes, or holds a
    // poll that may wait long): nothing is left pending on it.
    void StopDeadlineTimer() {
        CancelDeadline();
        timerAt_.reset();
        deadlineGen_++;
        deadline_.cancel();
    }
    void StartDeadlineTimer(Clock::time_point at);
    void OnDeadline(std::uint64_t gen, const boost::beast::error_code& ec);

    // Guard runs `step`, the work of one of this connection's completion
    // handlers: an exception it throws ends this connection (OnException)
    // instead of leaving the I/O thread, where it would end the process.
    template <class Step>
    void Guard(Step&& step) noexcept {
        try {
            step();
        } catch (const std::exception& e) {
            OnException(e.what());
        } catch (...) {
            OnException("an exception of unknown type");
        }
    }
    // GuardInStore is Guard for a callback that the store may make from
    // inside one of its own operations, where the connection must not call
    // the store back: it ends on its next turn instead.
    template <class Step>
    void GuardInStore(Step&& step) noexcept {
        try {
            step();
        } catch (...) {
            DeferException(std::current_exception());
        }
    }
    // OnException counts and logs (rate-limited) an exception out of a
    // handler, answers 500 when no answer or other operation is under way,
    // and closes the connection.
    void OnException(const char* what) noexcept;
    void DeferException(std::exception_ptr error) noexcept;

    void DoRead();
    void OnFirstBytes(const boost::beast::error_code& ec, std::size_t n);
    void ReadHeader();
    void OnHeader(const boost::beast::error_code& ec);
    void OnContinueWritten(const boost::beast::error_code& ec);
    void ReadBody();
    // ReadChunkedBody parses what is buffered and reads on until the
    // request is complete.
    void ReadChunkedBody();
    // ReadMoreBody reads on into body_ until it holds `length` bytes.
    void ReadMoreBody(std::size_t length);
    void OnBody(const boost::beast::error_code& ec);
    void OnRead(const boost::beast::error_code& ec);
    void OnReadError(const boost::beast::error_code& ec);
    // NoteRequest keeps what the answer needs of the request's head;
    // `routeLabel`: the route it asks for, in the request counters (null:
    // set once the request is handled).
    void NoteRequest(const boost::beast::http::request_header<>& head, bool keepAlive,
                     const char* routeLabel);
    // Facts: what the connection knows of itself, for the request handler.
    QORMsgRequestHandler::Connection Facts() const;
    // Handle hands the request to the request handler and carries out the
    // action it decides.
    void Handle(boost::beast::http::request<boost::beast::http::string_body> req);
    void HandlePoll(const std::string& name, QORMsgStore::Ack ack);
    // OnPollWaits holds the poll: the store has no message for it now.
    void OnPollWaits();
    bool AnswerTake(QORMsgStore::Take take);
    void OnHoldEnd(const boost::beast::error_code& ec);
    void ReadAhead();
    void OnReadAhead(const boost::beast::error_code& ec, std::size_t n);

    // Respond sends `answer`.
    void Respond(QORMsgAnswer answer);
    // Write sends response_, or `fixed` when not empty (QORMsgFixedAnswer).
    void Write(std::string_view fixed);
    void OnWrite(const boost::beast::error_code& ec);
    void GracefulClose();
    void DrainRead();
    void EndTlsDrain();
    void StartTlsShutdown();
    void Close();
    // Gives back what this connection holds in the store.
    void Detach();
    // Stops counting this connection as open.
    void Uncount();
    // Log writes `line` to the dispatcher's log with this connection's id
    // and client address.
    void Log(QORMsgLogLine line) const { ctx_.Log(line.Client(client_).Connection(id_)); }
    void Log(std::string text) const { Log(QORMsgLogLine(std::move(text))); }

    QORMsgServerContext& ctx_;
    Stream stream_;
    // This connection's own way to the store, whose answers come back to
    // its thread.
    QORMsgStrandStore store_;
    const QORMsgRequestHandler handler_;  // what each request means
    QORMsgPollHold pollHold_;             // its poll and the lease of its answer
    const std::uint64_t id_;              // connection id, never 0: the key of leases
    // The socket's descriptor, for ClaimIdle's look from another thread
    // (never used to read, write or close).
    const int fd_;
    const bool reject_;   // over the connection cap: answer 503 and close
    std::string client_;  // "address:port" of the peer, for the log
    std::optional<boost::asio::ip::address> address_;  // the peer's; none: gone before asked
    bool fromTrustedProxy_ = false;                    // address_ is a trusted proxy's
    boost::asio::steady_timer deadline_;               // read, write, handshake and drain time-outs
    std::optional<Clock::time_point> deadlineAt_;      // the one in force; none: none
    std::optional<Clock::time_point> timerAt_;         // when deadline_'s wait ends; none: no wait
    std::uint64_t deadlineGen_ = 0;                    // tells a replaced wait from the current one
    bool timedOut_ = false;
    bool slowPeer_ = false;           // its request timed out: no long drain for it
    boost::asio::steady_timer hold_;  // the hold of a held poll
    State state_ = State::Reading;

    boost::beast::flat_buffer buffer_;  // at most kReadBufferLimit (QORMsgSession.cpp)
    std::optional<QORMsgRequestReader> parser_;
    std::string body_;  // a body of known length, read outside the parser
    // The answer being written; a message in it is the mailbox's own bytes,
    // kept alive by it until the write is done.
    boost::beast::http::response<QORMsgSharedBody> response_;
    bool requestKeepAlive_ = true;
    bool answerKeepAlive_ = true;  // the answer being written keeps the connection
    bool requestHead_ = false;
    const char* routeLabel_ = "other";
    std::string requestLine_;  // for verbose logs

    std::optional<Clock::time_point> heldSince_;  // a verbose log's held poll, until answered
    bool readAheadPending_ = false;               // a raw read (read-ahead or drain) is pending
    bool peerClosed_ = false;                     // a read-ahead found the peer gone
    bool peekCancelled_ = false;       // the read-ahead was cancelled to read what is buffered
    std::atomic<bool> counted_{true};  // counted in ctx_.connections
    std::atomic<int> idle_{kBusy};     // kBusy, kIdle, kEvicted, kHandshake or kDraining
    bool idleNoted_ = false;           // Run put it in the idle line (plain, fresh)
    unsigned idleLine_ = 0;            // the idle line it was put in last (ctx_.Idle)
    char peekByte_ = 0;                // where a fresh connection's first byte is looked at
    std::uint64_t drained_ = 0;
    Clock::time_point drainEnds_{};  // over TLS: the drain's end at the latest
    bool shutdownStarted_ = false;   // over TLS: close_notify is on its way
    QORMsgClientCertificate clientCertificate_;  // read once the TLS handshake is done
    bool closeAtOnce_ = false;  // its last answer (a 429) closes it without a drain
};

using QORMsgPlainSession = QORMsgSession<boost::asio::ip::tcp::socket>;
using QORMsgTlsSession = QORMsgSession<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
