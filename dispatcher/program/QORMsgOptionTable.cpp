/*
 * Keeps the program's settings as one static table and turns texts into values through its rows. A
 * row's shownDefault prints a value out of Settings, and its set checks a text and writes it into
 * a Result, or leaves the old value and gives a reason. Number and Text build the plain rows from
 * a pointer to a Settings member; rows with a conversion, a fixed choice or a target outside
 * Settings bring their own lambdas. Each successful set overwrites what an earlier one stored, so
 * the order in which a caller applies its sources decides which one wins.
 */
#include "dispatcher/program/QORMsgOptionTable.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <limits>

#include "dispatcher/store/redis/QORRedisEndpoint.h"

namespace {

using Settings = QORMsgOptionTable::Settings;
using Result = QORMsgOptionTable::Result;
using Option = QORMsgOptionTable::Option;

using Level = QORMsgDispatcherSettings::LogLevel;

// The log-level row uses these names both ways, to show the default and to match the input, so a
// name changed here also changes what is accepted.
const char* LevelName(Level level) {
    switch (level) {
        case Level::Error:
            return "error";
        case Level::Warn:
            return "warn";
        case Level::Info:
            return "info";
        case Level::Debug:
            return "debug";
    }
    // Reached only when level holds none of the four values. With no default label in the switch,
    // a compiler can warn about an enumerator that has no case.
    return "info";
}

// The server asks `verbose` where a line costs something to make.
void SetLevel(Settings& s, Level level) {
    // The two fields must change together: debug makes verbose true, the other levels make it
    // false. Code that assigned logLevel alone would leave verbose at its old value.
    s.logLevel = level;
    s.verbose = level == Level::Debug;
}

// More I/O threads than this buys nothing but memory: the mailboxes stay on one.
constexpr std::uint64_t kMaxThreads = 256;

// Builds the row of an integer setting. T is deduced from the member pointer, so the default max
// is the largest value the member can hold; a max given by hand must fit T as well, or the cast in
// set would cut values off.
template <class T>
Option Number(const char* flag, const char* env, const char* help, T Settings::*member,
              std::uint64_t min, std::uint64_t max = std::numeric_limits<T>::max()) {
    // The row outlives this call, so the lambdas capture the member pointer and the bounds by
    // value. The C strings are kept as bare pointers and must live as long as the table, as
    // literals do.
    return Option{flag,
                  env,
                  "N",
                  help,
                  [member](const Settings& s) { return std::to_string(s.*member); },
                  [member, min, max](Result& r, const std::string& text, std::string& why) {
                      // The number is read at 64 bits and narrowed only after the range check.
                      // With a max of 65535, 70000 is therefore refused; cast first to 16 bits it
                      // would have become 4464 and passed.
                      std::uint64_t v = 0;
                      if (!QORMsgOptionTable::ParseUnsigned(text, min, max, v, why)) return false;
                      r.settings.*member = static_cast<T>(v);
                      return true;
                  }};
}

// Builds the row of a string setting, which is stored as given: emptiness is the only thing
// checked here, not whether a path exists or a URL is well formed. Of the rows built with it, only
// path sets mayBeEmpty, so an empty text can clear the prefix.
Option Text(const char* flag, const char* env, const char* valueName, const char* help,
            std::string Settings::*member, bool mayBeEmpty) {
    return Option{flag,
                  env,
                  valueName,
                  help,
                  [member](const Settings& s) {
                      // Shown in place of an empty string, which would look like a missing value.
                      // It is display text only: set gives the word no special meaning.
                      return (s.*member).empty() ? std::string("(none)") : s.*member;
                  },
                  [member, mayBeEmpty](Result& r, const std::string& text, std::string& why) {
                      // Refused with the old value kept, so an empty text cannot silently clear
                      // what an earlier source has set.
                      if (text.empty() && !mayBeEmpty) {
                          why = "expected a value";
                          return false;
                      }
                      r.settings.*member = text;
                      return true;
                  }};
}

// The listen address as the listener takes it: an IP literal; "localhost"
// is the IPv4 loopback. Other names are refused rather than resolved to
// whichever address comes first.
bool SetListen(Result& r, const std::string& text, std::string& why) {
    // inet_pton takes numeric addresses only, so the name is mapped before it is tried. The match
    // is exact: "LOCALHOST" goes on to the check below and is refused.
    if (text == "localhost") {
        r.settings.listenAddress = "127.0.0.1";
        return true;
    }
    // Sixteen bytes hold an IPv6 address, and an IPv4 one needs four, so one buffer serves both
    // calls. The bytes are not used afterwards; only the return values matter.
    unsigned char address[16];
    if (inet_pton(AF_INET, text.c_str(), address) != 1 &&
        inet_pton(AF_INET6, text.c_str(), address) != 1) {
        why = "expected an IPv4 or IPv6 address (or localhost), got '" + text + "'";
        return false;
    }
    // Stored as written, not in a normal form: "::1" and "0:0:0:0:0:0:0:1" are the same address
    // but stay different texts.
    r.settings.listenAddress = text;
    return true;
}

}  // namespace

