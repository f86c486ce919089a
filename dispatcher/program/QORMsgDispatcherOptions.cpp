#include "dispatcher/program/QORMsgDispatcherOptions.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "dispatcher/store/redis/QORRedisEndpoint.h"

namespace {

using Settings = QORMsgDispatcher::Settings;
using Result = QORMsgDispatcherOptions::Result;

using Level = QORMsgDispatcherSettings::LogLevel;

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
    return "info";
}

// The server asks `verbose` where a line costs something to make.
void SetLevel(Settings& s, Level level) {
    s.logLevel = level;
    s.verbose = level == Level::Debug;
}

// More I/O threads than this buys nothing but memory: the mailboxes stay on one.
constexpr std::uint64_t kMaxThreads = 256;

// One setting: its flag, its variable, what --help says, and how a text
// becomes its value (false with a reason when it cannot).
struct Option {
    const char* flag;  // without the leading "--"
    const char* env;
    const char* valueName;  // null: a switch without value
    const char* help;
    std::function<std::string(const Settings&)> shownDefault;
    std::function<bool(Result&, const std::string&, std::string&)> set;
};

bool ParseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max,
                   std::uint64_t& out, std::string& why) {
    std::uint64_t v = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (text.empty() || ec != std::errc() || ptr != end || v < min || v > max) {
        why = "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
              ", got '" + text + "'";
        return false;
    }
    out = v;
    return true;
}

template <class T>
Option Number(const char* flag, const char* env, const char* help, T Settings::*member,
              std::uint64_t min, std::uint64_t max = std::numeric_limits<T>::max()) {
    return Option{flag,
                  env,
                  "N",
                  help,
                  [member](const Settings& s) { return std::to_string(s.*member); },
                  [member, min, max](Result& r, const std::string& text, std::string& why) {
                      std::uint64_t v = 0;
                      if (!ParseUnsigned(text, min, max, v, why)) return false;
                      r.settings.*member = static_cast<T>(v);
                      return true;
                  }};
}

