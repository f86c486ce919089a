/*
 * Fetches a key set over HTTP or HTTPS, either once in a blocking call or repeatedly on a caller's
 * executor. ParseUrl splits the URL, ClientTls prepares the CAs, and a Fetch runs the exchange as
 * a chain of callbacks that ends in Finish; QORMsgJwks::Parse then judges the body. FetchNow
 * drives one Fetch on an io_context of its own, while Start has Loop arm a timer again after each
 * one. Stop reaches that loop by posting to the same executor.
 */
#include "dispatcher/auth/QORMsgJwksFetcher.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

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
    // The host and target are later written into the request as they stand, so a CR or LF here
    // could add header lines.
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
    // "idp:8443/keys" splits into the authority "idp:8443" and the target "/keys"; "idp?x=1" gets
    // the target "/?x=1", because a request target must start with a slash.
    const std::size_t slash = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    if (u.target.front() == '?') u.target.insert(0, "/");
    if (authority.empty() || authority.find('@') != std::string::npos) {
        why = "the key set URL needs a host, and no user name or password";
        return false;
    }
    // Keeps brackets and port as written, while `host` loses them for the resolver and the
    // certificate check.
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
        // Splits at the first colon, so an IPv6 address without brackets leaves colons in the port
        // and is refused by the digit test below.
        const std::size_t colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
    // Covers both a missing port and a bare colon with nothing after it.
    if (port.empty()) port = u.tls ? "443" : "80";
    // The length and digit tests come first so that std::stoul cannot throw: it sees at most
    // 99999, and the range test refuses the rest.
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
    // A given file takes the place of the system's CAs; it is not added to them.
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

// One GET of the URL, bounded in time and size, in the steps of a Beast
// client: resolve, connect, TLS handshake (https), write, read. `done`
// gets the body, or why there is none. Runs on its executor; Cancel, there
// too, ends it early (done then says so).
class Fetch : public std::enable_shared_from_this<Fetch> {
  public:
    using Done = std::function<void(std::string why, std::string body)>;

    // A null `tls` means plain HTTP. The object must be owned by a shared_ptr before Run, which
    // calls shared_from_this.
    Fetch(const asio::any_io_executor& executor, Url url, std::shared_ptr<ssl::context> tls,
          Done done)
        : url_(std::move(url)),
          tlsContext_(std::move(tls)),
          resolver_(executor),
          tcp_(executor),
          done_(std::move(done)) {}

    void Run() {
        // One deadline for the whole exchange: every step shares it.
        tcp_.expires_after(QORMsgJwksFetcher::kFetchTimeout);
        // Each step's handler holds a shared_ptr to this object, so the chain keeps itself alive
        // even when nobody else does, as in FetchNow.
        resolver_.async_resolve(url_.host, url_.port,
                                [self = shared_from_this()](const beast::error_code& ec,
                                                            tcp::resolver::results_type results) {
                                    self->OnResolve(ec, std::move(results));
                                });
    }

    void Cancel() {
        // Only aborts what is pending. The aborted step completes with an error, and its handler
        // calls Finish, so `done` is not called from inside Cancel.
        resolver_.cancel();
        tcp_.cancel();
    }

  private:
    void OnResolve(const beast::error_code& ec, tcp::resolver::results_type results) {
        if (ec) return Finish(ec.message());
        tcp_.async_connect(
            results, [self = shared_from_this()](const beast::error_code& e, const tcp::endpoint&) {
                self->OnConnect(e);
            });
    }

    void OnConnect(const beast::error_code& ec) {
        if (ec) return Finish(ec.message());
        if (!tlsContext_) return Write(tcp_);
        // Layered on tcp_ by reference, so the deadline set in Run also covers the handshake and
        // the encrypted traffic.
        tls_.emplace(tcp_, *tlsContext_);
        // Server name indication takes host names only, not addresses.
        boost::system::error_code notAddress;
        asio::ip::make_address(url_.host, notAddress);
        if (notAddress) SSL_set_tlsext_host_name(tls_->native_handle(), url_.host.c_str());
        tls_->set_verify_mode(ssl::verify_peer);
        // verify_peer checks the chain only; without this callback a certificate issued by an
        // accepted CA for another host would pass.
        tls_->set_verify_callback(ssl::host_name_verification(url_.host));
        tls_->async_handshake(ssl::stream_base::client,
                              [self = shared_from_this()](const beast::error_code& e) {
                                  if (e) return self->Finish(e.message());
                                  self->Write(*self->tls_);
                              });
    }

    template <class Stream>
    void Write(Stream& stream) {
        // The request is a member because async_write needs it until its handler runs; 11 stands
        // for HTTP/1.1. `stream` is a member too, so capturing it by reference holds as long as
        // `self` does.
        request_ = {http::verb::get, url_.target, 11};
        request_.set(http::field::host, url_.hostField);
        request_.set(http::field::user_agent, "qor-msgdispatcher");
        request_.set(http::field::accept, "application/jwk-set+json, application/json");
        http::async_write(
            stream, request_,
            [self = shared_from_this(), &stream](const beast::error_code& ec, std::size_t) {
                if (ec) return self->Finish(ec.message());
                self->Read(stream);
            });
    }

