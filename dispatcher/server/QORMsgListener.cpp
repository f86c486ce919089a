#include "dispatcher/server/QORMsgListener.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <memory>
#include <optional>

#include "dispatcher/server/QORMsgSession.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// After a failed accept (out of descriptors), wait this long before the next.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Most connections one wake-up of the listener accepts: a whole listen
// queue of the usual size, so that a burst is taken in one go, yet the
// other connections of the listener's thread wait at most that long.
constexpr int kAcceptsPerWake = 4096;

// The listen backlog: the kernel's own cap (somaxconn), which it applies to
// any larger value, so that a machine set up for bursts gets its whole
// queue; SOMAXCONN where it cannot be read.
int ListenBacklog() {
    long long cap = 0;
    std::ifstream in("/proc/sys/net/core/somaxconn");
    if (!(in >> cap)) cap = 0;
    return static_cast<int>(
        std::clamp<long long>(cap, asio::socket_base::max_listen_connections, INT_MAX));
}

// A connection reset before it was accepted: nothing to serve, and no
// reason to pause.
bool Vanished(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec.value() == EPROTO;
}

}  // namespace

// The retry timer shares the acceptor's strand, so accepts, retries and a posted Close run one
// after another and need no lock among themselves.
QORMsgListener::QORMsgListener(asio::io_context& io, QORMsgServerContext& ctx,
                               std::function<asio::io_context&()> next)
    : ctx_(ctx),
      next_(std::move(next)),
      acceptor_(asio::make_strand(io)),
      acceptRetry_(acceptor_.get_executor()) {}

bool QORMsgListener::Listen(const std::string& address, std::uint16_t port, std::string* error) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec) {
        if (error) *error = "bad listen address '" + address + "': " + ec.message();
        return false;
    }
    const tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    // An accept of a connection reset meanwhile fails instead of waiting
    // for the next one (DrainQueue's accepts must never block).
    if (!ec) acceptor_.set_option(asio::socket_base::enable_connection_aborted(true), ec);
    if (!ec) acceptor_.non_blocking(true, ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(ListenBacklog(), ec);
    if (ec) {
        if (error) {
            *error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                     ec.message();
        }
        Close();
        return false;
    }
    return true;
}

std::uint16_t QORMsgListener::Port() const {
    boost::system::error_code ec;
    const auto endpoint = acceptor_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

// The handler holds a bare pointer to the listener, which must therefore outlive the pending
// accept.
void QORMsgListener::Accept() {
    // Each connection runs on the context it is given, by its one thread.
    acceptor_.async_accept(next_(),
                           [this](const boost::system::error_code& ec, tcp::socket socket) {
                               OnAccept(ec, std::move(socket));
                           });
}

void QORMsgListener::AcceptAgain() {
    if (ctx_.Guard("accept", "the next accept waits a little", [this] { Accept(); })) return;
    RetryAccept();
}

void QORMsgListener::RetryAccept() {
    const bool armed = ctx_.Guard("accept", "accepts stop", [this] {
        acceptRetry_.expires_after(kAcceptRetry);
        acceptRetry_.async_wait([this](const boost::system::error_code& e) {
            if (!e && !ctx_.stopping) AcceptAgain();
        });
    });
    // With not even a timer's wait to be had, no new connection can be
    // served: the ones open run on, and the stop ends them as usual.
    (void)armed;
}

void QORMsgListener::CloseSoon() {
    asio::post(acceptor_.get_executor(), [this] { Close(); });
}

void QORMsgListener::Close() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    acceptRetry_.cancel();
}

void QORMsgListener::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
    if (ctx_.stopping || !acceptor_.is_open()) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec && !Vanished(ec)) return AcceptFailed(ec);
    if (!ec) ServeGuarded(std::move(socket));
    if (DrainQueue()) AcceptAgain();
}

bool QORMsgListener::DrainQueue() {
    // A burst leaves more in the listen queue. Taken here, each costs one
    // accept call; through async_accept each would wait a turn behind the
    // handlers queued meanwhile, the sessions' first reads among them, and
    // the queue would overflow: the kernel drops a SYN that finds it full,
    // and the peer sends it again only a second later.
    for (int n = 1; n < kAcceptsPerWake; ++n) {
        boost::system::error_code ec;
        std::optional<tcp::socket> socket;
        // Out of memory here: async_accept takes over.
        if (!ctx_.Guard("accept", "the next accept waits its turn",
                        [&] { socket.emplace(acceptor_.accept(next_(), ec)); }))
            return true;
        if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
        if (Vanished(ec)) continue;
        if (ec) {
            AcceptFailed(ec);
            return false;
        }
        ServeGuarded(std::move(*socket));
    }
    return true;
}

void QORMsgListener::AcceptFailed(const boost::system::error_code& ec) {
    ctx_.Guard("accept", "the next accept waits a little", [&] {
        ctx_.Log(QORMsgDispatcherSettings::LogLevel::Error,
                 QORMsgLogLine("accept failed: " + ec.message()));
    });
    // Most likely out of descriptors: pause instead of spinning.
    RetryAccept();
}

void QORMsgListener::ServeGuarded(tcp::socket socket) {
    // The newcomer is lost when its session cannot be made (it is closed
    // with `socket`); the accepts go on.
    bool counted = false;
    ctx_.Guard("accept", "that connection is closed", [&] { Serve(std::move(socket), counted); });
    if (counted) ctx_.connections--;
}

void QORMsgListener::Serve(tcp::socket socket, bool& counted) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const std::uint64_t cap = ctx_.limit.Cap();
    // Closed connections stop counting at once, so an eviction makes room
    // before this newcomer is counted.
    if (ctx_.connections >= cap) ctx_.EvictIdle();
    if (ctx_.connections >= cap + ctx_.limit.Slack()) {
        socket.close(ignored);
    } else {
        const bool reject = ctx_.connections >= cap;
        const std::uint64_t id = ctx_.nextConnection++;
        // Counted here until a session holds the count (its destructor
        // gives it back, whatever fails after).
        ctx_.connections++;
        counted = true;
        if (ctx_.tls) {
            auto s = std::make_shared<QORMsgTlsSession>(
                ctx_, asio::ssl::stream<tcp::socket>(std::move(socket), *ctx_.tls), id, reject);
            counted = false;
            ctx_.AddSession(id, s);
            s->Run();
        } else {
            auto s = std::make_shared<QORMsgPlainSession>(ctx_, std::move(socket), id, reject);
            counted = false;
            ctx_.AddSession(id, s);
            s->Run();
        }
    }
}
