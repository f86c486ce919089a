// QORTestDispatcherProgram.h - the qor-msgdispatcher program run by a test
// as a child process on 127.0.0.1, on a free port or a given one (for a
// restart on the port the peers know), and stopped with a signal. The port
// is read from --port-file, in a folder the test owns. Every wait is
// bounded; the destructor stops a child still running with SIGTERM.
//
// One thread drives one object.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QORChildProcess;

class QORTestDispatcherProgram {
  public:
    struct Options {
        int port = 0;              // 0: a free one
        std::string path = "p2p";  // --path, and the path of Url()
        bool tls = false;          // Url() says https
        // Keep the program's first log line (StartLine()); else its output
        // goes to the test's own. Nothing after that line is read: for a
        // program that logs little (no --verbose).
        bool readStartLine = false;
    };

    // `program`: the qor-msgdispatcher binary; `folder`: where its port
    // files are written (the caller's, removed by the caller).
    QORTestDispatcherProgram(std::string program, std::string folder);
    ~QORTestDispatcherProgram();
    QORTestDispatcherProgram(const QORTestDispatcherProgram&) = delete;
    QORTestDispatcherProgram& operator=(const QORTestDispatcherProgram&) = delete;

    // Start runs the program with --port, --port-file, --path and `args`, and
    // waits until it listens. False, with a test failure added that says
    // why, when it does not. Call again after Stop for a restart.
    bool Start(const std::vector<std::string>& args, const Options& options);
    bool Start(const std::vector<std::string>& args) { return Start(args, Options{}); }

    // Stop sends `signal` (SIGKILL for a crash) and waits for the end: the
    // exit code (128 + the signal when one ended it), nullopt when it did
    // not end in time or was not running.
    std::optional<int> Stop(int signal = SIGTERM);
    // Signal sends `signal` and does not wait (SIGUSR1 reloads keys).
    void Signal(int signal);

    int Port() const { return port_; }
    // The peers' dispatcher URL: http(s)://127.0.0.1:PORT/PATH.
    const std::string& Url() const { return url_; }
    // The start line, when Options::readStartLine.
    const std::string& StartLine() const { return startLine_; }

  private:
    std::string program_;                       // the binary's path
    std::string folder_;                        // where the port files go; not owned
    std::unique_ptr<QORChildProcess> process_;  // the running program; null when stopped
    int starts_ = 0;                            // a port file per start, never one left over
    int port_ = 0;                              // where it listens
    std::string url_;
    std::string startLine_;
};
