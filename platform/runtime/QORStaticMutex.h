// QORStaticMutex.h - a mutex whose construction is a constant, for state
// that allocators reach before static construction has run or after it.
//
// libstdc++'s std::mutex has a constexpr constructor on POSIX; on Windows
// (winpthreads) it has not, so there a slim reader/writer lock, whose
// initial value is a constant, stands in. Use it with std::lock_guard.
#pragma once

#ifdef _WIN32
#include <windows.h>

class QORStaticMutex {
  public:
    constexpr QORStaticMutex() = default;
    QORStaticMutex(const QORStaticMutex&) = delete;
    QORStaticMutex& operator=(const QORStaticMutex&) = delete;
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    bool try_lock() { return TryAcquireSRWLockExclusive(&lock_) != 0; }

  private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
#include <mutex>

using QORStaticMutex = std::mutex;
#endif
