// qor-anchor-longpoll: the anchor for the dispatcher. A minimal long-poll
// server on Boost.Beast, one thread, as small as such a server gets while
// still being well made (a read buffer sized to the body, given back when a
// poll is held):
//
//   POST /post/NAME   the body joins NAME's queue, or goes at once to the
//                     poll held for NAME; 200, empty
//   POST /poll/NAME   200 with the oldest message of NAME, or held until one
//                     comes or the hold ends (then 200, empty)
//
// Unlike the dispatcher it forgets a message once written (no lease, no
// acknowledgement), keeps no metrics and has no limits beyond the body's.
//
//   qor-anchor-longpoll --port-file PATH [--hold-ms N]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "bench/support/QORBenchOptions.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t kMaxBodyBytes = 32ull << 20;
// Reads of a body go straight into a buffer this large at most; a held
// poll keeps no more than kIdleBufferBytes.
constexpr std::size_t kMaxReserveBytes = 1 << 20;
constexpr std::size_t kIdleBufferBytes = 4096;

class Session;

struct Box {
    std::deque<std::string> messages;
    std::weak_ptr<Session> waiter;  // the poll held for this name, if any
};

std::unordered_map<std::string, Box> boxes;
std::chrono::milliseconds hold{25000};

class Session : public std::enable_shared_from_this<Session> {
  public:
    explicit Session(tcp::socket socket)
        : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

    void Read() {
        parser_.emplace();
        parser_->body_limit(kMaxBodyBytes);
        http::async_read_header(
            socket_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    // The held poll of this session takes `message`.
    void Deliver(std::string message) {
        waiting_ = false;
        timer_.cancel();
        Answer(std::move(message));
    }

  private:
    void OnHeader(beast::error_code ec) {
        if (ec) return Close();
        if (const auto length = parser_->content_length(); length && *length > buffer_.capacity())
            buffer_.reserve(std::min<std::size_t>(*length + 1024, kMaxReserveBytes));
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->OnRequest(ec);
                         });
    }

    void OnRequest(beast::error_code ec) {
        if (ec) return Close();
        auto request = parser_->release();
        keepAlive_ = request.keep_alive();
        version_ = request.version();
        const std::string target(request.target());
        if (target.rfind("/post/", 0) == 0) {
            Box& box = boxes[target.substr(6)];
            auto waiter = box.waiter.lock();
            box.waiter.reset();
            if (waiter && waiter->waiting_)
                waiter->Deliver(std::move(request.body()));
            else
                box.messages.push_back(std::move(request.body()));
            return Answer({});
        }
        if (target.rfind("/poll/", 0) == 0) {
            Box& box = boxes[target.substr(6)];
            if (!box.messages.empty()) {
                std::string message = std::move(box.messages.front());
                box.messages.pop_front();
                return Answer(std::move(message));
            }
            if (auto older = box.waiter.lock(); older && older->waiting_) older->Deliver({});
            box.waiter = shared_from_this();
            waiting_ = true;
            if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
            timer_.expires_after(hold);
            timer_.async_wait([self = shared_from_this()](beast::error_code) {
                if (self->waiting_) self->Deliver({});
            });
            return;
        }
        response_ = {http::status::not_found, version_};
        response_.keep_alive(false);
        keepAlive_ = false;
        Write();
    }

    void Answer(std::string body) {
        response_ = {http::status::ok, version_};
        response_.body() = std::move(body);
        response_.keep_alive(keepAlive_);
        Write();
    }

    void Write() {
        response_.prepare_payload();
        http::async_write(socket_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || !self->keepAlive_) return self->Close();
                              self->response_.body().clear();
                              self->response_.body().shrink_to_fit();
                              self->Read();
                          });
    }

    void Close() {
        waiting_ = false;
        timer_.cancel();
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;  // the hold of a waiting poll
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    unsigned version_ = 11;
    bool keepAlive_ = true;
    bool waiting_ = false;  // a poll is held
};

void Accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            socket.set_option(tcp::no_delay(true));
            std::make_shared<Session>(std::move(socket))->Read();
        }
        Accept(acceptor);
    });
}

}  // namespace

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const std::string portFile = options.Text("port-file", "");
    hold = std::chrono::milliseconds(options.Number("hold-ms", 25000));
    options.RejectUnknown();
    if (portFile.empty()) {
        std::fprintf(stderr, "usage: qor-anchor-longpoll --port-file PATH [--hold-ms N]\n");
        return 2;
    }
    asio::io_context io(1);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    Accept(acceptor);
    // Written whole, then renamed, so a reader never sees half a number.
    const std::string partial = portFile + ".partial";
    std::ofstream(partial) << acceptor.local_endpoint().port() << "\n";
    std::rename(partial.c_str(), portFile.c_str());
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&io](beast::error_code, int) { io.stop(); });
    io.run();
    return 0;
}
