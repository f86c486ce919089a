// QORTestFreeze.h - stops a process (SIGSTOP) and waits until it has.
//
// kill() only queues the signal: a process busy on other cores goes on for
// a moment, long enough to answer a few requests a test meant to reach a
// frozen server. Freeze returns once every thread of the process is in the
// stopped state, or false after `timeout`.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

inline bool QORTestAllThreadsStopped(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    bool all = true;
    int seen = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream stat(tasks + "/" + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // the thread has just ended
        // "TID (COMM) STATE ...": COMM may hold blanks and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        const char state = line[close + 2];
        ++seen;
        if (state != 'T' && state != 't') all = false;
    }
    ::closedir(dir);
    return all && seen > 0;
}

inline bool QORTestFreeze(pid_t pid,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (QORTestAllThreadsStopped(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}
