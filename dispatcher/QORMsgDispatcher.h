// QORMsgDispatcher.h - the message-dispatcher server, embeddable.
//
// The peers of the HTTP transport meet only here. Each peer has a mailbox
// named after it; a peer polls its mailbox and other peers post into it,
// one by one or to every member of the group at once. Bodies are raw bytes,
// passed on untouched.
//
// Routes, under a path prefix P (Settings::pathPrefix, may be empty):
//   POST P/msgdispatcher              probe: 200, empty body
//   POST P/msgdispatcher/NAME         poll NAME's mailbox: 200 with the oldest
//                                     message, or held until one comes or the
//                                     hold ends (then 200, empty body)
//   POST P/msgreceiver/group          the body goes to every member's mailbox
//   POST P/msgreceiver/peer/NAME      the body goes to NAME's mailbox
//   GET  /healthz, GET /metrics       "ok"; Prometheus text
// NAME is percent-decoded. Errors are answered with a short text body.
//
// Delivery: a message leaves its mailbox only when acknowledged, that is
// when the next request arrives on the connection that carried its answer.
// If that connection closes first, the message stays at the head and is
// delivered again: at least once, in order per mailbox.
//
// Threading: one I/O thread, started by Start, runs every connection and
// owns every mailbox. Start, Stop, Port and Snapshot may be called from any
// one controlling thread; none of them may be called from a log sink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

class QORMsgDispatcher {
  public:
    // Every limit the dispatcher applies. The defaults are those of the
    // qor-msgdispatcher program (docs/dispatcher.md).
    struct Settings {
        std::string listenAddress = "127.0.0.1";  // IPv4 or IPv6 literal
        std::uint16_t port = 8080;                // 0: an ephemeral port, see Port()
        std::string pathPrefix;                   // P; leading/trailing '/' do not matter

        std::uint32_t holdMs = 25000;    // longest a poll waits for a message
        std::uint32_t lingerMs = 60000;  // a mailbox nobody polls this long is dropped

        std::uint64_t maxBodyBytes = 16ull << 20;      // larger request bodies: 413
        std::uint64_t mailboxMaxMessages = 10000;      // a fuller mailbox: 503
        std::uint64_t mailboxMaxBytes = 256ull << 20;  // idem, in bytes
        std::uint64_t maxMailboxes = 10000;            // a new name beyond this: 503
        std::uint32_t readTimeoutMs = 10000;           // to receive one whole request
        std::uint32_t writeTimeoutMs = 10000;          // to send one whole answer
        std::uint32_t maxConnections = 1024;           // beyond: 503 and close

        std::string stateFile;  // mailboxes saved here at Stop, read back at Start
        std::string tlsCert;    // PEM certificate chain; with tlsKey, serves HTTPS
        std::string tlsKey;     // PEM private key

        bool verbose = false;  // one log line per request

        // Receives every log line (without its end of line). Null: standard
        // error. Called on the I/O thread and on the thread calling Start/Stop.
        std::function<void(const std::string&)> logSink;
    };

    // A consistent picture of the dispatcher's state and counters.
    struct Metrics {
        std::uint64_t mailboxes = 0;       // mailboxes that exist
        std::uint64_t members = 0;         // of them, those that polled (group members)
        std::uint64_t queuedMessages = 0;  // messages waiting in all mailboxes
        std::uint64_t queuedBytes = 0;     // their bytes
        std::uint64_t heldPolls = 0;       // polls waiting for a message now
        std::uint64_t connections = 0;     // open connections

        std::uint64_t messagesQueued = 0;       // put into a mailbox (once per mailbox)
        std::uint64_t messagesDelivered = 0;    // acknowledged and removed
        std::uint64_t messagesRedelivered = 0;  // answered again after a lost answer
        std::uint64_t messagesRejected = 0;     // sends refused (too large, mailbox full ...)
        std::uint64_t messagesDropped = 0;      // thrown away with an expired mailbox
        std::uint64_t mailboxesDropped = 0;     // mailboxes expired after the linger time
        std::uint64_t pollsReplaced = 0;        // held polls ended by a newer poll

        // Requests answered, by route ("probe", "poll", "group", "peer",
        // "healthz", "metrics", "other") and HTTP status.
        std::map<std::pair<std::string, int>, std::uint64_t> requests;

        std::uint64_t Requests(const std::string& route, int status) const;
    };

    explicit QORMsgDispatcher(Settings settings);
    // Stops the dispatcher if it runs.
    ~QORMsgDispatcher();

    // Start binds, listens, reads the state file (if set) and starts the I/O
    // thread. Returns false with a reason in *error when it cannot (port in
    // use, bad address, TLS files unreadable, malformed state file). Call it
    // once.
    bool Start(std::string* error = nullptr);

    // Port returns the bound port (the ephemeral one when Settings::port was
    // 0); 0 before Start.
    std::uint16_t Port() const;

    // Stop stops accepting, answers every held poll with an empty body,
    // closes the connections, joins the I/O thread and writes the state file
    // (if set). Returns within about a second. Returns false with a reason
    // when the state file could not be written. Safe to call more than once
    // and without Start.
    bool Stop(std::string* error = nullptr);

    // Snapshot returns the current metrics. Safe while running and after Stop.
    Metrics Snapshot() const;

    // MetricsText renders metrics in the Prometheus text format, as served
    // on GET /metrics.
    static std::string MetricsText(const Metrics& metrics);

    QORMsgDispatcher(const QORMsgDispatcher&) = delete;
    QORMsgDispatcher& operator=(const QORMsgDispatcher&) = delete;

    // Defined in the source only; named here so that the connection
    // classes there can reach it.
    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};
