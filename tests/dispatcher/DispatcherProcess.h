// DispatcherProcess.h - the qor-msgdispatcher program run as a child
// process on 127.0.0.1 and a free port, its log kept in a temporary folder.
// Every wait is bounded; the destructor kills a child still running.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

class DispatcherProcess {
  public:
    using OpenFiles = std::pair<rlim_t, rlim_t>;  // soft and hard RLIMIT_NOFILE

    // Starts the program with `args` beyond --port and --port-file, `env`
    // added to the environment, and the open-file limit `openFiles` if set.
    // A --port or --port-file in `args` wins, as on any command line; the
    // port is then read from that file.
    explicit DispatcherProcess(std::vector<std::string> args,
                               std::vector<std::pair<std::string, std::string>> env = {},
                               std::optional<OpenFiles> openFiles = std::nullopt) {
        char tmpl[] = "/tmp/qor-dispatcher-process-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
        std::string portFile = dir_ + "/port";
        std::vector<std::string> argv{QOR_DISPATCHER_PROGRAM, "--port", "0", "--port-file",
                                      portFile};
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--port-file") portFile = args[i + 1];
        }
        argv.insert(argv.end(), args.begin(), args.end());
        // Everything the child needs is made before the fork, so that it
        // calls nothing but async-signal-safe functions up to exec.
        std::vector<std::string> environment;
        for (char** e = environ; *e; ++e) environment.emplace_back(*e);
        for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
        std::vector<char*> rawArgv, rawEnv;
        for (auto& a : argv) rawArgv.push_back(a.data());
        rawArgv.push_back(nullptr);
        for (auto& e : environment) rawEnv.push_back(e.data());
        rawEnv.push_back(nullptr);
        const std::string logPath = LogPath();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) ::dup2(log, 2);
            if (openFiles) {
                rlimit limit{openFiles->first, openFiles->second};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::execve(rawArgv[0], rawArgv.data(), rawEnv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 400 && port_ == 0 && Running(); ++i) {
            std::ifstream in(portFile);
            unsigned p = 0;
            if (in >> p) port_ = static_cast<std::uint16_t>(p);
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    ~DispatcherProcess() {
        if (Running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    std::uint16_t Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    const std::string& Dir() const { return dir_; }
    std::string LogPath() const { return dir_ + "/log"; }

    std::string Log() const {
        std::ifstream in(LogPath());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    void Signal(int signal) { ::kill(pid_, signal); }

    // Wait waits up to `bound` for the child to end; its wait status, or
    // nothing when it still runs.
    std::optional<int> Wait(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (status_ == std::nullopt) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    DispatcherProcess(const DispatcherProcess&) = delete;
    DispatcherProcess& operator=(const DispatcherProcess&) = delete;

  private:
    bool Running() {
        if (pid_ <= 0 || status_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return false;
        }
        return true;
    }

    std::string dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::optional<int> status_;
};
