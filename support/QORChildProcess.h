// QORChildProcess.h - a program started with pipes on its standard input
// and output, driven line by line with a bound on every wait.
//
// Used by qor-p2p-demo and the end-to-end tests. Every pipe end is
// close-on-exec, so a child never holds another child's pipe (a peer's end
// of input arrives when its own pipe is closed). Starting the first child
// makes the process ignore SIGPIPE: a write to a child that has gone
// answers false instead of ending the parent.
//
// One thread drives one child. The destructor kills (SIGKILL) a child that
// still runs and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QORChildProcess {
  public:
    struct Options {
        bool pipeStdin = true;                 // else the child reads /dev/null
        bool pipeStdout = true;                // else the child writes to our standard output
        bool quietStderr = false;              // true: the child's standard error goes to /dev/null
        bool mergeStderr = false;              // true: it goes where its standard output goes
        std::vector<std::string> environment;  // "NAME=value" added to ours
        std::string workingFolder;             // empty: ours; else the child starts there
    };

    QORChildProcess() = default;
    ~QORChildProcess();

    // Start runs argv[0] (a path, or a name looked up in PATH) with argv.
    // False, with *error saying why, when it cannot be started.
    bool Start(const std::vector<std::string>& argv, std::string* error);
    bool Start(const std::vector<std::string>& argv, const Options& options, std::string* error);

    // WriteLine writes `line` and an end of line to the child's input.
    // False when the child no longer reads it.
    bool WriteLine(std::string_view line);
    // CloseInput ends the child's input (it sees end of file).
    void CloseInput();

    // ReadLine answers the next line of the child's output, without its end
    // of line, waiting at most `timeout`. Nullopt on time-out or at the end
    // of the output (AtEnd then tells which).
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    bool AtEnd() const { return atEnd_; }

    // Wait answers the child's exit code (128 + signal number when a signal
    // ended it) once it has ended, waiting at most `timeout`; nullopt while
    // it still runs.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    // Signal sends `signalNumber` to a child that still runs.
    void Signal(int signalNumber);
    bool IsRunning() const { return pid_ > 0 && !exitCode_; }
    pid_t Pid() const { return pid_; }

    // Run starts argv, closes its input, collects its output and its errors
    // into *output (when not null) and waits for it. Answers its exit code, or -1 when it
    // could not be started or did not end within `timeout` (it is killed).
    static int Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                   std::string* output, std::string* error);

    QORChildProcess(const QORChildProcess&) = delete;
    QORChildProcess& operator=(const QORChildProcess&) = delete;

  private:
    pid_t pid_ = -1;
    int inFd_ = -1;        // our end of the child's standard input
    int outFd_ = -1;       // our end of the child's standard output
    std::string pending_;  // output read but not yet handed out as a line
    bool atEnd_ = false;
    std::optional<int> exitCode_;
};
