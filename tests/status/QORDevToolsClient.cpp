/*
 * Launches a browser process, finds the WebSocket of its blank page and exchanges JSON commands
 * with it. The path to a connection runs from the port file in the profile, through the HTTP
 * target list, to the socket held in ws_. Call writes synchronously but takes each reply through
 * Read, which drives an asynchronous read on io_ so that a time limit can end it. Evaluate is a
 * thin layer over Call. Start has to succeed before either is useful, since a null ws_ makes Call
 * fail at once.
 */
#include "tests/status/QORDevToolsClient.h"

#include <curl/curl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// One budget for both waits in Start: if the port takes 15 seconds to appear, about 5 remain for
// finding the page.
constexpr auto kBrowserStart = std::chrono::seconds(20);

// libcurl treats a return value other than the size it offered as a write error and aborts the
// transfer, so the full size is returned.
std::size_t Append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// GET on loopback, bounded; "" when it fails.
std::string Fetch(const std::string& url) {
    std::string body;
    CURL* h = curl_easy_init();
    if (!h) return body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps a proxy set in the environment from being used for the loopback request.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // A transfer that broke off may have left half a body; clearing it makes failure look the same
    // as no answer. An HTTP error status is not a failure here, and its body is returned.
    if (curl_easy_perform(h) != CURLE_OK) body.clear();
    curl_easy_cleanup(h);
    return body;
}

}  // namespace