Option Text(const char* flag, const char* env, const char* valueName, const char* help,
            std::string Settings::*member, bool mayBeEmpty) {
    return Option{flag,
                  env,
                  valueName,
                  help,
                  [member](const Settings& s) {
                      return (s.*member).empty() ? std::string("(none)") : s.*member;
                  },
                  [member, mayBeEmpty](Result& r, const std::string& text, std::string& why) {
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
    if (text == "localhost") {
        r.settings.listenAddress = "127.0.0.1";
        return true;
    }
    unsigned char address[16];
    if (inet_pton(AF_INET, text.c_str(), address) != 1 &&
        inet_pton(AF_INET6, text.c_str(), address) != 1) {
        why = "expected an IPv4 or IPv6 address (or localhost), got '" + text + "'";
        return false;
    }
    r.settings.listenAddress = text;
    return true;
}

const std::vector<Option>& Options() {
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
                   return std::to_string(s.maxQueuedBytes) +
                          " (1 GiB, or a quarter of the memory if less)";
               },
               [](Result& r, const std::string& text, std::string& why) {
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
                   return s.threads == 0 ? std::string("0: one per core it may run on")
                                         : std::to_string(s.threads);
               },
               [](Result& r, const std::string& text, std::string& why) {
                   std::uint64_t v = 0;
                   if (!ParseUnsigned(text, 0, kMaxThreads, v, why)) return false;
                   r.settings.threads = static_cast<std::uint32_t>(v);
                   return true;
               }},
        Option{"store", "QOR_DISPATCHER_STORE", "STORE",
               "where the mailboxes live: memory, redis://HOST:PORT[/DB] or "
               "unix:///PATH[?db=DB] (Redis, shared by every dispatcher naming it)",
               [](const Settings& s) { return s.store; },
               [](Result& r, const std::string& text, std::string& why) {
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
                   if (text == "1" || text == "true" || text == "on" || text == "yes") {
                       r.settings.authRequireRights = true;
                   } else if (text == "0" || text == "false" || text == "off" || text == "no" ||
                              text.empty()) {
                       r.settings.authRequireRights = false;
                   } else {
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
                   for (auto level : {Level::Error, Level::Warn, Level::Info, Level::Debug}) {
                       if (text == LevelName(level)) {
                           SetLevel(r.settings, level);
                           return true;
                       }
                   }
                   why = "expected error, warn, info or debug, got '" + text + "'";
                   return false;
               }},
        Option{"verbose", "QOR_DISPATCHER_VERBOSE", nullptr, "the same as --log-level debug",
               [](const Settings& s) {
                   return std::string(s.logLevel == Level::Debug ? "on" : "off");
               },
               [](Result& r, const std::string& text, std::string& why) {
                   if (text == "1" || text == "true" || text == "on" || text == "yes") {
                       SetLevel(r.settings, Level::Debug);
                   } else if (text == "0" || text == "false" || text == "off" || text == "no" ||
                              text.empty()) {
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

// Reads "90s", "15m", "12h" or "30d".
bool ParseDuration(const std::string& text, std::int64_t& seconds, std::string& why) {
    why = "expected a duration such as 90s, 15m, 12h or 30d (at most 3650d), got '" + text + "'";
    if (text.size() < 2) return false;
    std::int64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 24 * 3600;
            break;
        default:
            return false;
    }
    std::uint64_t count = 0;
    std::string ignored;
    if (!ParseUnsigned(text.substr(0, text.size() - 1), 1,
                       QORMsgDispatcherOptions::kMostTokenSeconds, count, ignored))
        return false;
    if (static_cast<std::int64_t>(count) > QORMsgDispatcherOptions::kMostTokenSeconds / unit)
        return false;
    seconds = static_cast<std::int64_t>(count) * unit;
    return true;
}

// The "token" and "new-key" commands.
Result ParseCommand(int argc, const char* const* argv,
                    const QORMsgDispatcherOptions::GetEnv& getEnv) {
    Result r;
    auto error = [&](const std::string& why) {
        r.action = QORMsgDispatcherOptions::Action::Error;
        r.error = why;
        return r;
    };
    const std::string command = argv[1];
    if (command == "new-key") {
        r.action = QORMsgDispatcherOptions::Action::NewKey;
        for (int i = 2; i < argc; ++i) {
            std::string arg = argv[i];
            std::string value;
            bool hasValue = false;
            if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                hasValue = true;
            }
            if (arg != "--out")
                return error("new-key: unknown argument '" + arg + "' (see --help)");
            if (!hasValue) {
                if (i + 1 >= argc) return error("new-key: --out needs a file");
                value = argv[++i];
            }
            if (value.empty()) return error("new-key --out: expected a file");
            if (!r.newKeyFile.empty()) return error("new-key: --out given twice");
            r.newKeyFile = value;
        }
        return r;
    }
    r.action = QORMsgDispatcherOptions::Action::Token;
    if (const char* file = getEnv ? getEnv("QOR_DISPATCHER_AUTH_KEY_FILE") : nullptr)
        r.settings.authKeyFile = file;
    bool named = false;
    bool expiresGiven = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                hasValue = true;
            }
            if (arg == "--admin" && !hasValue) {
                r.tokenAdmin = true;
                continue;
            }
            if (arg == "--admin") return error("token --admin takes no value");
            if (arg != "--expires" && arg != "--auth-key-file" && arg != "--may-send")
                return error("token: unknown flag '" + arg + "' (see --help)");
            if (!hasValue) {
                if (i + 1 >= argc) return error("token: " + arg + " needs a value");
                value = argv[++i];
            }
            std::string why;
            if (arg == "--may-send") {
                r.tokenRights = QORMsgRights::Parse(value, &why);
                if (!r.tokenRights) return error("token --may-send: " + why);
            } else if (arg == "--expires") {
                expiresGiven = true;
                if (!ParseDuration(value, r.tokenSeconds, why))
                    return error("token --expires: " + why);
            } else if (value.empty()) {
                return error("token --auth-key-file: expected a value");
            } else {
                r.settings.authKeyFile = value;
            }
            continue;
        }
        if (named) return error("token: more than one name ('" + arg + "')");
        if (arg.empty()) return error("token: the name is empty");
        r.tokenName = arg;
        named = true;
    }
    if (r.tokenAdmin && r.tokenRights)
        return error("token --admin takes no --may-send: an admin token sends nothing");
    if (r.tokenAdmin) {
        // An operator's token sees every mailbox: it lasts a day unless
        // asked otherwise, and names the operator only for the log.
        if (!expiresGiven) r.tokenSeconds = QORMsgDispatcherOptions::kDefaultAdminTokenSeconds;
        if (!named) r.tokenName = "admin";
        named = true;
    }
    if (!named)
        return error(
            "token: which peer name? usage: token NAME [--expires DURATION], or token --admin "
            "[NAME]");
    if (r.settings.authKeyFile.empty())
        return error(
            "token: no key file: give --auth-key-file or set QOR_DISPATCHER_AUTH_KEY_FILE");
    return r;
}

const Option* FindOption(const std::string& name) {
    for (const Option& o : Options()) {
        if (name == o.flag) return &o;
    }
    return nullptr;
}

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") + 1 - begin);
}

