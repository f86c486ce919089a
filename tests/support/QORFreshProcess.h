// QORFreshProcess.h - runs the current test again in a process of its own.
//
// For tests of what happens the first time something is done in a process:
// a module loaded on demand, the first tie of a tie class. Once done it
// stays done for the life of the process (modules stay loaded, the runtime
// keeps the extension a tie class caches), so such a test cannot rely on
// the tests that ran before it in the same process. It starts a process of
// its own instead, at the top of its body:
//
//     if (!QORFreshProcess::Here()) return;
//
// In the process the test was started in, Here runs this program again
// with a filter for the current test only, waits for it (at most
// kTimeLimit, then kills it), adds a failure when it did not pass, and
// answers false. In that second process it answers true and the test runs.
// Its output goes to the same standard output and error.
#pragma once

#include <chrono>

class QORFreshProcess {
  public:
    static constexpr std::chrono::seconds kTimeLimit{50};

    static bool Here();
};
