/*
 * Builds one Result from the command line, the configuration files and the environment, and prints
 * the same options back as help text or as effective settings. The "token" and "new-key" commands
 * go to a parser of their own; everything else passes through files, environment, flags and
 * systemd credentials in that order, and only then through the checks that compare settings with
 * each other. The option table drives parsing, help and description alike. Errors travel in the
 * Result's action and text, and the first one ends the parse.
 */
#include "dispatcher/program/QORMsgDispatcherOptions.h"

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

#include "dispatcher/program/QORMsgConfigFile.h"
#include "dispatcher/program/QORMsgOptionTable.h"
#include "dispatcher/store/redis/QORMsgRedisStore.h"

namespace {

using Settings = QORMsgDispatcher::Settings;
using Result = QORMsgDispatcherOptions::Result;
using Option = QORMsgOptionTable::Option;

// Reads "90s", "15m", "12h" or "30d".
bool ParseDuration(const std::string& text, std::int64_t& seconds, std::string& why) {
    // Set up front so that each `return false` below carries it; it is filled on success too, so
    // callers read it only after a failure.
    why = "expected a duration such as 90s, 15m, 12h or 30d (at most 3650d), got '" + text + "'";
    // The shortest duration is one digit and its unit, such as "1s".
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
    // The count is limited before the unit is applied, and the parser's own reason is dropped in
    // favour of the duration message.
    if (!QORMsgOptionTable::ParseUnsigned(text.substr(0, text.size() - 1), 1,
                                          QORMsgDispatcherOptions::kMostTokenSeconds, count,
                                          ignored))
        return false;
    // Dividing the limit instead of multiplying the count keeps the product from overflowing. With
    // the 3650d that the message names, the limit is 315360000 s; divided by 86400 that is 3650,
    // so 3650d passes and 3651d does not.
    if (static_cast<std::int64_t>(count) > QORMsgDispatcherOptions::kMostTokenSeconds / unit)
        return false;
    // "15m" gives 15 * 60 = 900.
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
    // Parse calls this only when argc is above 1, so argv[1] exists.
    const std::string command = argv[1];
    if (command == "new-key") {
        r.action = QORMsgDispatcherOptions::Action::NewKey;
        for (int i = 2; i < argc; ++i) {
            std::string arg = argv[i];
            std::string value;
            bool hasValue = false;
            // Splits "--out=FILE" at the first '='. The flag is cut back to its name so that the
            // comparison and the error message see "--out" alone.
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
            // An empty value was refused just above, so a non-empty newKeyFile can only come from
            // an earlier --out.
            if (!r.newKeyFile.empty()) return error("new-key: --out given twice");
            r.newKeyFile = value;
        }
        return r;
    }
    r.action = QORMsgDispatcherOptions::Action::Token;
    // The environment is read before the flags so that --auth-key-file can replace it.
    // Configuration files play no part in these commands.
    if (const char* file = getEnv ? getEnv("QOR_DISPATCHER_AUTH_KEY_FILE") : nullptr)
        r.settings.authKeyFile = file;
    bool named = false;
    bool expiresGiven = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool hasValue = false;
        // Whatever does not start with "--" is the peer name, which may stand before or after the
        // flags.
        if (arg.rfind("--", 0) == 0) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg.resize(eq);
                hasValue = true;
            }
            // The one flag here without a value: "--admin bob" leaves "bob" to be read as the
            // name, and "--admin=bob" is refused below.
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
                // The rights stay unset unless --may-send is given, which the --admin check after
                // the loop relies on. A second --may-send replaces the first.
                r.tokenRights = QORMsgRights::Parse(value, &why);
                if (!r.tokenRights) return error("token --may-send: " + why);
            } else if (arg == "--expires") {
                // Remembered apart from tokenSeconds, because the number alone cannot tell an
                // explicit --expires from the default already in the result.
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
    // Checked after the loop, so the order of the two flags does not matter.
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
    // An empty environment variable counts as no key file, like an unset one.
    if (r.settings.authKeyFile.empty())
        return error(
            "token: no key file: give --auth-key-file or set QOR_DISPATCHER_AUTH_KEY_FILE");
    return r;
}

