// QORMsgDispatcherOptions.h - the qor-msgdispatcher program's settings,
// from its flags, from environment variables of the same names (--hold-ms
// and QOR_DISPATCHER_HOLD_MS) and from configuration files (--config FILE,
// a line `hold-ms = 25000`). A flag wins over its variable, a variable over
// a file, a later file over an earlier one, and a file over the defaults.
//
// The settings themselves, one row each, are QORMsgOptionTable's; a
// file's form is QORMsgConfigFile's. `--config -FILE`: FILE may be missing
// (as systemd's EnvironmentFile=-FILE).
//
// Secrets handed over by systemd (LoadCredential=): when
// $CREDENTIALS_DIRECTORY holds a file named auth-key-file, tls-cert,
// tls-key, tls-client-ca or metrics-token-file, and nothing else sets that
// setting, the file there is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/QORMsgDispatcher.h"
#include "dispatcher/auth/QORMsgRights.h"

class QORMsgDispatcherOptions {
  public:
    enum class Action {
        Run,      // start with `settings`
        Help,     // print HelpText() and exit 0
        Version,  // print the version line and exit 0
        Error,    // print `error` and exit 2
        Token,    // print a token for `tokenName`, valid `tokenSeconds`, signed with the key file
        NewKey,   // print a new random key, a line for a key file (or write newKeyFile)
        CheckConfig,  // check `settings` as a start would, print them, exit 0 or 1
    };

    // Tokens last this long unless `token --expires` says otherwise, and
    // never longer than the most.
    static constexpr std::int64_t kDefaultTokenSeconds = 30 * 24 * 3600;
    static constexpr std::int64_t kMostTokenSeconds = 3650ll * 24 * 3600;
    // Admin tokens see every mailbox: a day unless `token --expires` says.
    static constexpr std::int64_t kDefaultAdminTokenSeconds = 24 * 3600;

    struct Result {
        Action action = Action::Run;
        QORMsgDispatcher::Settings settings;
        std::string portFile;  // where to write the bound port once listening
        std::string error;
        std::vector<std::string> warnings;  // settings that work but will surprise
        std::string tokenName;
        std::int64_t tokenSeconds = kDefaultTokenSeconds;
        bool tokenAdmin = false;                  // token --admin: an admin token
        std::optional<QORMsgRights> tokenRights;  // token --may-send LIST: a qor1r token
        std::string newKeyFile;  // new-key --out FILE: a new owner-only key file; "": print
        std::vector<std::string> configFiles;  // read, in order (missing optional ones left out)
    };

    // The peers' whole-request time-out by default (QOR_HTTP_TIMEOUT_MS): a
    // longer hold makes every idle poll end as a client time-out.
    static constexpr std::uint32_t kPeerRequestTimeoutMs = 90000;

    // Looks an environment variable up; null when it is not set.
    using GetEnv = std::function<const char*(const char*)>;

    // Parse reads argv[1..argc) and the environment. Accepts "--flag value"
    // and "--flag=value"; --verbose, --help and --version take no value. The
    // commands "token NAME [--expires DURATION] [--may-send LIST] [--auth-key-file PATH]" (or
    // "token --admin [NAME] ...") and "new-key [--out FILE]" take only those flags (and
    // QOR_DISPATCHER_AUTH_KEY_FILE).
    static Result Parse(int argc, const char* const* argv, const GetEnv& getEnv);

    // HelpText lists every flag with its variable and default.
    static std::string HelpText();

    // Describe lists the settings `r` runs with, one `name = value` a line,
    // as a configuration file would say them.
    static std::string Describe(const Result& r);

    // The settings that systemd may hand over as credentials, by name.
    static const std::vector<std::string>& CredentialNames();
};
