/*
 * Starts another program with optional pipes on its standard input and output, exchanges lines
 * with it and collects its exit code. Start must succeed first: it sets the process id and this
 * side's pipe ends, which WriteLine and ReadLine then use. ReadLine keeps surplus bytes in
 * pending_ between calls, and Wait keeps the exit code once the child is reaped. Run joins these
 * steps for a one-off command, and the destructor kills and reaps a child that is still running.
 */
#include "support/QORChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Steps of the reaping loop: short, so that a child that ends is seen soon.
constexpr std::chrono::milliseconds kReapStep{2};

// Applies to the whole process: a write to a child that has gone then fails with EPIPE, which
// WriteLine answers as false, instead of ending this process.
void IgnoreSigPipeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Rounds down, so 1.9 ms left gives 1; a passed deadline gives 0, because poll takes a negative
// time-out as no limit.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

QORChildProcess::~QORChildProcess() {
    CloseInput();
    if (IsRunning()) {
        Signal(SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    CloseFd(outFd_);
}

bool QORChildProcess::Start(const std::vector<std::string>& argv, std::string* error) {
    return Start(argv, Options(), error);
}

bool QORChildProcess::Start(const std::vector<std::string>& argv, const Options& options,
                            std::string* error) {
    if (argv.empty()) {
        *error = "no program to start";
        return false;
    }
    // Wait leaves pid_ set after reaping, so one object serves one successful start; a failed
    // start leaves it unset and may be repeated.
    if (pid_ > 0) {
        *error = "a child was started already";
        return false;
    }
    IgnoreSigPipeOnce();

    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made by dup2
    // stay open. A child holding the write end of its own input would never read end of file.
    if ((options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
        (options.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0)) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
            if (fd >= 0) ::close(fd);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeStdin)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipeStdout) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    // quietStderr wins over mergeStderr, and merging needs the output pipe; otherwise the child
    // shares this process's standard error.
    if (options.quietStderr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    else if (options.mergeStderr && options.pipeStdout)
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    if (!options.workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    for (const auto& extra : options.environment) envStrings.push_back(extra);
    std::vector<char*> envp;
    // Pointers are taken only once envStrings is complete, since its growth may move the strings.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    // The child starts with SIGPIPE at its default and no signal blocked,
    // whatever this process did to its own.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argp[0], &actions, &attributes, argp.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies by now. If this process kept the output's write end, ReadLine
    // would never see the end of output.
    if (inPipe[0] >= 0) ::close(inPipe[0]);
    if (outPipe[1] >= 0) ::close(outPipe[1]);
    if (rc != 0) {
        *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
        if (inPipe[1] >= 0) ::close(inPipe[1]);
        if (outPipe[0] >= 0) ::close(outPipe[0]);
        return false;
    }
    pid_ = pid;
    inFd_ = inPipe[1];
    outFd_ = outPipe[0];
    atEnd_ = outFd_ < 0;
    return true;
}

bool QORChildProcess::WriteLine(std::string_view line) {
    if (inFd_ < 0) return false;
    std::string bytes(line);
    bytes += '\n';
    std::size_t written = 0;
    // A pipe may take only part: of 11 bytes, a write of 4 leaves 7 for the next pass.
    while (written < bytes.size()) {
        const ssize_t n = ::write(inFd_, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

void QORChildProcess::CloseInput() { CloseFd(inFd_); }

// Buffered lines come before the deadline check: with "ab", a newline and "cd" pending, it answers
// "ab" and keeps "cd". No value means time-out, failed poll or end of output; only the last sets
// atEnd_.
std::optional<std::string> QORChildProcess::ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (atEnd_ || outFd_ < 0) {
            atEnd_ = true;
            if (pending_.empty()) return std::nullopt;
            std::string line;  // a last line without its end of line
            line.swap(pending_);
            return line;
        }
        pollfd fd{outFd_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;  // time-out
        char buffer[65536];
        const ssize_t n = ::read(outFd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the output; the next pass hands out an unfinished
        // last line.
        if (n <= 0) {
            atEnd_ = true;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

// Looks at the child at least once, even with a zero time-out. The result is kept because a reaped
// child cannot be waited for again.
std::optional<int> QORChildProcess::Wait(std::chrono::milliseconds timeout) {
    if (exitCode_) return exitCode_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Death by signal is reported above 128: SIGKILL, 9, gives 137.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        if (done < 0 && errno != EINTR) {
            exitCode_ = -1;  // not our child any more: nothing left to wait for
            return exitCode_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(kReapStep);
    }
}

void QORChildProcess::Signal(int signalNumber) {
    if (IsRunning()) ::kill(pid_, signalNumber);
}

int QORChildProcess::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         std::string* output, std::string* error) {
    QORChildProcess child;
    Options options;
    options.pipeStdin = false;
    options.mergeStderr = true;
    if (!child.Start(argv, options, error)) return -1;
    const auto deadline = Clock::now() + timeout;
    // Reads even when output is null, so that a full pipe does not block the child.
    while (!child.AtEnd() && Clock::now() < deadline) {
        auto line = child.ReadLine(std::chrono::milliseconds(RemainingMs(deadline)));
        if (line && output) *output += *line + "\n";
    }
    // Gets only the time that reading left: 7 s of 10 spent leaves 3. After a time-out, the
    // destructor of child ends the program.
    auto code = child.Wait(std::chrono::milliseconds(RemainingMs(deadline)));
    if (!code) {
        *error = argv[0] + " did not end in time";
        return -1;
    }
    return *code;
}