// Reads one configuration file into `r`; false with a reason naming the
// file and the line. `*missing` when an optional file is not there.
bool ReadConfigFile(const std::string& path, bool optional, Result& r, bool* missing,
                    std::string& why) {
    *missing = false;
    std::ifstream in(path);
    if (!in) {
        if (optional && errno == ENOENT) {
            *missing = true;
            return true;
        }
        why = "--config: cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::map<std::string, unsigned> seen;  // name -> the line that set it
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::string text = Trim(line);
        if (text.empty() || text[0] == '#') continue;
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            why = where + "expected name = value, got '" + text + "'";
            return false;
        }
        const std::string name = Trim(text.substr(0, eq));
        const Option* option = FindOption(name);
        if (!option) {
            why = where + "unknown setting '" + name + "' (the names are the flags of --help)";
            return false;
        }
        if (auto [it, fresh] = seen.emplace(name, number); !fresh) {
            why = where + name + " is set again (line " + std::to_string(it->second) + ")";
            return false;
        }
        std::string reason;
        if (!option->set(r, Trim(text.substr(eq + 1)), reason)) {
            why = where + name + ": " + reason;
            return false;
        }
    }
    if (in.bad()) {
        why = "--config: cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The settings' file a credential stands for.
std::string Settings::*CredentialMember(const std::string& name) {
    if (name == "auth-key-file") return &Settings::authKeyFile;
    if (name == "tls-cert") return &Settings::tlsCert;
    if (name == "tls-key") return &Settings::tlsKey;
    if (name == "tls-client-ca") return &Settings::tlsClientCa;
    return &Settings::metricsTokenFile;
}

}  // namespace

const std::vector<std::string>& QORMsgDispatcherOptions::CredentialNames() {
    static const std::vector<std::string> names = {"auth-key-file", "tls-cert", "tls-key",
                                                   "tls-client-ca", "metrics-token-file"};
    return names;
}

Result QORMsgDispatcherOptions::Parse(int argc, const char* const* argv, const GetEnv& getEnv) {
    if (argc > 1 && (std::string(argv[1]) == "token" || std::string(argv[1]) == "new-key"))
        return ParseCommand(argc, argv, getEnv);
    Result r;
    auto error = [&](const std::string& why) {
        r.action = Action::Error;
        r.error = why;
        return r;
    };
    // The files first, then the environment, then the flags: each later
    // one overrides. So the flags are read twice: for --config, then for
    // the rest.
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") break;
        if (arg == "--config") {
            if (i + 1 >= argc) return error("--config needs a value");
            files.push_back(argv[++i]);
        } else if (arg.rfind("--config=", 0) == 0) {
            files.push_back(arg.substr(9));
        }
    }
    for (const std::string& file : files) {
        const bool optional = !file.empty() && file[0] == '-';
        const std::string path = optional ? file.substr(1) : file;
        if (path.empty()) return error("--config: expected a file");
        bool missing = false;
        std::string why;
        if (!ReadConfigFile(path, optional, r, &missing, why)) return error(why);
        if (!missing) r.configFiles.push_back(path);
    }
    for (const Option& o : Options()) {
        const char* value = getEnv ? getEnv(o.env) : nullptr;
        if (!value) continue;
        std::string why;
        if (!o.set(r, value, why)) return error(std::string(o.env) + ": " + why);
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            r.action = Action::Help;
            return r;
        }
        if (arg == "--version") {
            r.action = Action::Version;
            return r;
        }
        if (arg == "--check-config") {
            r.action = Action::CheckConfig;
            continue;
        }
        if (arg == "--config") {
            ++i;  // read above
            continue;
        }
        if (arg.rfind("--config=", 0) == 0) continue;
        if (arg.rfind("--", 0) != 0) return error("unexpected argument '" + arg + "'");
        std::string name = arg.substr(2);
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            hasValue = true;
        }
        const Option* option = FindOption(name);
        if (!option) return error("unknown flag '--" + name + "' (see --help)");
        if (!option->valueName) {
            if (!hasValue) value = "1";
        } else if (!hasValue) {
            if (i + 1 >= argc) return error("--" + name + " needs a value");
            value = argv[++i];
        }
        std::string why;
        if (!option->set(r, value, why)) return error("--" + name + ": " + why);
    }
    if (const char* dir = getEnv ? getEnv("CREDENTIALS_DIRECTORY") : nullptr; dir && *dir) {
        for (const std::string& name : CredentialNames()) {
            std::string& setting = r.settings.*CredentialMember(name);
            const std::string path = std::string(dir) + "/" + name;
            if (setting.empty() && ::access(path.c_str(), F_OK) == 0) setting = path;
        }
    }
    if (r.settings.tlsCert.empty() != r.settings.tlsKey.empty())
        return error("--tls-cert and --tls-key go together");
    if (r.settings.store != "memory" && !r.settings.stateFile.empty())
        return error(
            "--state-file goes with --store memory only: with Redis the mailboxes live "
            "in Redis");
    if (r.settings.holdMs > kPeerRequestTimeoutMs)
        r.warnings.push_back("--hold-ms " + std::to_string(r.settings.holdMs) +
                             " is above the peers' default request time-out of " +
                             std::to_string(kPeerRequestTimeoutMs) +
                             " ms: idle polls will time out at the peers unless they raise "
                             "QOR_HTTP_TIMEOUT_MS");
    if (r.settings.lingerMs < r.settings.holdMs)
        r.warnings.push_back("--linger-ms " + std::to_string(r.settings.lingerMs) +
                             " is below --hold-ms " + std::to_string(r.settings.holdMs) +
                             ": a peer's mailbox may be dropped between two of its polls");
    if (!r.settings.tlsClientCa.empty() && r.settings.tlsCert.empty())
        return error("--tls-client-ca needs HTTPS: --tls-cert and --tls-key");
    return r;
}

