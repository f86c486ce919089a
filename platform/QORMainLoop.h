// QORMainLoop.h - the host's main loop.
//
// The thread that runs the loop is the main thread. The loop sleeps until
// there is work and wakes at once (no polling interval) when a message is put
// on a queue that reacts from the main loop, or when Quit or Wake is called
// from any thread. Each pass delivers every queued message of every reacting
// queue, in the order they were put, then runs the delayed destructions
// requested so far.
#pragma once

#include "QORCompat.h"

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

private:
    static bool RunSlice(int milliseconds);  // true when Quit was asked
};

template <class Predicate>
bool QORMainLoop::RunUntil(Predicate done, int milliseconds) {
    // Slices keep the check of done() close to every delivery.
    const int slice = 5;
    for (int waited = 0; !done(); waited += slice) {
        if (waited >= milliseconds) return false;
        RunFor(slice);
    }
    return true;
}
