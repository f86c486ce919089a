// QORMsgDispatcherSettings.h - every limit and switch of the dispatcher.
//
// The defaults are those of the qor-msgdispatcher program
// (docs/dispatcher.md), where each is also a flag and an environment
// variable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dispatcher/common/QORMsgGuessLimits.h"

struct QORMsgDispatcherSettings {
    // DefaultMaxQueuedBytes is 1 GiB, or a quarter of the machine's memory
    // when that is less.
    static std::uint64_t DefaultMaxQueuedBytes();

    std::string listenAddress = "127.0.0.1";  // IPv4 or IPv6 literal
    std::uint16_t port = 8080;                // 0: an ephemeral port, see QORMsgDispatcher::Port
    std::string pathPrefix;                   // P; leading/trailing '/' do not matter

    std::uint32_t holdMs = 25000;    // longest a poll waits for a message
    std::uint32_t lingerMs = 60000;  // a mailbox nobody polls this long is dropped
    // A send with a QOR-Send-Id is stored once per mailbox within this long
    // (a repeat is answered 200 and stored nothing); 0: ids are ignored.
    std::uint32_t dedupWindowMs = 120000;

    std::uint64_t maxBodyBytes = 16ull << 20;                // larger request bodies: 413
    std::uint64_t mailboxMaxMessages = 10000;                // a fuller mailbox: 503
    std::uint64_t mailboxMaxBytes = 256ull << 20;            // idem, in bytes
    std::uint64_t maxMailboxes = 10000;                      // a new name beyond this: 503 (when
                                                             // no empty mailbox can give way)
    std::uint64_t maxQueuedBytes = DefaultMaxQueuedBytes();  // in all mailboxes; beyond: 503
    std::uint32_t readTimeoutMs = 10000;                     // to receive one whole request
    std::uint32_t writeTimeoutMs = 10000;                    // to send one whole answer
    std::uint32_t maxConnections = 1024;                     // beyond: 503 and close (when no idle
                                                             // one can give way); lowered to fit
                                                             // the open-file limit
    // I/O threads serving the connections; 0: one per core the process
    // may run on (its CPU affinity).
    std::uint32_t threads = 0;
    // After a start that knew no members, the group sends of this long are
    // kept, each this long, for names that poll for the first time; 0: none.
    std::uint32_t groupBacklogMs = 60000;
    // The most group sends that backlog keeps; beyond, a group send gets
    // 503. Its bytes count against maxQueuedBytes with the mailboxes'.
    std::uint64_t groupBacklogMaxMessages = 100000;

    // Where the mailboxes live: "memory" (this process), or Redis at
    // "redis://HOST:PORT[/DB]" or "unix:///PATH[?db=DB]", shared by every
    // dispatcher naming the same Redis and prefix.
    std::string store = "memory";
    std::string storePrefix = "qor:";  // of every Redis key and channel
    // A store in another process (Redis) that is behind: while its oldest
    // command out has waited longer than this, sends get 503 "store busy"
    // with Retry-After (polls and acknowledgements go on); 0: never. The
    // memory store has nothing out, so the bound never acts there.
    std::uint32_t storeBusyMs = 200;

    std::string stateFile;  // mailboxes saved here at Stop, read back at Start (memory store)
    std::string tlsCert;    // PEM certificate chain; with tlsKey, serves HTTPS
    std::string tlsKey;     // PEM private key

    // Authorization (docs/dispatcher.md): off unless one of these is set.
    std::string tlsClientCa;       // PEM CA(s): ask for client certificates and verify them
    std::string authKeyFile;       // keys that sign and verify tokens
    std::string metricsTokenFile;  // GET /metrics then needs this bearer token
    // JSON Web Tokens (dispatcher/auth/QORMsgJwt.h): on with a key set (a
    // file, or a URL fetched at the start and every jwksRefreshMs) or an
    // HS256 secret file.
    std::string authJwks;     // a JWKS file
    std::string authJwksUrl;  // http(s) URL of a JWKS (a provider's jwks_uri)
    std::uint32_t authJwksRefreshMs = 300000;
    std::string authJwksCaFile;     // PEM CAs for an https URL; empty: the system's
    std::string authJwtSecretFile;  // owner-only file: the HS256 secret
    std::string authJwtNameClaim = "sub";
    std::string authJwtIssuer;              // empty: not checked
    std::string authJwtAudience;            // empty: not checked
    std::uint32_t authJwtLeewayMs = 30000;  // for exp, nbf and iat
    std::string authJwtRightsClaim;         // empty: JSON Web Tokens carry no rights
    bool authRequireRights = false;         // a send needs a token whose rights cover it
    // Addresses (IP literals, comma-separated) of proxies that verify client
    // certificates and forward the verified certificate in QOR-Client-Cert
    // (URL-escaped PEM); the field is ignored from every other address. The
    // name is that of the flag, from when a name was forwarded instead.
    std::string trustForwardedClientName;
    // How many 401/403 answers one address gets, and how fast they grow
    // back; beyond them its refusals are answered 429 at once.
    QORMsgGuessLimits guessLimits;

    // Which log lines are written: errors only, warnings too, the events
    // (starts, stops, refusals, drops), or with Debug every request as well.
    enum class LogLevel { Error, Warn, Info, Debug };
    LogLevel logLevel = LogLevel::Info;
    bool verbose = false;  // one log line per request, and per held poll (set with Debug)
    bool logJson = false;  // each log line one JSON object (for log collectors), else text

    // Receives every log line (without its end of line). Null: standard
    // error. Called on the I/O threads and on the thread calling Start/Stop,
    // one line at a time.
    std::function<void(const std::string&)> logSink;
};