std::string QORDevToolsClient::FindBrowser() {
    // A non-empty override is returned unchecked, so a bad path shows up only when Start runs it;
    // a variable set to nothing counts as unset.
    if (const char* given = std::getenv("QOR_CHROMIUM"); given && *given) return given;
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

QORDevToolsClient::~QORDevToolsClient() { Stop(); }

bool QORDevToolsClient::Start(const std::string& browser, const std::string& folder,
                              std::string* error) {
    const std::string profile = folder + "/profile";
    // Debugging port 0 lets the browser choose a free port, which is why the number has to be read
    // back from the profile folder below.
    std::vector<std::string> argv{
        browser,
        "--headless=new",
        "--remote-debugging-port=0",
        "--user-data-dir=" + profile,
        // Loopback only: no name resolves but 127.0.0.1, and none of the
        // browser's own services (updates, sync, safe browsing) runs.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--disable-default-apps",
        "--disable-extensions",
        "--no-pings",
        "--no-first-run",
        "--no-default-browser-check",
        "--metrics-recording-only",
        "--mute-audio",
        "--disable-gpu",
        "--hide-scrollbars",
        "--window-size=1280,1000",
    };
    // The sandbox needs user namespaces a root process in a container may
    // not have.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.push_back("about:blank");
    QORChildProcess::Options options;
    options.pipeStdin = false;
    options.pipeStdout = false;
    options.quietStderr = true;
    if (!browser_.Start(argv, options, error)) return false;
    // Set as soon as the process runs, so that after a later failure in Start, Stop or the
    // destructor still ends the browser.
    started_ = true;

    // The browser writes its port and path there once it listens.
    int port = 0;
    const auto until = Clock::now() + kBrowserStart;
    while (Clock::now() < until && port == 0) {
        std::ifstream in(profile + "/DevToolsActivePort");
        // A file that is missing or still empty fails the extraction and leaves 0, which means
        // "try again".
        if (!(in >> port)) port = 0;
        if (port == 0) {
            // A browser that has already exited will not write the file, so the wait ends early.
            if (browser_.Wait(std::chrono::milliseconds(0))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (port == 0) {
        *error = "the browser did not open its DevTools port";
        return false;
    }
    // The blank page's own socket.
    std::string pageUrl;
    while (Clock::now() < until && pageUrl.empty()) {
        boost::system::error_code ec;
        // An empty body from a failed Fetch is not valid JSON, so it sets ec and leads to another
        // try rather than an exception.
        const json::value list =
            json::parse(Fetch("http://127.0.0.1:" + std::to_string(port) + "/json/list"), ec);
        if (!ec && list.is_array()) {
            for (const auto& t : list.as_array()) {
                if (t.is_object() && t.as_object().contains("type") && t.at("type") == "page")
                    pageUrl = std::string(t.at("webSocketDebuggerUrl").as_string());
            }
        }
        if (pageUrl.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string prefix = "ws://127.0.0.1:" + std::to_string(port);
    if (pageUrl.rfind(prefix, 0) != 0) {
        *error = "the browser lists no page to drive";
        return false;
    }
    try {
        ws_ = std::make_unique<beast::websocket::stream<asio::ip::tcp::socket>>(io_);
        asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port));
        ws_->next_layer().connect(endpoint);
        // The limit is 64 MiB; a larger message makes the read fail.
        ws_->read_message_max(64 << 20);  // a screenshot is one message
        ws_->handshake("127.0.0.1:" + std::to_string(port), pageUrl.substr(prefix.size()));
    } catch (const std::exception& e) {
        *error = std::string("cannot reach the page's DevTools socket: ") + e.what();
        return false;
    }
    return true;
}

// May be called repeatedly, and after a Start that failed halfway: each half checks its own state
// and resets it. The socket is dropped without a WebSocket closing handshake. Events already
// collected stay readable.
void QORDevToolsClient::Stop() {
    if (ws_) {
        boost::system::error_code ignored;
        ws_->next_layer().close(ignored);
        ws_.reset();
    }
    if (started_) {
        browser_.Signal(SIGTERM);
        // A browser that ignores SIGTERM for 5 seconds is killed; the second wait then gives it up
        // to 5 more to be gone.
        if (!browser_.Wait(std::chrono::seconds(5))) browser_.Signal(SIGKILL);
        browser_.Wait(std::chrono::seconds(5));
        started_ = false;
    }
}

bool QORDevToolsClient::Read(std::string& text, std::chrono::milliseconds timeout,
                             std::string* error) {
    beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code result;
    // The handler writes to locals of this function by reference, so Read must not return while
    // the operation is pending.
    ws_->async_read(buffer, [&](const boost::system::error_code& ec, std::size_t) {
        done = true;
        result = ec;
    });
    // An io_context that has run out of work stays stopped; without the restart, the next run_for
    // would return at once and every later read would look like a time-out.
    io_.restart();
    io_.run_for(timeout);
    if (!done) {
        // The read is given up: the socket is closed and the pending
        // operation ends, so that nothing refers to `buffer` any more.
        boost::system::error_code ignored;
        ws_->next_layer().close(ignored);
        io_.restart();
        // Runs the aborted read's handler while buffer, done and result still exist.
        io_.run_for(std::chrono::seconds(1));
        *error = "the browser did not answer in time";
        // The connection cannot be reused after this; later calls report that there is none.
        ws_.reset();
        return false;
    }
    if (result) {
        *error = "the browser's socket failed: " + result.message();
        return false;
    }
    text = beast::buffers_to_string(buffer.data());
    return true;
}

std::optional<json::value> QORDevToolsClient::Call(const std::string& method, json::object params,
                                                   std::string* error,
                                                   std::chrono::milliseconds timeout) {
    if (!ws_) {
        *error = "not connected to the browser";
        return std::nullopt;
    }
    // Ids are never reused within one client, so an answer can be matched to its command.
    const std::int64_t id = nextId_++;
    const std::string request = json::serialize(
        json::object{{"id", id}, {"method", method}, {"params", std::move(params)}});
    boost::system::error_code ec;
    ws_->text(true);
    ws_->write(asio::buffer(request), ec);
    if (ec) {
        *error = "cannot write to the browser: " + ec.message();
        return std::nullopt;
    }
    const auto until = Clock::now() + timeout;
    for (;;) {
        // Each message read uses up part of the one limit: with 10 seconds allowed and an event
        // after 3, the next read gets about 7. A remainder under a millisecond rounds to 0 and
        // counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        std::string text;
        if (left.count() <= 0 || !Read(text, left, error)) {
            // Read was not called in this case, so the error is set here; otherwise Read's own
            // text is kept.
            if (left.count() <= 0) *error = method + ": no answer in time";
            return std::nullopt;
        }
        json::value message = json::parse(text, ec);
        if (ec || !message.is_object()) continue;
        const json::object& m = message.as_object();
        if (!m.contains("id")) {
            // Events are gathered only while some Call is reading, and the list is never trimmed.
            // The reference m must not be used after this move.
            events_.push_back(std::move(message));
            continue;
        }
        // An answer to an earlier call that expired amid a stream of events can still arrive; it
        // is dropped here.
        if (m.at("id") != id) continue;
        if (m.contains("error")) {
            *error = method + ": " + json::serialize(m.at("error"));
            return std::nullopt;
        }
        // A reply without a result still counts as success and gives an empty object; nullopt is
        // kept for failures.
        return m.contains("result") ? m.at("result") : json::value(json::object{});
    }
}

std::optional<json::value> QORDevToolsClient::Evaluate(const std::string& expression,
                                                       std::string* error) {
    auto r =
        Call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, error);
    if (!r) return std::nullopt;
    const json::object& o = r->as_object();
    // A script that throws is still a successful protocol reply, so it has to be told apart here
    // rather than in Call.
    if (o.contains("exceptionDetails")) {
        *error = "the page threw: " + json::serialize(o.at("exceptionDetails"));
        return std::nullopt;
    }
    const json::object& value = o.at("result").as_object();
    // An undefined result carries no value and comes back as null, just like a real null. A reply
    // of {"result": {"type": "number", "value": 3}} gives 3.
    return value.contains("value") ? value.at("value") : json::value(nullptr);
}