// The settings' file a credential stands for.
std::string Settings::*CredentialMember(const std::string& name) {
    // The last return takes every name not listed, so a name added to CredentialNames needs a line
    // of its own here, or its file would land in metricsTokenFile.
    if (name == "auth-key-file") return &Settings::authKeyFile;
    if (name == "tls-cert") return &Settings::tlsCert;
    if (name == "tls-key") return &Settings::tlsKey;
    if (name == "tls-client-ca") return &Settings::tlsClientCa;
    return &Settings::metricsTokenFile;
}

}  // namespace

const std::vector<std::string>& QORMsgDispatcherOptions::CredentialNames() {
    // Built once and kept until the program ends, so callers may hold the reference. Each name is
    // also the file name looked for in the credentials directory.
    static const std::vector<std::string> names = {"auth-key-file", "tls-cert", "tls-key",
                                                   "tls-client-ca", "metrics-token-file"};
    return names;
}

Result QORMsgDispatcherOptions::Parse(int argc, const char* const* argv, const GetEnv& getEnv) {
    // A command counts only as the first argument; after a flag, "token" is an unexpected
    // argument.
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
    // First pass, for --config only. It stops at --help or --version, so a --config after them is
    // not read, but files named before them are, and an error in one of those comes first.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h" || arg == "--version") break;
        if (arg == "--config") {
            if (i + 1 >= argc) return error("--config needs a value");
            files.push_back(argv[++i]);
        } else if (arg.rfind("--config=", 0) == 0) {
            // 9 is the length of "--config=".
            files.push_back(arg.substr(9));
        }
    }
    for (const std::string& file : files) {
        // A leading '-' marks a file that may be missing: "-/etc/x" reads /etc/x if it exists. A
        // lone "-" leaves an empty path and is an error.
        const bool optional = !file.empty() && file[0] == '-';
        const std::string path = optional ? file.substr(1) : file;
        if (path.empty()) return error("--config: expected a file");
        bool missing = false;
        std::string why;
        // All files write into the same result, so a later file overrides an earlier one; the ban
        // on repeated names holds within one file only.
        if (!QORMsgConfigFile::Read(path, optional, r, &missing, why)) return error(why);
        // A missing optional file is left out, so configFiles lists just those that were read.
        if (!missing) r.configFiles.push_back(path);
    }
    for (const Option& o : QORMsgOptionTable::All()) {
        const char* value = getEnv ? getEnv(o.env) : nullptr;
        // Only an unset variable is skipped; one set to the empty string still goes to the
        // option's setter.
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
        // Parsing goes on, since the check needs the complete settings; an error found later
        // replaces this action.
        if (arg == "--check-config") {
            r.action = Action::CheckConfig;
            continue;
        }
        if (arg == "--config") {
            // Steps over the file name, which would otherwise be refused as an unexpected
            // argument.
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
        const Option* option = QORMsgOptionTable::Find(name);
        if (!option) return error("unknown flag '--" + name + "' (see --help)");
        // No valueName marks a switch: bare it means "1", with '=' it passes on what follows, and
        // it does not consume the next argument.
        if (!option->valueName) {
            if (!hasValue) value = "1";
        } else if (!hasValue) {
            if (i + 1 >= argc) return error("--" + name + " needs a value");
            // The next argument is taken as it is, even when it starts with "--".
            value = argv[++i];
        }
        std::string why;
        if (!option->set(r, value, why)) return error("--" + name + ": " + why);
    }
    // Runs after every other source, so a credential fills only a setting still empty, and before
    // the checks below, so a certificate and key found here count as given.
    if (const char* dir = getEnv ? getEnv("CREDENTIALS_DIRECTORY") : nullptr; dir && *dir) {
        for (const std::string& name : CredentialNames()) {
            std::string& setting = r.settings.*CredentialMember(name);
            const std::string path = std::string(dir) + "/" + name;
            // F_OK asks only whether the file exists: an unreadable one is still chosen, and the
            // trouble shows when it is read.
            if (setting.empty() && ::access(path.c_str(), F_OK) == 0) setting = path;
        }
    }
    // True when exactly one of the two is empty.
    if (r.settings.tlsCert.empty() != r.settings.tlsKey.empty())
        return error("--tls-cert and --tls-key go together");
    if (r.settings.store != "memory" && !r.settings.stateFile.empty())
        return error(
            "--state-file goes with --store memory only: with Redis the mailboxes live "
            "in Redis");
    // From here a doubtful combination adds a warning and parsing continues; equal values do not
    // warn.
    if (r.settings.holdMs > kPeerRequestTimeoutMs)
        r.warnings.push_back("--hold-ms " + std::to_string(r.settings.holdMs) +
                             " is above the peers' default request time-out of " +
                             std::to_string(kPeerRequestTimeoutMs) +
                             " ms: idle polls will time out at the peers unless they raise "
                             "QOR_HTTP_TIMEOUT_MS");
    // With a hold of 30000 ms and a linger of 20000 ms, for example, the mailbox could expire
    // while its peer is still waiting in a poll.
    if (r.settings.lingerMs < r.settings.holdMs)
        r.warnings.push_back("--linger-ms " + std::to_string(r.settings.lingerMs) +
                             " is below --hold-ms " + std::to_string(r.settings.holdMs) +
                             ": a peer's mailbox may be dropped between two of its polls");
    // The limit comes from the Redis store's default options, so the warning follows a change made
    // there. Equal values warn too, since the busy limit must be the smaller one to take effect.
    if (const auto lostAfter = QORMsgRedisStore::Options{}.replyTimeout.count();
        r.settings.store != "memory" && r.settings.storeBusyMs >= lostAfter)
        r.warnings.push_back("--store-busy-ms " + std::to_string(r.settings.storeBusyMs) +
                             " is not below the " + std::to_string(lostAfter) +
                             " ms after which Redis counts as lost: no send is ever refused "
                             "as busy (sends fail as unavailable instead)");
    // The pair check above has passed, so an empty certificate means that the key is empty as
    // well.
    if (!r.settings.tlsClientCa.empty() && r.settings.tlsCert.empty())
        return error("--tls-client-ca needs HTTPS: --tls-cert and --tls-key");
    return r;
}

