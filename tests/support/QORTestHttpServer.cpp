// QORTestHttpServer.cpp - the scriptable test server on Boost.Beast/Asio.
//
// One io_context, one I/O thread. Each connection is a coroutine that walks
// read request -> choose answer -> (hold) -> (delay) -> write -> next request.
// Answers are written by hand rather than through Beast's serializer, so that
// a test can cut them short or drip them exactly where it wants.
#include "tests/support/QORTestHttpServer.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#if QOR_TEST_SERVER_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
#if QOR_TEST_SERVER_TLS
namespace ssl = boost::asio::ssl;
#endif
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

// Size of the pieces a body is written in when it is not dripped.
constexpr size_t kWritePiece = 64 * 1024;
// Largest request header block read.
constexpr uint32_t kMaxRequestHeader = 64 * 1024;
// Pause after a failed accept (e.g. out of descriptors), so the loop never spins.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(20);

std::string StripQuery(const std::string& target) {
    const auto q = target.find('?');
    return q == std::string::npos ? target : target.substr(0, q);
}

// Statuses that carry no body and no Content-Length.
bool StatusHasNoBody(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string ReasonFor(int status) {
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return "Unknown";
    return std::string(http::obsolete_reason(known));
}

// A request waiting for ReleaseHeld(). Touched only on the I/O thread, except
// that the server's list keeps it alive.
struct Held {
    // Cancelling a timer affects a wait already under way and leaves no trace for a later one,
    // which is why the flag, not the timer, says that the request was released.
    explicit Held(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool released = false;
};

}  // namespace

QORTestHttpAnswer QORTestHttpAnswer::Status(int status, std::string body) {
    QORTestHttpAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Uses the same PatternByte as WriteAnswer does for a generated body, so a test can compare what
// it received with Pattern of that size.
std::string QORTestHttpAnswer::Pattern(uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = PatternByte(i);
    return s;
}

// The first header of that name wins, whatever its letter case. A missing header and an empty one
// both give an empty string; HasHeader tells them apart.
std::string QORTestHttpRequest::Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

bool QORTestHttpRequest::HasHeader(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Shared between the test's threads, which script answers and read records, and the I/O thread,
// which runs the coroutines. Those take mu for short steps and do not hold it across a co_await,
// so a test is not blocked by a waiting connection.
struct QORTestHttpServer::Impl {
    struct PathScript {
        std::deque<QORTestHttpAnswer> queue;
        std::optional<QORTestHttpAnswer> fixed;
        QORTestHttpHandler handler;
    };

    Options options;

    // Guards everything below it that is not atomic.
    mutable std::mutex mu;
    mutable std::condition_variable recorded;
    std::map<std::string, PathScript> scripts;
    std::optional<QORTestHttpAnswer> defaultAnswer;
    QORTestHttpHandler defaultHandler;
    std::vector<QORTestHttpRequest> requests;
    // Keeps counting when ClearRequests empties the list, so an index is not reused.
    uint64_t nextIndex = 0;
    std::vector<std::shared_ptr<Held>> held;
    std::string lastError;
    bool started = false;

    std::atomic<uint16_t> port{0};
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> handshakeFailures{0};

#if QOR_TEST_SERVER_TLS
    // Declared before the io_context so that it outlives every TLS stream.
    std::unique_ptr<ssl::context> sslContext;
#else
    // A build without OpenSSL (the Windows one) serves plain HTTP only.
    std::unique_ptr<int> sslContext;
#endif
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;

    bool Tls() const { return sslContext != nullptr; }

    // Picks the answer for `request` (see the header for the order). Handlers
    // run outside the lock so that they may call back into the server.
    QORTestHttpAnswer Choose(QORTestHttpRequest& request) {
        QORTestHttpHandler handler;
        {
            std::lock_guard lock(mu);
            request.index = nextIndex++;
            // The full target goes before the bare path: for "/a?x=1" an entry under that name is
            // used instead of one for "/a". One entry is consulted, so if it has nothing left to
            // give, the defaults follow, not the path's entry.
            auto it = scripts.find(request.target);
            if (it == scripts.end()) it = scripts.find(request.path);
            if (it != scripts.end()) {
                PathScript& script = it->second;
                if (!script.queue.empty()) {
                    QORTestHttpAnswer a = std::move(script.queue.front());
                    script.queue.pop_front();
                    return a;
                }
                // The handler goes first, so a fixed answer set for the same path has no effect
                // while a handler is there.
                if (script.handler)
                    handler = script.handler;
                else if (script.fixed)
                    return *script.fixed;
            }
            if (!handler) {
                if (defaultHandler)
                    handler = defaultHandler;
                else
                    return defaultAnswer ? *defaultAnswer : QORTestHttpAnswer{};
            }
        }
        try {
            // Runs on the I/O thread: until it returns, no other connection moves on, so a handler
            // must not wait for another request to this server.
            return handler(request);
        } catch (...) {
            // A throwing handler is a test bug; make it visible as a 500.
            QORTestHttpAnswer a;
            a.status = 500;
            a.body = "test handler threw";
            return a;
        }
    }

    // Records the request and, in the same step, registers its hold, so that
    // a test that saw the request can always release it.
    void Record(QORTestHttpRequest request, std::shared_ptr<Held> hold) {
        {
            std::lock_guard lock(mu);
            if (hold) held.push_back(std::move(hold));
            requests.push_back(std::move(request));
        }
        recorded.notify_all();
    }

    template <class Stream>
    asio::awaitable<bool> WriteAnswer(Stream& stream, const QORTestHttpAnswer& a, bool close) {
        // The result is true when the whole body went out, which lets Serve keep the connection. A
        // write error or a body cut short gives false.
        auto ex = co_await asio::this_coro::executor;
        error_code ec;
        const bool noBody = StatusHasNoBody(a.status);
        const uint64_t total =
            noBody ? 0 : (a.generatedBodySize ? a.generatedBodySize : a.body.size());

        std::string head =
            "HTTP/1.1 " + std::to_string(a.status) + " " + ReasonFor(a.status) + "\r\n";
        if (!noBody && !a.noContentLength)
            head += "Content-Length: " + std::to_string(total) + "\r\n";
        for (const auto& [k, v] : a.headers) head += k + ": " + v + "\r\n";
        if (close) head += "Connection: close\r\n";
        head += "\r\n";
        co_await asio::async_write(stream, asio::buffer(head),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;

        // The header has already announced the full length, unless noContentLength is set. With a
        // body of 100 bytes and cutBodyAfter 40, Content-Length says 100, 40 bytes follow and the
        // result is false, so the client sees a body that ends early.
        uint64_t toSend = total;
        if (a.cutBodyAfter >= 0)
            toSend = std::min<uint64_t>(toSend, static_cast<uint64_t>(a.cutBodyAfter));
        // With 10 bytes and dripBytes 4 the pieces are 4, 4 and 2, with a pause after the first
        // two if an interval is set.
        const size_t piece = a.dripBytes ? a.dripBytes : kWritePiece;
        asio::steady_timer pause(ex);
        std::string chunk;
        for (uint64_t off = 0; off < toSend;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, toSend - off));
            // Made piece by piece, so a huge body needs no more memory than one piece. Using off +
            // i keeps the pattern continuous across pieces.
            if (a.generatedBodySize) {
                chunk.resize(n);
                for (size_t i = 0; i < n; ++i) chunk[i] = QORTestHttpAnswer::PatternByte(off + i);
            } else {
                chunk.assign(a.body, static_cast<size_t>(off), n);
            }
            co_await asio::async_write(stream, asio::buffer(chunk),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return false;
            off += n;
            if (a.dripBytes && off < toSend && a.dripInterval.count() > 0) {
                pause.expires_after(a.dripInterval);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        co_return toSend == total;
    }

    template <class Stream>
    asio::awaitable<void> Serve(Stream& stream, uint64_t connectionId) {
        auto ex = co_await asio::this_coro::executor;
        // Outlives the single request, because a read may already take in the start of the next
        // one.
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(options.maxRequestBody);
            parser.header_limit(kMaxRequestHeader);
            error_code ec;
            co_await http::async_read(stream, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
            // The rest of the oversized body is still unread and would be taken for the next
            // request, so the connection closes after the 413. Such a request is neither recorded
            // nor given an index.
            if (ec == http::error::body_limit) {
                QORTestHttpAnswer tooLarge;
                tooLarge.status = 413;
                co_await WriteAnswer(stream, tooLarge, true);
                co_return;
            }
            if (ec) co_return;  // the client closed, or sent something unreadable

            const auto& msg = parser.get();
            QORTestHttpRequest request;
            request.method = std::string(msg.method_string());
            request.target = std::string(msg.target());
            request.path = StripQuery(request.target);
            for (const auto& field : msg)
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            request.body = msg.body();
            request.connectionId = connectionId;
            const bool keepAlive = msg.keep_alive();

            // Choosing comes before recording: a handler sees its request's index but does not yet
            // find the request in Requests(). What Choose returns is a copy, so later script
            // changes do not alter it.
            const QORTestHttpAnswer answer = Choose(request);
            std::shared_ptr<Held> hold;
            if (answer.hold) hold = std::make_shared<Held>(ex);
            Record(std::move(request), hold);

            if (hold) {
                // The release is posted to this same thread, so it cannot slip in between the
                // check of the flag and the start of the wait. The expiry is out of reach; a
                // wake-up comes from cancel, and the loop then checks the flag again.
                while (!hold->released) {
                    hold->timer.expires_at(asio::steady_timer::time_point::max());
                    co_await hold->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
            }
            if (answer.delay.count() > 0) {
                asio::steady_timer wait(ex);
                wait.expires_after(answer.delay);
                co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (answer.closeWithoutAnswer) co_return;

            // Without Content-Length the close is what marks the end of the body, and after a cut
            // body the client still expects the missing bytes. A cutBodyAfter of zero or more
            // closes even if the body is shorter than that.
            const bool close = !keepAlive || answer.closeAfter || answer.cutBodyAfter >= 0 ||
                               answer.noContentLength;
            const bool whole = co_await WriteAnswer(stream, answer, close);
            if (!whole || close) co_return;
        }
    }

    asio::awaitable<void> RunConnection(tcp::socket socket, uint64_t connectionId) {
        try {
            error_code ignored;
            // Sends small pieces at once, so that dripped bytes are not gathered into larger
            // packets by Nagle's algorithm.
            socket.set_option(tcp::no_delay(true), ignored);
#if QOR_TEST_SERVER_TLS
            if (Tls()) {
                ssl::stream<tcp::socket> stream(std::move(socket), *sslContext);
                error_code ec;
                co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    ++handshakeFailures;
                    co_return;
                }
                co_await Serve(stream, connectionId);
            } else {
                co_await Serve(socket, connectionId);
            }
#else
            co_await Serve(socket, connectionId);
#endif
        } catch (...) {
            // A connection's failure ends that connection only.
        }
    }

    asio::awaitable<void> AcceptLoop() {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            error_code ec;
            tcp::socket socket =
                co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) co_return;
            if (ec) {
                asio::steady_timer pause(ex);
                pause.expires_after(kAcceptRetryPause);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // Ids start at 1. The connection gets a coroutine of its own, so the loop accepts the
            // next client while this one is served.
            const uint64_t id = ++connections;
            asio::co_spawn(ex, RunConnection(std::move(socket), id), asio::detached);
        }
    }
};

QORTestHttpServer::QORTestHttpServer() : QORTestHttpServer(Options{}) {}

QORTestHttpServer::QORTestHttpServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

QORTestHttpServer::~QORTestHttpServer() { Stop(); }

// Listening is set up before this returns true, so Port() is valid and clients may connect at
// once, even before the thread gets to run. Calling it on a started server changes nothing and
// answers true.
bool QORTestHttpServer::Start() {
    Impl& d = *impl_;
    std::lock_guard lock(d.mu);
    if (d.started) return true;
    try {
        // Either file switches TLS on, but both are needed: a missing one makes loading throw, and
        // the message ends up in LastError.
        if (!d.options.certFile.empty() || !d.options.keyFile.empty()) {
#if QOR_TEST_SERVER_TLS
            auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
            context->use_certificate_chain_file(d.options.certFile);
            context->use_private_key_file(d.options.keyFile, ssl::context::pem);
            if (!d.options.clientCaFile.empty()) {
                context->load_verify_file(d.options.clientCaFile);
                // With a client CA, a client that sends no certificate fails the server's
                // handshake, as does one whose certificate does not verify against that CA.
                context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
            }
            d.sslContext = std::move(context);
#else
            d.lastError = "this build of the test server has no TLS (no OpenSSL)";
            return false;
#endif
        }
        d.io = std::make_unique<asio::io_context>(1);
        d.acceptor = std::make_unique<tcp::acceptor>(*d.io);
        // Port 0 lets the system pick a free port, so servers in parallel tests do not collide.
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        d.acceptor->open(endpoint.protocol());
        d.acceptor->bind(endpoint);
        d.acceptor->listen();
        d.port = d.acceptor->local_endpoint().port();
        asio::co_spawn(*d.io, d.AcceptLoop(), asio::detached);
    } catch (const std::exception& e) {
        d.lastError = e.what();
        d.acceptor.reset();
        d.io.reset();
        d.sslContext.reset();
        d.port = 0;
        return false;
    }
    d.thread = std::thread([&d] {
        for (;;) {
            try {
                d.io->run();
                return;
            } catch (...) {
                // Connections catch their own errors; keep serving regardless.
            }
        }
    });
    d.started = true;
    return true;
}

// Must not be called from a handler, which runs on the thread that is joined here. Records,
// scripts, counters and the port number survive, so a test can still look at them; a later Start
// goes on from them with a newly chosen port.
void QORTestHttpServer::Stop() {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mu);
        if (!d.started) return;
        // Cleared under the lock, so ReleaseHeld posts nothing to an io_context that is about to
        // go. The lock is dropped before the join because the I/O thread takes it in Choose and
        // Record, and could otherwise never finish.
        d.started = false;
    }
    d.io->stop();
    if (d.thread.joinable()) d.thread.join();
    {
        // Their timers belong to the io_context about to go.
        std::lock_guard lock(d.mu);
        d.held.clear();
    }
    // Destroying the io_context destroys every suspended connection, which
    // closes its socket: clients see the connection end at once.
    d.acceptor.reset();
    d.io.reset();
    d.sslContext.reset();
}

std::string QORTestHttpServer::LastError() const {
    std::lock_guard lock(impl_->mu);
    return impl_->lastError;
}

uint16_t QORTestHttpServer::Port() const { return impl_->port; }

std::string QORTestHttpServer::BaseUrl() const {
    return std::string(impl_->options.certFile.empty() ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(Port());
}

std::string QORTestHttpServer::BaseUrlLocalhost() const {
    return std::string(impl_->options.certFile.empty() ? "http" : "https") +
           "://localhost:" + std::to_string(Port());
}

// Replaces an earlier fixed answer and leaves the path's queue and handler in place, which both go
// first. The path may include a query to match that one target.
void QORTestHttpServer::SetAnswer(const std::string& path, QORTestHttpAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts[path].fixed = std::move(answer);
}

void QORTestHttpServer::QueueAnswer(const std::string& path, QORTestHttpAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts[path].queue.push_back(std::move(answer));
}

void QORTestHttpServer::SetHandler(const std::string& path, QORTestHttpHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->scripts[path].handler = std::move(handler);
}

void QORTestHttpServer::SetDefaultAnswer(QORTestHttpAnswer answer) {
    std::lock_guard lock(impl_->mu);
    impl_->defaultAnswer = std::move(answer);
}

void QORTestHttpServer::SetDefaultHandler(QORTestHttpHandler handler) {
    std::lock_guard lock(impl_->mu);
    impl_->defaultHandler = std::move(handler);
}

// Records, held requests and the running index stay. A request whose answer was already chosen
// keeps it.
void QORTestHttpServer::ClearScripts() {
    std::lock_guard lock(impl_->mu);
    impl_->scripts.clear();
    impl_->defaultAnswer.reset();
    impl_->defaultHandler = nullptr;
}

size_t QORTestHttpServer::ReleaseHeld() {
    Impl& d = *impl_;
    std::vector<std::shared_ptr<Held>> released;
    {
        std::lock_guard lock(d.mu);
        // Taken out under the lock, so a request is released once even if two threads call this.
        // Requests held later wait for the next call.
        released.swap(d.held);
        if (!d.started || released.empty()) return released.size();
        // The timers live on the I/O thread; wake them there.
        asio::post(*d.io, [released] {
            for (const auto& h : released) {
                h->released = true;
                h->timer.cancel();
            }
        });
    }
    return released.size();
}

size_t QORTestHttpServer::HeldCount() const {
    std::lock_guard lock(impl_->mu);
    return impl_->held.size();
}

std::vector<QORTestHttpRequest> QORTestHttpServer::Requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

size_t QORTestHttpServer::RequestCount() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests.size();
}

// Compares without the query: a request for "/a?x=1" is found under "/a", but not under its full
// target.
std::vector<QORTestHttpRequest> QORTestHttpServer::RequestsTo(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<QORTestHttpRequest> out;
    for (const auto& r : impl_->requests)
        if (r.path == path) out.push_back(r);
    return out;
}

// Returns at once when enough are recorded already, and false if the time runs out first. Requests
// removed by ClearRequests no longer count; held ones do, since they are recorded before they
// wait.
bool QORTestHttpServer::WaitForRequests(size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mu);
    return impl_->recorded.wait_for(lock, bound, [&] { return impl_->requests.size() >= n; });
}

bool QORTestHttpServer::WaitForRequestsTo(const std::string& path, size_t n,
                                          std::chrono::milliseconds bound) const {
    std::unique_lock lock(impl_->mu);
    return impl_->recorded.wait_for(lock, bound, [&] {
        return static_cast<size_t>(
                   std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                 [&](const QORTestHttpRequest& r) { return r.path == path; })) >= n;
    });
}

void QORTestHttpServer::ClearRequests() {
    std::lock_guard lock(impl_->mu);
    impl_->requests.clear();
}

// Counts accepted connections, including those whose TLS handshake failed, over all runs of this
// server.
uint64_t QORTestHttpServer::ConnectionCount() const { return impl_->connections; }

uint64_t QORTestHttpServer::HandshakeFailures() const { return impl_->handshakeFailures; }
