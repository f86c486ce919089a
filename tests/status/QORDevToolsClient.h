// QORDevToolsClient.h - a headless Chromium driven through its DevTools
// protocol, for the tests that look at a page as a person would.
//
// Start launches the browser on a blank page with a private profile, with
// every name but 127.0.0.1 made unresolvable and its background services
// off, so that it talks to loopback only; Stop ends it. Call sends one
// command to the page and waits, boundedly, for its answer; the events
// that arrive meanwhile are kept (Events).
//
// One thread; every wait is bounded.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/QORChildProcess.h"

class QORDevToolsClient {
  public:
    // FindBrowser gives the path of Chromium: $QOR_CHROMIUM, or Debian's
    // /usr/bin/chromium; "" when there is none.
    static std::string FindBrowser();

    ~QORDevToolsClient();

    // Start runs `browser` with its profile in `folder` (made if missing).
    bool Start(const std::string& browser, const std::string& folder, std::string* error);
    void Stop();

    // Call sends `method` with `params` and answers its result, or nullopt
    // with *error (a protocol error, the time-out, the browser gone).
    std::optional<boost::json::value> Call(
        const std::string& method, boost::json::object params, std::string* error,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Evaluate runs `expression` in the page (awaiting a promise) and
    // answers its value, which must be JSON-serialisable.
    std::optional<boost::json::value> Evaluate(const std::string& expression, std::string* error);

    // Events received so far: {"method": ..., "params": ...}.
    const std::vector<boost::json::value>& Events() const { return events_; }

  private:
    bool Read(std::string& text, std::chrono::milliseconds timeout, std::string* error);

    QORChildProcess browser_;
    bool started_ = false;
    boost::asio::io_context io_;
    std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
    std::int64_t nextId_ = 1;
    std::vector<boost::json::value> events_;
};
