// QORFailingNew.h - a replaced global operator new that throws
// std::bad_alloc for a chosen allocation, so that tests can walk every path
// on which the ordinary allocator fails.
//
// Linked into a test program (QORFailingNew.cpp among its sources), it
// replaces operator new and delete for the whole process, the platform and
// the plug-in included. Only allocations made by the thread that armed it
// are counted and failed: a scenario whose other threads allocate at their
// own pace then fails the same allocation on every run.
//
// Built as a shared library (qor_test_failing_new_preload) it does the same
// for a program it is preloaded into (LD_PRELOAD), armed from the
// environment when it loads: QOR_FAILING_NEW_AFTER=N lets N allocations of
// the main thread pass and fails the next one. At exit it writes the number
// of allocations counted to the file named by QOR_FAILING_NEW_COUNT_FILE,
// if set, so that a test knows how far there is to step.
#pragma once

class QORFailingNew {
  public:
    // From now on, let `skip` allocations of the calling thread pass, then
    // throw std::bad_alloc for the next one (the nothrow forms answer null).
    static void FailAfter(long skip);
    static void Disarm();
    // Pause stops counting until Resume, which goes on where it stopped:
    // for parts of a scenario that are not under test.
    static void Pause();
    static void Resume();

    // Since the last FailAfter: allocations of the armed thread counted, and
    // whether one was failed.
    static long AskedCount();
    static bool Failed();
};
