// QORMainLoop.h - the host's main loop.
//
// The thread that runs the loop is the main thread. The loop sleeps until
// there is work and wakes at once (no polling interval) when a message is put
// on a queue that reacts from the main loop, or when Quit or Wake is called
// from any thread. Each pass delivers every queued message of every reacting
// queue, in the order they were put, then runs the delayed destructions
// requested so far. A pass takes from each queue the messages that were on
// it when it started; those put later wait for the next pass, which follows
// at once (so a busy producer cannot hold the loop in one pass).
//
// A queue may stop reacting, or be destroyed, at any time, also from inside
// one of its own deliveries: the loop takes nothing more from it. A queue
// destroyed on another thread waits until the delivery in progress from it
// has returned.
#pragma once

#include "platform/runtime/QORCompat.h"

class QORCommand;
class QORThrMessageQueue;

class QOR_PLATFORM_API QORMainLoop {
  public:
    // Runs until Quit. Answers the code given to Quit.
    static int Run();
    // Runs for about `milliseconds`, or until Quit, whichever comes first.
    // Answers 1 when Quit ended it, else 0.
    static int RunFor(int milliseconds);
    // Runs what is pending now, without waiting. Answers the number of
    // messages delivered and commands destroyed.
    static int RunPending();
    // Runs until `done()` answers true or `milliseconds` pass. Answers
    // whether done() became true. For hosts and tests that wait for an event.
    template <class Predicate>
    static bool RunUntil(Predicate done, int milliseconds);

    // Ends the Run in progress (or the next one) with `code`. Any thread.
    static void Quit(int code = 0);
    // Wakes the loop. Any thread.
    static void Wake();

    // Called by the platform's queues and commands.
    static void AddReactingQueue(QORThrMessageQueue* queue);
    static void RemoveReactingQueue(QORThrMessageQueue* queue);
    static void ScheduleDestruction(QORCommand* command);

    // Commands handed over and not destroyed yet, for tests.
    static int PendingDestructions();

    // The work behind RunUntil: `check(context)` is asked after every pass
    // and at least every few milliseconds (a condition set by another thread
    // may not wake the loop). Does not consume a Quit.
    static bool RunUntilCheck(bool (*check)(void* context), void* context, int milliseconds);

  private:
    static bool RunSlice(int milliseconds);  // true when Quit was asked
};

template <class Predicate>
bool QORMainLoop::RunUntil(Predicate done, int milliseconds) {
    return RunUntilCheck(
        [](void* context) { return static_cast<bool>((*static_cast<Predicate*>(context))()); },
        &done, milliseconds);
}
