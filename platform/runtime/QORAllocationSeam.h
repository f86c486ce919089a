// QORAllocationSeam.h - makes chosen allocations fail, so that tests can walk
// the out-of-memory paths that a real allocator almost never takes.
//
// The class-level operator new of QORBaseUnknown and QORMetaClass asks the
// seam first; code that uses the ordinary allocator and wants its failure
// paths tested asks it too (QORAllocationSeam::ShouldFail()).
//
// The seam is process-wide and thread-safe. Tests arm it, run the code under
// test, and disarm it (or use the RAII guard below).
#pragma once

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORAllocationSeam {
  public:
    // Which allocations the seam counts and fails: those of every thread, or
    // only those of the thread that armed it (so that a scenario whose other
    // threads allocate at their own pace fails the same allocation on every
    // run).
    enum class Threads { All, Caller };

    // From now on, let `skip` allocations pass, then fail the next `count`.
    static void FailAfter(int skip, int count = 1, Threads threads = Threads::All);
    // Fail every allocation until Disarm.
    static void FailAll();
    static void Disarm();

    // Called by allocators: true when this allocation is to fail.
    static bool ShouldFail();

    // Allocations that the seam made fail since the last FailAfter/FailAll.
    static int FailedCount();
    // Allocations that the seam let pass or failed since the last
    // FailAfter/FailAll while it was armed; for tests that step through
    // every allocation of a scenario.
    static int AskedCount();
};

// Disarms the seam when the scope ends, even when an assertion leaves early.
class QORAllocationSeamGuard {
  public:
    QORAllocationSeamGuard() = default;
    ~QORAllocationSeamGuard() { QORAllocationSeam::Disarm(); }
    QORAllocationSeamGuard(const QORAllocationSeamGuard&) = delete;
    QORAllocationSeamGuard& operator=(const QORAllocationSeamGuard&) = delete;
};