    template <class Stream>
    void Read(Stream& stream) {
        // Set before reading, so an oversized body ends the read with an error instead of filling
        // memory up to whatever the server sends.
        parser_.body_limit(QORMsgJwks::kMaxBytes);
        http::async_read(stream, buffer_, parser_,
                         [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                             if (ec) return self->Finish(ec.message());
                             const auto& answer = self->parser_.get();
                             if (answer.result() != http::status::ok)
                                 return self->Finish("answered " +
                                                     std::to_string(answer.result_int()) +
                                                     " (redirects are not followed)");
                             self->Finish({}, std::move(self->parser_.get().body()));
                         });
    }

    void Finish(std::string why, std::string body = {}) {
        // Clearing done_ before the call makes a second Finish do nothing. It also breaks a cycle:
        // in a refresh, the callback holds the Refresh, whose `busy` holds this Fetch.
        if (!done_) return;
        Done done = std::move(done_);
        done_ = nullptr;
        done(std::move(why), std::move(body));
    }

    Url url_;
    std::shared_ptr<ssl::context> tlsContext_;
    tcp::resolver resolver_;
    beast::tcp_stream tcp_;
    std::optional<beast::ssl_stream<beast::tcp_stream&>> tls_;  // https only
    http::request<http::empty_body> request_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
    Done done_;  // called once
};

}  // namespace

// Shared by a refresh's timer and its fetch; used on the executor only.
struct QORMsgJwksFetcher::Refresh {
    explicit Refresh(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    // A plain bool without a lock, which relies on the executor running these handlers one at a
    // time.
    bool stopped = false;
    std::shared_ptr<Fetch> busy;  // the fetch under way, if any
};

struct QORMsgJwksFetcher::Loop {
    // On the executor: waits out the refresh time, fetches, hands on what
    // came, and again, until stopped.
    static void Arm(std::shared_ptr<Refresh> r, Url url, std::shared_ptr<ssl::context> tls,
                    std::chrono::milliseconds every, Fresh fresh, Failed failed) {
        // The wait comes first, so a started loop delivers nothing until one full interval has
        // passed.
        r->timer.expires_after(every);
        // Captures by value, so a round depends on no fetcher object, only on the shared Refresh
        // and its own copies.
        r->timer.async_wait([=](const boost::system::error_code& ec) {
            // Both tests are needed: a timer that expired just before the cancel still runs its
            // handler without an error.
            if (ec || r->stopped) return;
            r->busy = std::make_shared<Fetch>(
                r->timer.get_executor(), url, tls, [=](std::string why, std::string body) {
                    r->busy.reset();
                    // A fetch ended by Stop reports a reason as well; returning here keeps it from
                    // reaching `failed` and from arming the timer again.
                    if (r->stopped) return;
                    if (!why.empty()) {
                        failed("cannot fetch the key set " + url.text + ": " + why);
                    } else if (auto set = QORMsgJwks::Parse(body, url.text, &why)) {
                        fresh(std::make_shared<const QORMsgJwks>(std::move(*set)));
                    } else {
                        failed(why);
                    }
                    // Runs after success and failure alike. The interval counts from the end of a
                    // fetch: with 600 seconds and a fetch of 5, fetches start 605 seconds apart.
                    Arm(r, url, tls, every, fresh, failed);
                });
            // Started only after `busy` is set, so that a Stop during the fetch finds it to
            // cancel.
            r->busy->Run();
        });
    }
};

// Checks the form of the URL only; it resolves no name and reads no CA file.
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
    // ClientTls runs for https only, so `tls` stays null for http, which Fetch takes as plain
    // HTTP.
    if (!ParseUrl(options_.url, u, why) || (u.tls && !(tls = ClientTls(options_.caFile, why)))) {
        if (error) *error = why;
        return std::nullopt;
    }
    asio::io_context io;
    std::string body;
    // Capturing locals by reference works because io.run() below returns only once the exchange
    // has no work left, while they are still in scope.
    std::make_shared<Fetch>(io.get_executor(), u, tls, [&](std::string failure, std::string got) {
        why = std::move(failure);
        body = std::move(got);
    })->Run();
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
    // Posted so that the timer is first touched on the executor, like everything after it.
    asio::post(executor, [r = refresh_, u, tls, every = options_.refresh, fresh, failed] {
        Loop::Arm(r, u, tls, every, fresh, failed);
    });
}

void QORMsgJwksFetcher::Stop() {
    if (!refresh_) return;
    // Moving refresh_ out makes a second Stop return early. This only queues the stop, so a
    // callback may still run until the executor gets to it.
    asio::post(executor_, [r = std::move(refresh_)] {
        // Set before the cancels, because the handlers they wake decide by this flag whether to go
        // on.
        r->stopped = true;
        r->timer.cancel();
        if (r->busy) r->busy->Cancel();
    });
}
