#include "dispatcher/auth/QORMsgJwksFetcher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Shared by a refresh's timer and its fetch; used on the executor only.
struct QORMsgJwksFetcher::Refresh {
    explicit Refresh(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool stopped = false;
    beast::tcp_stream* busy = nullptr;  // the fetch's connection, while one runs
};

namespace {

using Refresh = QORMsgJwksFetcher::Refresh;

struct Url {
    std::string text;  // as given
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string hostField;  // for the Host header
    std::string target;
};

bool ParseUrl(const std::string& url, Url& u, std::string& why) {
    u.text = url;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f) {
            why = "the key set URL holds a blank, a control or a non-ASCII byte";
            return false;
        }
    }
    std::string rest;
    if (url.rfind("https://", 0) == 0) {
        u.tls = true;
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else {
        why = "the key set URL must start with http:// or https://";
        return false;
    }
    if (rest.find('#') != std::string::npos) {
        why = "the key set URL holds a fragment (#)";
        return false;
    }
    const std::size_t slash = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target.front() == '?') u.target.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string::npos) {
        why = "the key set URL needs a host, and no user name or password";
        return false;
    }
    u.hostField = authority;
    std::string port;
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            why = "the key set URL's IPv6 address lacks its ']'";
            return false;
        }
        u.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                why = "the key set URL's host is malformed";
                return false;
            }
            port = authority.substr(close + 2);
        }
    } else {
        const std::size_t colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    if (port.empty()) port = u.tls ? "443" : "80";
    if (u.host.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) == 0 ||
        std::stoul(port) > 65535) {
        why = "the key set URL's host or port is malformed";
        return false;
    }
    u.port = port;
    return true;
}

std::shared_ptr<ssl::context> ClientTls(const std::string& caFile, std::string& why) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                     ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    if (caFile.empty()) {
        ctx->set_default_verify_paths(ec);
    } else {
        ctx->load_verify_file(caFile, ec);
    }
    if (ec) {
        why = "cannot read the CAs " + (caFile.empty() ? std::string("of the system") : caFile) +
              ": " + ec.message();
        return nullptr;
    }
    return ctx;
}

template <class Stream>
asio::awaitable<std::string> Exchange(Stream& stream, const Url& u) {
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.hostField);
    req.set(http::field::user_agent, "qor-msgdispatcher");
    req.set(http::field::accept, "application/jwk-set+json, application/json");
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(QORMsgJwks::kMaxBytes);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    if (parser.get().result() != http::status::ok)
        throw std::runtime_error("answered " + std::to_string(parser.get().result_int()) +
                                 " (redirects are not followed)");
    co_return std::move(parser.get().body());
}

// One GET of the URL, bounded in time and size; throws why it failed.
// With `refresh`, its connection is left there for a stop to cancel.
asio::awaitable<std::string> Fetch(Url u, std::shared_ptr<ssl::context> tls,
                                   std::shared_ptr<Refresh> refresh) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    const auto endpoints = co_await resolver.async_resolve(u.host, u.port, asio::use_awaitable);
    if (refresh && refresh->stopped) throw std::runtime_error("stopped");
    beast::tcp_stream socket(ex);
    struct Busy {
        Refresh* r;
        ~Busy() {
            if (r) r->busy = nullptr;
        }
    } busy{refresh.get()};
    if (refresh) refresh->busy = &socket;
    // One deadline for the whole exchange: every step below shares it.
    socket.expires_after(QORMsgJwksFetcher::kFetchTimeout);
    co_await socket.async_connect(endpoints, asio::use_awaitable);
    if (!tls) co_return co_await Exchange(socket, u);
    beast::ssl_stream<beast::tcp_stream&> stream(socket, *tls);
    // Server name indication takes host names only, not addresses.
    boost::system::error_code ec;
    asio::ip::make_address(u.host, ec);
    if (ec) SSL_set_tlsext_host_name(stream.native_handle(), u.host.c_str());
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(u.host));
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return co_await Exchange(stream, u);
}

std::string Why(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return s.code().message();
    } catch (const std::exception& s) {
        return s.what();
    }
    return "unknown error";
}

}  // namespace

struct QORMsgJwksFetcher::Loop {
    // On the executor: waits out the refresh time, fetches, hands on what
    // came, and again, until stopped.
    static void Arm(std::shared_ptr<Refresh> r, Url url, std::shared_ptr<ssl::context> tls,
                    std::chrono::milliseconds every, Fresh fresh, Failed failed) {
        r->timer.expires_after(every);
        r->timer.async_wait([=](const boost::system::error_code& ec) {
            if (ec || r->stopped) return;
            asio::co_spawn(r->timer.get_executor(), Fetch(url, tls, r),
                           [=](std::exception_ptr e, std::string body) {
                               if (r->stopped) return;
                               std::string why;
                               if (e) {
                                   failed("cannot fetch the key set " + url.text + ": " + Why(e));
                               } else if (auto set = QORMsgJwks::Parse(body, url.text, &why)) {
                                   fresh(std::make_shared<const QORMsgJwks>(std::move(*set)));
                               } else {
                                   failed(why);
                               }
                               Arm(r, url, tls, every, fresh, failed);
                           });
        });
    }
};

bool QORMsgJwksFetcher::CheckUrl(const std::string& url, std::string* error) {
    Url u;
    std::string why;
    if (ParseUrl(url, u, why)) return true;
    if (error) *error = why;
    return false;
}

QORMsgJwksFetcher::QORMsgJwksFetcher(Options options) : options_(std::move(options)) {}

QORMsgJwksFetcher::~QORMsgJwksFetcher() = default;

std::optional<QORMsgJwks> QORMsgJwksFetcher::FetchNow(std::string* error) const {
    Url u;
    std::string why;
    std::shared_ptr<ssl::context> tls;
    if (!ParseUrl(options_.url, u, why) || (u.tls && !(tls = ClientTls(options_.caFile, why)))) {
        if (error) *error = why;
        return std::nullopt;
    }
    asio::io_context io;
    std::string body;
    asio::co_spawn(io, Fetch(u, tls, nullptr), [&](std::exception_ptr e, std::string got) {
        if (e) {
            why = Why(e);
        } else {
            body = std::move(got);
        }
    });
    io.run();
    if (!why.empty()) {
        if (error) *error = "cannot fetch the key set " + options_.url + ": " + why;
        return std::nullopt;
    }
    return QORMsgJwks::Parse(body, options_.url, error);
}

void QORMsgJwksFetcher::Start(asio::any_io_executor executor, Fresh fresh, Failed failed) {
    Url u;
    std::string why;
    std::shared_ptr<ssl::context> tls;
    if (!ParseUrl(options_.url, u, why) || (u.tls && !(tls = ClientTls(options_.caFile, why)))) {
        // FetchNow said so at the start already.
        failed(why);
        return;
    }
    executor_ = executor;
    refresh_ = std::make_shared<Refresh>(executor);
    asio::post(executor, [r = refresh_, u, tls, every = options_.refresh, fresh, failed] {
        Loop::Arm(r, u, tls, every, fresh, failed);
    });
}

void QORMsgJwksFetcher::Stop() {
    if (!refresh_) return;
    asio::post(executor_, [r = std::move(refresh_)] {
        r->stopped = true;
        r->timer.cancel();
        if (r->busy) r->busy->cancel();
    });
}
