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
// Delivery: every answer's message carries its id (QOR-Message-Id), and a
// message leaves its mailbox only when acknowledged: by a later poll whose
// QOR-Ack covers its id, on any connection, or, for pollers that send no
// QOR-Ack, by the next request on the connection that carried its answer.
// Until then it stays at the head and is answered again: at least once, in
// order per mailbox. A held poll replaced by a newer one for its name gets
// 409. A dispatcher that starts without members keeps its first linger
// window's group sends for names polling for the first time.
//
// The pieces: server/ (listener, sessions, routes, TLS), store/ (the
// mailboxes behind the store's role interfaces, and the state file), program/ (the
// qor-msgdispatcher command line).
//
// Threading: Start starts Settings::threads I/O threads (one per core by
// default), each running an I/O context of its own; the connections are
// spread over them in turn. The mailbox store is reached through
// QORMsgStrandStore however many there are (one caller at a time, answers
// posted back to the caller's thread), so the mailbox rules hold as with one. Start, Stop, ReloadAuth,
// Port and Snapshot may be called from any one controlling thread; none of them from a log sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "dispatcher/common/QORMsgDispatcherSettings.h"
#include "dispatcher/common/QORMsgMetrics.h"

class QORMsgDispatcher {
  public:
    using Settings = QORMsgDispatcherSettings;
    using Metrics = QORMsgMetrics;

    explicit QORMsgDispatcher(Settings settings);
    // Stops the dispatcher if it runs.
    ~QORMsgDispatcher();

    // Start binds, listens, reads the state file (if set) and starts the I/O
    // thread. Returns false with a reason in *error when it cannot (port in
    // use, bad address, TLS files unreadable, malformed state file). Call it
    // once.
    bool Start(std::string* error = nullptr);

    // ReloadAuth reads the key file and the metrics token file again and
    // puts them in force for every request from now on (for key rotation,
    // without dropping connections). When a file is refused, the keys in
    // force stay and *error says why. Call it while running, from the
    // controlling thread.
    bool ReloadAuth(std::string* error = nullptr);

    // Port returns the bound port (the ephemeral one when Settings::port was
    // 0); 0 before Start.
    std::uint16_t Port() const;

    // Stop stops accepting, answers every held poll with an empty body,
    // closes the connections, joins the I/O threads and writes the state file
    // (if set). Returns within about a second. Returns false with a reason
    // when the state file could not be written. Safe to call more than once
    // and without Start.
    bool Stop(std::string* error = nullptr);

    // IoThreadsAlive answers whether every I/O thread has turned its loop
    // within `within` (each beats every half second): the service
    // watchdog's proof of life. False before Start and once stopping. Any
    // thread.
    bool IoThreadsAlive(std::chrono::milliseconds within) const;

    // Snapshot returns the current metrics. Safe while running and after Stop.
    Metrics Snapshot() const;

    // Log writes `line` to the dispatcher's log, stamped and formatted as
    // its own lines are (Settings::logJson, logSink). For the program
    // around it; any thread.
    void Log(const std::string& line) const;
    // Log at `level`, written only when Settings::logLevel lets it through.
    void Log(Settings::LogLevel level, const std::string& line) const;

    QORMsgDispatcher(const QORMsgDispatcher&) = delete;
    QORMsgDispatcher& operator=(const QORMsgDispatcher&) = delete;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