std::string QORMsgDispatcherOptions::HelpText() {
    // Fresh settings, so the help shows the built-in defaults and not what files or environment
    // would make of them.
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
    for (const Option& o : QORMsgOptionTable::All()) {
        // A switch has no valueName and is shown as the flag alone.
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
    // Follows the configuration file's syntax: set options become "name = value" and unset ones
    // become '#' lines, which the file reader skips.
    std::ostringstream out;
    for (const Option& o : QORMsgOptionTable::All()) {
        if (std::string(o.flag) == "verbose") continue;  // log-level says it
        // The port file lives in the result and not in the settings, so shownDefault, which is
        // given only the settings, cannot report it.
        if (std::string(o.flag) == "port-file") {
            if (!r.portFile.empty()) out << "port-file = " << r.portFile << "\n";
            continue;
        }
        const std::string value = o.shownDefault(r.settings);
        // "(none)" is the table's text for an unset option; the two places must keep the same
        // wording.
        if (value == "(none)") {
            out << "# " << o.flag << " is not set\n";
        } else {
            // A number's shown default may say more after it ("0: one per core").
            const bool number = o.valueName && std::string(o.valueName) == "N";
            // Cuts at the first ':' or space, so "0: one per core" becomes "0", while "8080" has
            // neither and stays whole. Other values are left uncut, as a path or address may
            // contain both characters.
            out << o.flag << " = " << (number ? value.substr(0, value.find_first_of(": ")) : value)
                << "\n";
        }
    }
    return out.str();
}
