// QORMsgOptionTable.h - the qor-msgdispatcher program's settings as a
// table: each one's flag, its environment variable, its --help text, its
// default as shown, and how a text becomes its value (false with a reason
// when it cannot). The flags, the environment and the configuration files
// all set a setting through its row here; QORMsgDispatcherOptions says in
// which order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dispatcher/program/QORMsgDispatcherOptions.h"

class QORMsgOptionTable {
  public:
    using Settings = QORMsgDispatcher::Settings;
    using Result = QORMsgDispatcherOptions::Result;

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

    // All is every setting, in the order --help lists them.
    static const std::vector<Option>& All();
    // Find is the setting whose flag (without "--") is `name`; null if none.
    static const Option* Find(const std::string& name);

    // ParseUnsigned reads a whole number from `min` to `max`; false with a
    // reason otherwise.
    static bool ParseUnsigned(const std::string& text, std::uint64_t min, std::uint64_t max,
                              std::uint64_t& out, std::string& why);
};
