// QORMsgSession.h - one HTTP/1.1 connection of the dispatcher, over a
// plain or a TLS stream.
//
// It walks read -> route -> (store) -> answer -> read, and holds a poll
// until the store answers it or the hold ends. A poll that carries a
// QOR-Ack header acknowledges explicitly; for one without, the connection
// carries the lease of the message its answer holds until the next request
// on it acknowledges it. While a poll is held it reads ahead, to notice the
// peer closing.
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

#include "dispatcher/auth/QORMsgAuthorizer.h"
#include "dispatcher/auth/QORMsgClientCertificate.h"
#include "dispatcher/server/QORMsgConnection.h"
#include "dispatcher/server/QORMsgRequestReader.h"
#include "dispatcher/server/QORMsgRoute.h"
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
    // `routeLabel`: the route it asks for, in the request counters.
    void NoteRequest(const boost::beast::http::request_header<>& head, bool keepAlive,
                     const char* routeLabel);
    void Handle(boost::beast::http::request<boost::beast::http::string_body> req);
    // ForwardedCertificate reads the QOR-Client-Cert field when the
    // connection comes from a trusted proxy, else it is None.
    QORMsgClientCertificate ForwardedCertificate(
        const boost::beast::http::request<boost::beast::http::string_body>& req);
    // Refuse answers 401 or 403 for a request without the right credential,
    // or 429 and closes when its address was refused too often.
    void Refuse(const QORMsgRoute& route, const QORMsgAuthorizer::Decision& access);
    // RefuseBeyondRights answers 403 for a send where the sender's rights
    // do not reach.
    void RefuseBeyondRights(const QORMsgRoute& route, const QORMsgAuthorizer::Decision& access);
    // `sendId`: the send's QOR-Send-Id, checked and in lower case; "" for
    // none. `sender`: the proven name it comes from, "" for none.
    void HandleSend(const QORMsgRoute& route, std::string body, const std::string& sendId,
                    const std::string& sender);
    void OnStored(const QORMsgRoute& route, QORMsgStore::Refusal refusal);
    void HandlePoll(const std::string& name, QORMsgStore::Ack ack);
    // OnPollWaits holds the poll: the store has no message for it now.
    void OnPollWaits();
    // HandleAckOnly removes what `ack` acknowledges from `name` and answers
    // 200 with nothing (a closing peer's last word).
    void HandleAckOnly(const std::string& name, std::uint64_t ack);
    bool AnswerTake(QORMsgStore::Take take);
    void OnHoldEnd(const boost::beast::error_code& ec);
    void ReadAhead();
    void OnReadAhead(const boost::beast::error_code& ec, std::size_t n);

    // Respond sends the answer; `messageId`, when not 0, goes out as the
    // answer's QOR-Message-Id.
    void Respond(int status, std::string body, const char* contentType, bool close = false,
                 std::uint64_t messageId = 0);
    // RespondError answers with a one-line text saying why.
    void RespondError(int status, const std::string& reason, bool close = false);
    // Write sends response_, or `fixed` when not empty (QORMsgFixedAnswer).
    void Write(std::string_view fixed);
    void OnWrite(const boost::beast::error_code& ec);
    void GracefulClose();
    void Close();
    // Gives back what this connection holds in the store.
    void Detach();
    // Stops counting this connection as open.
    void Uncount();
    // Log writes `line` to the dispatcher's log with this connection's id
    // and client address.
    void Log(QORMsgLogLine line) const { ctx_.Log(line.Client(client_).Connection(id_)); }
    void Log(std::string text) const { Log(QORMsgLogLine(std::move(text))); }
    // LogRefusal writes a refusal's line through the refusal log's limit
    // (a few a minute of each kind, the rest counted and told later);
    // `heldElsewhere`: lines about it that another limiter held back.
    void LogRefusal(QORMsgRefusalLog::Kind kind, const std::string& text,
                    std::uint64_t heldElsewhere = 0) const {
        std::uint64_t held = 0;
        if (ctx_.AllowRefusalLog(kind, &held))
            Log(text + QORMsgRefusalLog::More(held + heldElsewhere));
    }

    QORMsgServerContext& ctx_;
    Stream stream_;
    // With more than one I/O thread, this connection's own way to the store
    // (QORMsgStrandStore), whose answers come back to its thread.
    std::unique_ptr<QORMsgStrandStore> storeView_;
    QORMsgStore& store_;      // *storeView_, or the store itself with one I/O thread
    const std::uint64_t id_;  // connection id, never 0: the key of leases
    // The socket's descriptor, for ClaimIdle's look from another thread
    // (never used to read, write or close).
    const int fd_;
    const bool reject_;                            // over the connection cap: answer 503 and close
    std::string client_;                           // "address:port" of the peer, for the log
    boost::asio::steady_timer deadline_;           // read, write, handshake and drain time-outs
    std::optional<Clock::time_point> deadlineAt_;  // the one in force; none: none
    std::optional<Clock::time_point> timerAt_;     // when deadline_'s wait ends; none: no wait
    std::uint64_t deadlineGen_ = 0;                // tells a replaced wait from the current one
    bool timedOut_ = false;
    bool slowPeer_ = false;           // its request timed out: no long drain for it
    boost::asio::steady_timer hold_;  // the hold of a held poll
    State state_ = State::Reading;

    boost::beast::flat_buffer buffer_;  // at most kReadBufferLimit (QORMsgSession.cpp)
    std::optional<QORMsgRequestReader> parser_;
    std::string body_;  // a body of known length, read outside the parser
    boost::beast::http::response<boost::beast::http::string_body> response_;
    // Fields the next answer carries beside the usual ones (the status
    // page's policy, the admin API's no-store); cleared by Respond.
    std::vector<std::pair<std::string, std::string>> extraHeaders_;
    bool requestKeepAlive_ = true;
    bool answerKeepAlive_ = true;  // the answer being written keeps the connection
    bool requestHead_ = false;
    const char* routeLabel_ = "other";
    std::string requestLine_;  // for verbose logs

    std::string heldName_;   // name of the held poll (State::Held)
    bool heldAcks_ = false;  // the held poll acknowledges explicitly: its answer is not leased
    std::optional<Clock::time_point> heldSince_;  // a verbose log's held poll, until answered
    std::string leasedName_;  // mailbox whose head this connection's answer carries
    bool hasLease_ = false;
    bool answerLeased_ = false;        // the answer being written carries the lease
    bool readAheadPending_ = false;    // a raw read (read-ahead or drain) is pending
    bool peerClosed_ = false;          // a read-ahead found the peer gone
    bool peekCancelled_ = false;       // the read-ahead was cancelled to read what is buffered
    std::atomic<bool> counted_{true};  // counted in ctx_.connections
    std::atomic<int> idle_{kBusy};     // kBusy, kIdle, kEvicted, kHandshake or kDraining
    bool idleNoted_ = false;           // Run put it in the idle line (plain, fresh)
    unsigned idleLine_ = 0;            // the idle line it was put in last (ctx_.Idle)
    char peekByte_ = 0;                // where a fresh connection's first byte is looked at
    std::uint64_t drained_ = 0;
    QORMsgClientCertificate clientCertificate_;  // read once the TLS handshake is done
    bool closeAtOnce_ = false;  // its last answer (a 429) closes it without a drain
};

using QORMsgPlainSession = QORMsgSession<boost::asio::ip::tcp::socket>;
using QORMsgTlsSession = QORMsgSession<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;
