/*
 * Gives each kind of refusal its own window, so a flood of one cannot use up the lines of another.
 * Allow and Flush both empty the same held count, so each held line is told once. The texts are
 * indexed by Kind's value and must keep the enum's order.
 */
#include "dispatcher/server/QORMsgRefusalLog.h"

namespace {

// What a Flush line says of the lines held back of each kind, by Kind.
const char* const kHeldText[QORMsgRefusalLog::kKinds] = {
    "refused sends",
    "requests refused with 401",
    "requests refused with 403",
    "requests refused with 429 (an address refused too often)",
    "connections refused beyond the cap",
    "polls refused: too many mailboxes",
    "polls answered 409: two pollers use a name",
    "sends refused with 403: beyond their rights",
};

}  // namespace

bool QORMsgRefusalLog::Allow(Kind kind, Clock::time_point now, std::uint64_t* held) {
    QORMsgLogWindow& window = windows_[static_cast<std::size_t>(kind)];
    // On false, *held is left untouched.
    if (!window.Name(now)) return false;
    *held = window.TakeHeld();
    return true;
}

std::vector<std::string> QORMsgRefusalLog::Flush(Clock::time_point now, bool all) {
    std::vector<std::string> lines;
    for (std::size_t k = 0; k < kKinds; ++k) {
        // An open window is skipped because its next allowed line may still tell the count.
        if (!all && !windows_[k].Over(now)) continue;
        // With 25 refusals in one window, 10 were named and this takes 15.
        const std::uint64_t held = windows_[k].TakeHeld();
        if (held == 0) continue;
        lines.push_back(std::string(kHeldText[k]) + ": " + std::to_string(held) +
                        " more since the last line (at most " + std::to_string(kNamedPerWindow) +
                        " are named a minute)");
    }
    return lines;
}

std::string QORMsgRefusalLog::More(std::uint64_t held) {
    return held == 0 ? std::string() : " (" + std::to_string(held) + " more since the last line)";
}
