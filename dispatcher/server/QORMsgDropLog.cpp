/*
 * Turns each sweep's dropped mailboxes into log lines: the window decides which are named, and the
 * rest are summed until Flush tells them in one line.
 */
#include "dispatcher/server/QORMsgDropLog.h"

#include "dispatcher/server/QORMsgLogLine.h"
#include "dispatcher/server/QORMsgLogText.h"

std::vector<std::string> QORMsgDropLog::Lines(const std::vector<QORMsgStore::Dropped>& dropped,
                                              Clock::time_point now) {
    std::vector<std::string> lines;
    // Told first, so the earlier window's count stands ahead of this sweep's names and does not
    // mix with its drops.
    if (window_.Over(now)) lines = Flush();
    for (const QORMsgStore::Dropped& d : dropped) {
        if (window_.Name(now)) {
            lines.push_back("dropped mailbox <" + QORMsgLogText::Field(d.name) + "> with " +
                            QORMsgLogLine::Count(d.messages, "message", "messages") +
                            ": nobody polled it for the linger time");
        } else {
            // Only messages are summed here; Flush takes the number of mailboxes from the window.
            untoldMessages_ += d.messages;
        }
    }
    return lines;
}

std::vector<std::string> QORMsgDropLog::Flush() {
    const std::uint64_t mailboxes = window_.TakeHeld();
    if (mailboxes == 0) return {};
    std::vector<std::string> lines{"dropped " + std::to_string(mailboxes) +
                                   " more mailboxes with " +
                                   QORMsgLogLine::Count(untoldMessages_, "message", "messages") +
                                   " in all: nobody polled them for the linger time (at most " +
                                   std::to_string(kNamedPerWindow) + " are named a minute)"};
    untoldMessages_ = 0;
    return lines;
}
