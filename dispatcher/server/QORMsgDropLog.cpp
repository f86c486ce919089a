/*
 * Turns the mailboxes dropped in one sweep into log lines. Lines spends a budget of names that
 * lasts for one window and adds whatever goes beyond it to two counters. Those counters outlive
 * the window: the first sweep at or after its end calls Flush, which reports them and sets them to
 * zero, before the new window's names are added.
 */
#include "dispatcher/server/QORMsgDropLog.h"

namespace {

// Longest part of a name written to the log.
constexpr std::size_t kNameShown = 200;

// Names may hold any byte but NUL; control bytes are escaped so that a name
// cannot forge log lines.
std::string Printable(const std::string& name) {
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < name.size() && i < kNameShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // The backslash is escaped as well, so that a name holding the plain text \x0a stays
        // distinct from one holding a real newline.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    // The limit counts bytes of the name before escaping, so 200 control bytes still give 800
    // characters here.
    if (name.size() > kNameShown) out += "...";
    return out;
}

std::string Messages(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " message" : " messages");
}

}  // namespace

std::vector<std::string> QORMsgDropLog::Lines(const std::vector<QORMsgStore::Dropped>& dropped,
                                              Clock::time_point now) {
    std::vector<std::string> lines;
    if (!windowOpen_ || now - windowStart_ >= kWindow) {
        lines = Flush();
        windowOpen_ = true;
        windowStart_ = now;
        named_ = 0;
    }
    for (const QORMsgStore::Dropped& d : dropped) {
        if (named_ < kNamedPerWindow) {
            named_++;
            lines.push_back("dropped mailbox <" + Printable(d.name) + "> with " +
                            Messages(d.messages) + ": nobody polled it for the linger time");
        } else {
            untoldMailboxes_++;
            untoldMessages_ += d.messages;
        }
    }
    return lines;
}

std::vector<std::string> QORMsgDropLog::Flush() {
    if (untoldMailboxes_ == 0) return {};
    std::vector<std::string> lines{"dropped " + std::to_string(untoldMailboxes_) +
                                   " more mailboxes with " + Messages(untoldMessages_) +
                                   " in all: nobody polled them for the linger time (at most " +
                                   std::to_string(kNamedPerWindow) + " are named a minute)"};
    untoldMailboxes_ = 0;
    untoldMessages_ = 0;
    return lines;
}
