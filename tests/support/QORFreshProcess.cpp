/*
 * Reruns the current gtest test in a child process and turns the child's outcome into a failure in
 * the parent. The test's full name travels two ways: as the gtest filter, which makes the child
 * run that test, and as an environment variable, by which the child recognises itself and gets
 * true back. The parent flushes its output, starts the child, waits up to the time limit and gets
 * false whatever happened, so the calling test body must return then. Windows waits on a process
 * handle; elsewhere a loop polls waitpid.
 */
#include "tests/support/QORFreshProcess.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include "platform/runtime/QORCompat.h"  // windows.h
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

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
    // The whole name must match, so a marker inherited from a run for another test does not count.
    if (const char* marker = std::getenv(kMarker); marker && name == marker) return true;

#if defined(_WIN32)
    // The child inherits this process's environment, with the marker set
    // for as long as it takes to start it.
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    // A path that does not fit is cut off and reported as MAX_PATH, so that length counts as
    // failure too.
    if (length == 0 || length >= MAX_PATH) {
        ADD_FAILURE() << "cannot find this program's file";
        return false;
    }
    std::string command = std::string("\"") + self + "\" --gtest_filter=" + name;
    std::fflush(stdout);
    std::fflush(stderr);
    SetEnvironmentVariableA(kMarker, name.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started = CreateProcessA(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &child);
    // Read before the marker is removed, since that call may overwrite the last error.
    const DWORD why = GetLastError();
    SetEnvironmentVariableA(kMarker, nullptr);
    if (!started) {
        ADD_FAILURE() << "cannot start " << name << " in a process of its own: error " << why;
        return false;
    }
    const DWORD limitMs = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kTimeLimit).count());
    if (WaitForSingleObject(child.hProcess, limitMs) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, INFINITE);
        ADD_FAILURE() << name << " did not end within " << kTimeLimit.count()
                      << " s in its own process";
    } else {
        // Starts as a failure, so that the test does not pass if the exit code cannot be read.
        DWORD code = 1;
        GetExitCodeProcess(child.hProcess, &code);
        if (code != 0) ADD_FAILURE() << name << " failed in its own process (its output is above)";
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return false;
#else
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + name;
    std::vector<char*> argv = {program.data(), filter.data(), nullptr};
    std::vector<std::string> envStrings;
    // An inherited marker is dropped, as getenv could otherwise find the old value first. The
    // check for '=' keeps variables whose names merely begin with the marker's.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kMarker, std::strlen(kMarker)) != 0 ||
            (*e)[std::strlen(kMarker)] != '=')
            envStrings.emplace_back(*e);
    envStrings.push_back(std::string(kMarker) + "=" + name);
    std::vector<char*> envp;
    // These pointers go into envStrings, so they are taken after its last push_back: growing it
    // could move the strings.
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
            // Collects the killed child, so that no zombie stays behind.
            waitpid(child, &status, 0);
            ADD_FAILURE() << name << " did not end within " << kTimeLimit.count()
                          << " s in its own process";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal, a crash for instance, has no exit code and counts as failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << name << " failed in its own process (its output is above)";
    return false;
#endif
}
