// QORMsgDispatcherOptions.h - the qor-msgdispatcher program's settings,
// from its flags and from environment variables of the same names
// (--hold-ms and QOR_DISPATCHER_HOLD_MS). A flag wins over its variable.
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
        NewKey,   // print a new random key, a line for a key file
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
    };

    // The peers' whole-request time-out by default (QOR_HTTP_TIMEOUT_MS): a
    // longer hold makes every idle poll end as a client time-out.
    static constexpr std::uint32_t kPeerRequestTimeoutMs = 90000;

    // Looks an environment variable up; null when it is not set.
    using GetEnv = std::function<const char*(const char*)>;

    // Parse reads argv[1..argc) and the environment. Accepts "--flag value"
    // and "--flag=value"; --verbose, --help and --version take no value. The
    // commands "token NAME [--expires DURATION] [--may-send LIST] [--auth-key-file PATH]" (or
    // "token --admin [NAME] ...") and "new-key" take only those flags (and
    // QOR_DISPATCHER_AUTH_KEY_FILE).
    static Result Parse(int argc, const char* const* argv, const GetEnv& getEnv);

    // HelpText lists every flag with its variable and default.
    static std::string HelpText();
};