std::string QORMsgDispatcherOptions::HelpText() {
    const Settings defaults;
    std::ostringstream out;
    // "or:" lines: help2man makes each its own line of the man page's SYNOPSIS.
    out << "Usage: qor-msgdispatcher [--config FILE]... [flags]\n"
           "  or:  qor-msgdispatcher --check-config [--config FILE]... [flags]\n"
           "  or:  qor-msgdispatcher token NAME [--expires DURATION] [--may-send LIST] "
           "[--auth-key-file PATH]\n"
           "  or:  qor-msgdispatcher token --admin [NAME] [--expires DURATION] [--auth-key-file "
           "PATH]\n"
           "  or:  qor-msgdispatcher new-key [--out FILE]\n"
           "\n"
           "The message dispatcher of the HTTP transport: peers poll their mailbox and post\n"
           "into others' mailboxes. Every flag can also be set through the environment\n"
           "variable shown, or in a configuration file as a line `name = value` (the flag\n"
           "without --; # starts a comment line). A flag wins over its variable, a variable\n"
           "over a file, a later file over an earlier one.\n"
           "\n"
           "  --config FILE\n"
           "      read settings from FILE; -FILE: FILE may be missing\n"
           "  --check-config\n"
           "      check the settings as a start would (files, key file mode, TLS key and\n"
           "      certificate, the store, with a time-out), print them, exit 0 if good, 1 if not\n";
    for (const Option& o : Options()) {
        std::string left =
            std::string("  --") + o.flag + (o.valueName ? std::string(" ") + o.valueName : "");
        out << left << "\n      " << o.help << "\n      env " << o.env << ", default "
            << o.shownDefault(defaults) << "\n";
    }
    out << "  --help\n      print this text\n"
           "  --version\n      print the version\n"
           "\n"
           "Under systemd: $CREDENTIALS_DIRECTORY's files auth-key-file, tls-cert, tls-key,\n"
           "tls-client-ca and metrics-token-file stand for those settings when nothing else\n"
           "sets them; with $NOTIFY_SOCKET it says READY=1, STOPPING=1 and, with\n"
           "$WATCHDOG_USEC, WATCHDOG=1 while every I/O thread turns.\n"
           "\n"
           "SIGINT, SIGTERM, SIGHUP and SIGQUIT each stop it gracefully: held polls are\n"
           "answered, the state file (if set) is written.\n"
           "Exit status: 0 after a clean stop, 1 when it cannot start or cannot save its\n"
           "state, 2 for a bad flag or value. SIGUSR1 reads the key files again.\n"
           "\n"
           "token prints a token for peer NAME, signed with the last key of the key file,\n"
           "valid for DURATION (90s, 15m, 12h, 30d; default 30d); with --may-send LIST\n"
           "(e.g. 'group,bob,ops/*') it may send only there. token --admin prints an\n"
           "admin token instead, for the admin API and the status page only (NAME, default\n"
           "\"admin\", names the operator in the log; default 1d). new-key prints a new\n"
           "random key: append it to the key file to rotate (docs/dispatcher.md).\n"
           "new-key --out FILE writes it to a new FILE that only its owner can read\n"
           "(mode 0600), and refuses a FILE that exists.\n";
    return out.str();
}

std::string QORMsgDispatcherOptions::Describe(const Result& r) {
    std::ostringstream out;
    for (const Option& o : Options()) {
        if (std::string(o.flag) == "verbose") continue;  // log-level says it
        if (std::string(o.flag) == "port-file") {
            if (!r.portFile.empty()) out << "port-file = " << r.portFile << "\n";
            continue;
        }
        const std::string value = o.shownDefault(r.settings);
        if (value == "(none)") {
            out << "# " << o.flag << " is not set\n";
        } else {
            // A number's shown default may say more after it ("0: one per core").
            const bool number = o.valueName && std::string(o.valueName) == "N";
            out << o.flag << " = " << (number ? value.substr(0, value.find_first_of(": ")) : value)
                << "\n";
        }
    }
    return out.str();
}
