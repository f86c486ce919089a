/*
 * Drives a child peer program by writing commands to its input and reading its output line by
 * line. WaitFor and Quit pull lines through ReadOne, which keeps each raw line in transcript_ and
 * adds those that parse to backlog_. WaitFor takes its match out of backlog_ and leaves the others
 * for later calls, so events may be awaited in another order than they arrived.
 */
#include "apps/QORPeerProcess.h"

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// Lets several waits share one deadline; once it has passed the answer is zero, never a negative
// timeout.
std::chrono::milliseconds Left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

}  // namespace

bool QORPeerProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                           std::string* error) {
    return Start(program, arguments, QORChildProcess::Options(), error);
}

bool QORPeerProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                           const QORChildProcess::Options& options, std::string* error) {
    std::vector<std::string> argv{program, "--name", name_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return process_.Start(argv, options, error);
}

bool QORPeerProcess::ReadOne(std::chrono::milliseconds timeout) {
    auto line = process_.ReadLine(timeout);
    if (!line) return false;
    transcript_.push_back(*line);
    // A line that does not parse still answers true: true means that a line was read, not that
    // backlog_ grew.
    if (auto parsed = QORPeerLine::Parse(*line)) backlog_.push_back(std::move(*parsed));
    return true;
}

std::optional<QORPeerLine> QORPeerProcess::WaitFor(std::initializer_list<std::string_view> verbs,
                                                   std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // New lines are added at the end, so those already passed over need no second look within this
    // call.
    std::size_t scanned = 0;
    for (;;) {
        for (; scanned < backlog_.size(); ++scanned) {
            if (std::find(verbs.begin(), verbs.end(), backlog_[scanned].verb) != verbs.end()) {
                QORPeerLine found = std::move(backlog_[scanned]);
                backlog_.erase(backlog_.begin() + static_cast<std::ptrdiff_t>(scanned));
                return found;
            }
        }
        // A line just read is looked at before giving up. When none came, the loop tries again
        // unless the output has ended or the time is up.
        if (process_.AtEnd() || !ReadOne(Left(deadline))) {
            if (process_.AtEnd() || Clock::now() >= deadline) return std::nullopt;
        }
    }
}

bool QORPeerProcess::WaitReady(std::chrono::milliseconds timeout, std::string* error) {
    // Waiting for "error" as well reports a failed start at once instead of after the full
    // timeout.
    auto line = WaitFor({"ready", "error"}, timeout);
    if (line && line->verb == "ready") return true;
    if (line) {
        *error = name_ + ": " + line->Get("reason", "an error before it was ready");
    } else if (process_.AtEnd()) {
        *error = name_ + " ended before it was ready";
    } else {
        *error = name_ + " was not ready in time";
    }
    // This may take up to two seconds beyond the caller's timeout; a code is added only if the
    // child has ended by then.
    if (auto code = process_.Wait(std::chrono::seconds(2)))
        *error += " (exit code " + std::to_string(*code) + ")";
    return false;
}

bool QORPeerProcess::Command(std::string_view line) { return process_.WriteLine(line); }

std::optional<int> QORPeerProcess::Quit(std::chrono::milliseconds timeout, bool endOfInput) {
    // Reading and the final wait share this deadline. Output is read to its end first, since a
    // child blocked on unread output could not exit; those lines still reach backlog_.
    const auto deadline = Clock::now() + timeout;
    if (!endOfInput) Command("quit");
    process_.CloseInput();
    while (!process_.AtEnd() && Clock::now() < deadline) ReadOne(Left(deadline));
    return process_.Wait(Left(deadline));
}

// Answers copies and takes nothing out, so WaitFor can still find these lines. An empty verb
// selects them all.
std::vector<QORPeerLine> QORPeerProcess::Backlog(std::string_view verb) const {
    std::vector<QORPeerLine> lines;
    for (const auto& line : backlog_) {
        if (verb.empty() || line.verb == verb) lines.push_back(line);
    }
    return lines;
}

std::string QORPeerProcess::NameArgument(std::string_view name) {
    // The bare form must be one that QORPeerCommand reads back whole: bob stays bob, while a name
    // with a blank or a leading quote is quoted. Quoting also turns a line feed into \n, which
    // keeps the command on one line.
    const bool bare =
        !name.empty() && name[0] != '"' && std::none_of(name.begin(), name.end(), [](char c) {
            const unsigned char u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f || c == '\\';
        });
    return bare ? std::string(name) : QORPeerLine::Quote(name);
}
