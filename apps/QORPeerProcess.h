// QORPeerProcess.h - one qor-p2p-peer process, driven through its standard
// input and output: commands go in, its lines (QORPeerLine) come out.
//
// Lines are read with a bound on every wait. WaitFor hands out the first
// line with one of the given verbs; the lines it passes over stay in a
// backlog, in order, for later waits, so that "sent" and "recv" lines that
// interleave can each be waited for. Lines that are not of the peer's form
// (the transport's own messages) are kept in Transcript() only.
//
// One thread drives one peer. The destructor kills a peer that still runs.
#pragma once

#include <chrono>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/QORPeerLine.h"
#include "support/QORChildProcess.h"

class QORPeerProcess {
  public:
    explicit QORPeerProcess(std::string name) : name_(std::move(name)) {}

    // Start runs `program` --name NAME followed by `arguments`.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               std::string* error);
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               const QORChildProcess::Options& options, std::string* error);

    // WaitReady waits for the "ready" line. False, with *error saying why
    // (the peer's error line and exit code when it ended), otherwise.
    bool WaitReady(std::chrono::milliseconds timeout, std::string* error);

    // Command writes one command line. False when the peer no longer reads.
    bool Command(std::string_view line);

    // WaitFor answers the first line (backlog first) whose verb is one of
    // `verbs`, or nullopt when none came within `timeout`.
    std::optional<QORPeerLine> WaitFor(std::initializer_list<std::string_view> verbs,
                                       std::chrono::milliseconds timeout);

    // Quit sends "quit" (or, with `endOfInput`, closes the input), reads the
    // rest of the output into the backlog and waits for the exit code.
    // Nullopt when the peer did not end within `timeout`.
    std::optional<int> Quit(std::chrono::milliseconds timeout, bool endOfInput = false);

    // The lines not handed out yet, with `verb` (all when empty).
    std::vector<QORPeerLine> Backlog(std::string_view verb = {}) const;
    // Every line the peer wrote, as written.
    const std::vector<std::string>& Transcript() const { return transcript_; }

    const std::string& Name() const { return name_; }
    QORChildProcess& Process() { return process_; }

    // NameArgument answers `name` as a command argument: bare when it can
    // be, else quoted.
    static std::string NameArgument(std::string_view name);

    QORPeerProcess(const QORPeerProcess&) = delete;
    QORPeerProcess& operator=(const QORPeerProcess&) = delete;

  private:
    // Reads one more line into the backlog; false on time-out or at the end.
    bool ReadOne(std::chrono::milliseconds timeout);

    std::string name_;
    QORChildProcess process_;
    std::deque<QORPeerLine> backlog_;
    std::vector<std::string> transcript_;
};