// Both bounds are inclusive. `out` is written only on success, so a caller may pass the setting
// itself and still have its old value after a failure.
bool QORMsgOptionTable::ParseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max,
                                      std::uint64_t& out, std::string& why) {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    // For an unsigned type from_chars skips no white space and takes no sign, so " 5", "+5" and
    // "-1" all fail. A number beyond 64 bits sets ec instead of wrapping.
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    // from_chars stops at the first character that is no digit and still reports success, hence
    // the test of ptr: "25s" yields 25 with ptr at the s, and is refused. With bounds 1 and
    // 3600000, "25000" passes while "0" and "3600001" fail.
    if (text.empty() || ec != std::errc() || ptr != end || v < min || v > max) {
        why = "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
              ", got '" + text + "'";
        return false;
    }
    out = v;
    return true;
}

// The table is built on the first call, once even if several threads arrive together, and is not
// changed afterwards, so references and pointers into it stay valid. Flags must be unique, because
// Find stops at the first match.
const std::vector<QORMsgOptionTable::Option>& QORMsgOptionTable::All() {
    static const std::vector<Option> options = {
        Option{"listen", "QOR_DISPATCHER_LISTEN", "ADDR",
               "address to listen on (IPv4 or IPv6 literal, or localhost for 127.0.0.1; 0.0.0.0 "
               "for every interface)",
               [](const Settings& s) { return s.listenAddress; }, SetListen},
        Number("port", "QOR_DISPATCHER_PORT", "TCP port; 0 picks a free one (see the start line)",
               &Settings::port, 0, 65535),
        Option{"port-file", "QOR_DISPATCHER_PORT_FILE", "PATH",
               "write the bound port to PATH once listening",
               [](const Settings&) { return std::string("(none)"); },
               [](Result& r, const std::string& text, std::string& why) {
                   if (text.empty()) {
                       why = "expected a value";
                       return false;
                   }
                   // portFile belongs to Result, not to Settings, so Text cannot build this row
                   // and the check for an empty value is repeated here. For the same reason
                   // shownDefault, which is given only Settings, returns a constant.
                   r.portFile = text;
                   return true;
               }},
        Text("path", "QOR_DISPATCHER_PATH", "P",
             "path prefix of every route (the peers' dispatcher path)", &Settings::pathPrefix,
             true),
        Number("hold-ms", "QOR_DISPATCHER_HOLD_MS",
               "longest a poll waits for a message before an empty answer", &Settings::holdMs, 1,
               3600000),
        Number("linger-ms", "QOR_DISPATCHER_LINGER_MS",
               "a mailbox nobody polls for this long is dropped with its messages",
               &Settings::lingerMs, 1),
        Number("dedup-window-ms", "QOR_DISPATCHER_DEDUP_WINDOW_MS",
               "a send with a QOR-Send-Id is stored once per mailbox within this long (0: off)",
               &Settings::dedupWindowMs, 0),
        Number("max-body-bytes", "QOR_DISPATCHER_MAX_BODY_BYTES",
               "largest request body; larger ones get 413", &Settings::maxBodyBytes, 1,
               std::uint64_t(std::numeric_limits<std::int32_t>::max())),
        Number("mailbox-max-messages", "QOR_DISPATCHER_MAILBOX_MAX_MESSAGES",
               "messages one mailbox holds; a send beyond gets 503", &Settings::mailboxMaxMessages,
               1),
        Number("mailbox-max-bytes", "QOR_DISPATCHER_MAILBOX_MAX_BYTES",
               "bytes one mailbox holds; a send beyond gets 503", &Settings::mailboxMaxBytes, 1),
        Number("max-mailboxes", "QOR_DISPATCHER_MAX_MAILBOXES",
               "mailboxes in all; when full, a new name replaces the least recently polled\n"
               "      empty mailbox without a held poll, or gets 503 if there is none",
               &Settings::maxMailboxes, 1),
        Option{"max-queued-bytes", "QOR_DISPATCHER_MAX_QUEUED_BYTES", "N",
               "bytes queued in all mailboxes together; a send beyond gets 503",
               [](const Settings& s) {
                   // The number is whatever s holds, while the words after it are fixed: they must
                   // be kept in step with the way the default is worked out.
                   return std::to_string(s.maxQueuedBytes) +
                          " (1 GiB, or a quarter of the memory if less)";
               },
               [](Result& r, const std::string& text, std::string& why) {
                   // Parsed straight into the setting, without a local variable or a cast; this
                   // works only while the member is a std::uint64_t, since the reference binds to
                   // no other integer type. The upper bound is the type's own, so a larger number
                   // is caught as an overflow.
                   return ParseUnsigned(text, 1, std::numeric_limits<std::uint64_t>::max(),
                                        r.settings.maxQueuedBytes, why);
               }},
        Number("read-timeout-ms", "QOR_DISPATCHER_READ_TIMEOUT_MS",
               "time to receive a whole request (also the idle time of a kept-alive connection)",
               &Settings::readTimeoutMs, 1),
        Number("write-timeout-ms", "QOR_DISPATCHER_WRITE_TIMEOUT_MS", "time to send a whole answer",
               &Settings::writeTimeoutMs, 1),
        Number("max-connections", "QOR_DISPATCHER_MAX_CONNECTIONS",
               "open connections; at the cap the longest idle one is closed for a newcomer,\n"
               "      or with none idle the newcomer gets 503; lowered, with a warning, to what\n"
               "      the open-file limit leaves",
               &Settings::maxConnections, 1),
        Option{"threads", "QOR_DISPATCHER_THREADS", "N",
               "I/O threads serving the connections (the mailboxes stay on one of them)",
               [](const Settings& s) {
                   // Zero is a request for a count chosen by the machine, not a count, so it is
                   // spelled out. That wording is why this row is not built with Number.
                   return s.threads == 0 ? std::string("0: one per core it may run on")
                                         : std::to_string(s.threads);
               },
               [](Result& r, const std::string& text, std::string& why) {
                   std::uint64_t v = 0;
                   // kMaxThreads fits easily into 32 bits, so the cast below loses nothing: "256"
                   // is stored, "257" is refused.
                   if (!ParseUnsigned(text, 0, kMaxThreads, v, why)) return false;
                   r.settings.threads = static_cast<std::uint32_t>(v);
                   return true;
               }},
        Option{"store", "QOR_DISPATCHER_STORE", "STORE",
               "where the mailboxes live: memory, redis://HOST:PORT[/DB] or "
               "unix:///PATH[?db=DB] (Redis, shared by every dispatcher naming it)",
               [](const Settings& s) { return s.store; },
               [](Result& r, const std::string& text, std::string& why) {
                   // "memory" is no endpoint, so it is tested before Parse is asked. Parse gets
                   // &why because no reason is set here. Its result serves as a check alone: what
                   // is stored is the text.
                   if (text != "memory" && !QORRedisEndpoint::Parse(text, &why)) return false;
                   r.settings.store = text;
                   return true;
               }},
        Text("store-prefix", "QOR_DISPATCHER_STORE_PREFIX", "P",
             "prefix of the Redis keys and channels (dispatchers sharing one set of mailboxes "
             "use the same)",
             &Settings::storePrefix, false),
        Number("store-busy-ms", "QOR_DISPATCHER_STORE_BUSY_MS",
               "with Redis, sends get 503 \"store busy\" while its oldest command out has\n"
               "      waited longer than this (polls go on); 0: never",
               &Settings::storeBusyMs, 0),
        Number("group-backlog-ms", "QOR_DISPATCHER_GROUP_BACKLOG_MS",
               "after a start without known members, keep the group sends of this long for "
               "peers not seen yet (0: none)",
               &Settings::groupBacklogMs, 0),
        Number("group-backlog-max-messages", "QOR_DISPATCHER_GROUP_BACKLOG_MAX_MESSAGES",
               "group sends that backlog keeps at most (its bytes count against\n"
               "      --max-queued-bytes); a group send beyond gets 503",
               &Settings::groupBacklogMaxMessages, 1),
        Text("state-file", "QOR_DISPATCHER_STATE_FILE", "PATH",
             "save the mailboxes here at stop and read them back at start", &Settings::stateFile,
             false),
        Text("tls-cert", "QOR_DISPATCHER_TLS_CERT", "PATH",
             "PEM certificate chain; with --tls-key, serve HTTPS", &Settings::tlsCert, false),
        Text("tls-key", "QOR_DISPATCHER_TLS_KEY", "PATH", "PEM private key", &Settings::tlsKey,
             false),
        Text("tls-client-ca", "QOR_DISPATCHER_TLS_CLIENT_CA", "PATH",
             "verify client certificates with these PEM CAs (a poll of NAME: CN or DNS name NAME)",
             &Settings::tlsClientCa, false),
        Text("auth-key-file", "QOR_DISPATCHER_AUTH_KEY_FILE", "PATH",
             "turn tokens on: their keys, one per line, owner-only file (SIGUSR1 reads it again)",
             &Settings::authKeyFile, false),
        Text("trust-forwarded-client-name", "QOR_DISPATCHER_TRUST_FORWARDED_CLIENT_NAME", "ADDRS",
             "proxies (IP literals, comma-separated) whose QOR-Client-Cert field (URL-escaped "
             "PEM) holds a client certificate they verified",
             &Settings::trustForwardedClientName, false),
        Text("metrics-token-file", "QOR_DISPATCHER_METRICS_TOKEN_FILE", "PATH",
             "GET /metrics then needs this owner-only file's word as a bearer token",
             &Settings::metricsTokenFile, false),
        // JSON Web Tokens and rights to send (docs/dispatcher.md, Authorization).
        Text("auth-jwks", "QOR_DISPATCHER_AUTH_JWKS", "PATH",
             "turn JSON Web Tokens on: the key set (JWKS) that verifies RS256, ES256, EdDSA",
             &Settings::authJwks, false),
        Text("auth-jwks-url", "QOR_DISPATCHER_AUTH_JWKS_URL", "URL",
             "the key set from a provider's jwks_uri (http or https), fetched at the start\n"
             "      and every --auth-jwks-refresh-ms; a failed fetch keeps the last good set",
             &Settings::authJwksUrl, false),
        Number("auth-jwks-refresh-ms", "QOR_DISPATCHER_AUTH_JWKS_REFRESH_MS",
               "how often --auth-jwks-url is fetched again", &Settings::authJwksRefreshMs, 1000),
        Text("auth-jwks-ca-file", "QOR_DISPATCHER_AUTH_JWKS_CA_FILE", "PATH",
             "PEM CAs that verify the https server of --auth-jwks-url (default: the system's)",
             &Settings::authJwksCaFile, false),
        Text("auth-jwt-secret-file", "QOR_DISPATCHER_AUTH_JWT_SECRET_FILE", "PATH",
             "accept HS256 JSON Web Tokens signed with this owner-only file's secret",
             &Settings::authJwtSecretFile, false),
        Text("auth-jwt-name-claim", "QOR_DISPATCHER_AUTH_JWT_NAME_CLAIM", "CLAIM",
             "the claim that holds the peer name", &Settings::authJwtNameClaim, false),
        Text("auth-jwt-issuer", "QOR_DISPATCHER_AUTH_JWT_ISSUER", "ISS",
             "a JSON Web Token's iss must be this", &Settings::authJwtIssuer, false),
        Text("auth-jwt-audience", "QOR_DISPATCHER_AUTH_JWT_AUDIENCE", "AUD",
             "a JSON Web Token's aud must be or hold this", &Settings::authJwtAudience, false),
        Number("auth-jwt-leeway-ms", "QOR_DISPATCHER_AUTH_JWT_LEEWAY_MS",
               "clock difference allowed for exp, nbf and iat", &Settings::authJwtLeewayMs, 0,
               3600000),
        Text("auth-jwt-rights-claim", "QOR_DISPATCHER_AUTH_JWT_RIGHTS_CLAIM", "CLAIM",
             "the claim that holds rights to send, {\"send\": [\"group\", \"bob\", \"ops/*\"]}",
             &Settings::authJwtRightsClaim, false),
        Option{"auth-require-rights", "QOR_DISPATCHER_AUTH_REQUIRE_RIGHTS", nullptr,
               "refuse sends (403) from tokens and certificates that carry no rights",
               [](const Settings& s) { return std::string(s.authRequireRights ? "on" : "off"); },
               [](Result& r, const std::string& text, std::string& why) {
                   // The words are compared exactly, so "Yes" and "TRUE" are refused. An empty
                   // text means off, so a switch given without a value has to arrive here as one
                   // of the words for on.
                   if (text == "1" || text == "true" || text == "on" || text == "yes") {
                       r.settings.authRequireRights = true;
                   } else if (text == "0" || text == "false" || text == "off" || text == "no" ||
                              text.empty()) {
                       // Off is written, not skipped, so that a later source can undo an on from
                       // an earlier one.
                       r.settings.authRequireRights = false;
                   } else {
                       // An unknown word is an error rather than off: a typo such as "ture" would
                       // otherwise leave sends without rights allowed, and nobody would be told.
                       why = "expected yes or no (also 1, true, on or 0, false, off), got '" +
                             text + "'";
                       return false;
                   }
                   return true;
               }},
        Option{"log-format", "QOR_DISPATCHER_LOG_FORMAT", "FORMAT",
               "text, or json for one JSON object per line (time, client, connection, message)",
               [](const Settings& s) { return std::string(s.logJson ? "json" : "text"); },
               [](Result& r, const std::string& text, std::string& why) {
                   // Both names are checked before the assignment below, which on its own would
                   // take "JSON" or a typo for text.
                   if (text != "text" && text != "json") {
                       why = "expected text or json, got '" + text + "'";
                       return false;
                   }
                   r.settings.logJson = text == "json";
                   return true;
               }},
        Option{"log-level", "QOR_DISPATCHER_LOG_LEVEL", "LEVEL",
               "error, warn, info, or debug for every request and each held poll as well",
               [](const Settings& s) { return std::string(LevelName(s.logLevel)); },
               [](Result& r, const std::string& text, std::string& why) {
                   // A new level has to be added to this list as well as to LevelName; left out
                   // here, its name would be refused although it can be shown.
                   for (auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
                       if (text == LevelName(level)) {
                           SetLevel(r.settings, level);
                           return true;
                       }
                   }
                   // The names in this message are written by hand and do not follow the list
                   // above by themselves.
                   why = "expected error, warn, info or debug, got '" + text + "'";
                   return false;
               }},
        Option{"verbose", "QOR_DISPATCHER_VERBOSE", nullptr, "the same as --log-level debug",
               [](const Settings& s) {
                   // Taken from logLevel, so it also shows "on" when debug was chosen through
                   // log-level.
                   return std::string(s.logLevel == Level::Debug ? "on" : "off");
               },
               [](Result& r, const std::string& text, std::string& why) {
                   // This row and log-level write the same field, so the one set last decides:
                   // verbose on after log-level error gives debug, and log-level error after
                   // verbose on gives error.
                   if (text == "1" || text == "true" || text == "on" || text == "yes") {
                       SetLevel(r.settings, Level::Debug);
                   } else if (text == "0" || text == "false" || text == "off" || text == "no" ||
                              text.empty()) {
                       // Off only takes debug back. A level of warn stays warn; setting Info
                       // unconditionally would make such a log louder. From debug it goes to info,
                       // whatever the level was before, since that is not remembered.
                       if (r.settings.logLevel == Level::Debug) SetLevel(r.settings, Level::Info);
                   } else {
                       why = "expected yes or no (also 1, true, on or 0, false, off), got '" +
                             text + "'";
                       return false;
                   }
                   return true;
               }},
    };
    return options;
}

// The match is exact and case-sensitive: "hold-ms" is found, "--hold-ms" and "HOLD-MS" are not, so
// callers strip the dashes first. The result points into All's table and must not be deleted.
const QORMsgOptionTable::Option* QORMsgOptionTable::Find(const std::string& name) {
    for (const Option& o : All()) {
        // name is a std::string, so this compares characters; between two const char* it would
        // compare addresses.
        if (name == o.flag) return &o;
    }
    return nullptr;
}
