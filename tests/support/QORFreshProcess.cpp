#include "tests/support/QORFreshProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Names the test the started process is for; set only in that process.
constexpr const char* kMarker = "QOR_FRESH_PROCESS_TEST";

}  // namespace

bool QORFreshProcess::Here() {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (!test) {
        ADD_FAILURE() << "QORFreshProcess::Here called outside a test";
        return false;
    }
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    if (const char* marker = std::getenv(kMarker); marker && name == marker) return true;

    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + name;
    std::vector<char*> argv = {program.data(), filter.data(), nullptr};
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kMarker, std::strlen(kMarker)) != 0 ||
            (*e)[std::strlen(kMarker)] != '=')
            envStrings.emplace_back(*e);
    envStrings.push_back(std::string(kMarker) + "=" + name);
    std::vector<char*> envp;
    for (std::string& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    // What the parent wrote so far comes before the child's lines.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), envp.data());
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << name
                      << " in a process of its own: " << std::strerror(spawned);
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "lost the process of " << name << ": " << std::strerror(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << name << " did not end within " << kTimeLimit.count()
                          << " s in its own process";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << name << " failed in its own process (its output is above)";
    return false;
}
