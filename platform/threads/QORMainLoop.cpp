#include "platform/threads/QORMainLoop.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/threads/QORCommand.h"
#include "platform/threads/QORThrMessageQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often RunUntil asks its condition when nothing wakes the loop.
constexpr auto kUntilCheckInterval = std::chrono::milliseconds(5);

struct ReactingQueue {
    QORThrMessageQueue* queue;
    uint64_t serial;  // tells a queue from a later one at the same address
};

struct Delivery {
    QORThrMessageQueue* queue;
    std::thread::id thread;
};

// The loop's state. Lock order: `mutex` before any queue's own lock; a queue
// never calls in here while it holds its lock.
struct LoopState {
    std::mutex mutex;
    std::condition_variable wake;       // work, Wake or Quit
    std::condition_variable delivered;  // a delivery has returned
    bool pending = false;               // work signalled since the last pass began
    bool quit = false;
    int quitCode = 0;
    std::vector<ReactingQueue> queues;  // in the order they started reacting
    uint64_t nextSerial = 1;
    std::vector<Delivery> deliveries;  // in progress (nested passes stack up)
    // Awaiting destruction, oldest first, linked through the commands.
    QORCommand* doomedFirst = nullptr;
    QORCommand* doomedLast = nullptr;
    int doomedCount = 0;
    std::recursive_mutex passMutex;  // one thread runs passes at a time
};

LoopState& State() {
    // Never destroyed: queues and commands with static lifetime may still
    // call in during static destruction.
    // Made in static storage rather than on the heap: the first use may
    // come from where an exception must not leave (a destructor, an
    // allocator), and the constructor allocates nothing.
    alignas(LoopState) static unsigned char storage[sizeof(LoopState)];
    static LoopState* state = ::new (storage) LoopState;
    return *state;
}

bool IsRegistered(const LoopState& s, const ReactingQueue& q) {
    return std::any_of(s.queues.begin(), s.queues.end(), [&](const ReactingQueue& r) {
        return r.queue == q.queue && r.serial == q.serial;
    });
}

// Delivers from one queue at most the messages that were on it when the pass
// reached it. Answers how many.
int Drain(LoopState& s, const ReactingQueue& q) {
    int delivered = 0;
    int budget = -1;
    for (;;) {
        QORThrMessage* message;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Checked before every message: a delivery may have made the
            // queue stop reacting or destroyed it.
            if (!IsRegistered(s, q)) break;
            if (budget < 0) budget = q.queue->GetCount();
            if (budget == 0) break;
            // The record first: should it need memory that is not there,
            // the message stays queued for a later pass.
            try {
                s.deliveries.push_back(Delivery{q.queue, std::this_thread::get_id()});
            } catch (const std::bad_alloc&) {
                s.pending = true;
                break;
            }
            message = q.queue->TakeFirstMessage();
            if (!message) {
                s.deliveries.pop_back();
                break;
            }
            --budget;
        }
        q.queue->MessageHandler(message);
        ++delivered;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.deliveries.pop_back();
        }
        s.delivered.notify_all();
    }
    return delivered;
}

// One pass: every reacting queue, then the delayed destructions.
int Pass() {
    LoopState& s = State();
    std::lock_guard<std::recursive_mutex> pass(s.passMutex);
    std::vector<ReactingQueue> snapshot;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.pending = false;
        // Without memory for the snapshot nothing is delivered this time
        // (it stays queued, and the next pass tries again); the destructions
        // below need none.
        try {
            snapshot = s.queues;
        } catch (const std::bad_alloc&) {
            s.pending = true;
        }
    }
    int done = 0;
    for (const ReactingQueue& q : snapshot) done += Drain(s, q);

    QORCommand* doomed = nullptr;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A pass run from inside a delivery (a handler that runs pending
        // work) leaves the destructions to the outer pass: the command
        // whose delivery encloses this pass may be among them.
        if (s.deliveries.empty()) {
            doomed = s.doomedFirst;
            s.doomedFirst = s.doomedLast = nullptr;
            s.doomedCount = 0;
        }
    }
    // After the deliveries of this pass, so that no delivery in progress
    // reaches a destroyed command.
    while (doomed) {
        QORCommand* next = doomed->NextDoomed();
        delete doomed;
        doomed = next;
        ++done;
    }
    return done;
}

}  // namespace

bool QORMainLoop::RunSlice(int milliseconds) {
    LoopState& s = State();
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.quit) {
                s.quit = false;
                return true;
            }
        }
        Pass();
        std::unique_lock<std::mutex> lock(s.mutex);
        auto ready = [&] { return s.pending || s.quit; };
        if (milliseconds < 0) {
            s.wake.wait(lock, ready);
        } else if (Clock::now() >= deadline || !s.wake.wait_until(lock, deadline, ready)) {
            // Out of time; a Quit that came meanwhile is left for the next run
            // unless it is here now.
            if (s.quit) {
                s.quit = false;
                return true;
            }
            return false;
        }
    }
}

int QORMainLoop::Run() {
    RunSlice(-1);
    LoopState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.quitCode;
}

int QORMainLoop::RunFor(int milliseconds) { return RunSlice(milliseconds) ? 1 : 0; }

int QORMainLoop::RunPending() { return Pass(); }

bool QORMainLoop::RunUntilCheck(bool (*check)(void* context), void* context, int milliseconds) {
    if (!check) return false;
    LoopState& s = State();
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    for (;;) {
        if (check(context)) return true;
        Pass();
        if (check(context)) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::unique_lock<std::mutex> lock(s.mutex);
        s.wake.wait_until(lock, std::min(deadline, now + kUntilCheckInterval),
                          [&] { return s.pending; });
    }
}

void QORMainLoop::Quit(int code) {
    LoopState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.quit = true;
        s.quitCode = code;
    }
    s.wake.notify_all();
}

void QORMainLoop::Wake() {
    LoopState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.pending = true;
    }
    s.wake.notify_all();
}

void QORMainLoop::AddReactingQueue(QORThrMessageQueue* queue) {
    if (!queue) return;
    LoopState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const bool known = std::any_of(s.queues.begin(), s.queues.end(),
                                       [&](const ReactingQueue& r) { return r.queue == queue; });
        if (!known) s.queues.push_back(ReactingQueue{queue, s.nextSerial++});
        s.pending = true;
    }
    s.wake.notify_all();
}

void QORMainLoop::RemoveReactingQueue(QORThrMessageQueue* queue) {
    if (!queue) return;
    LoopState& s = State();
    std::unique_lock<std::mutex> lock(s.mutex);
    s.queues.erase(std::remove_if(s.queues.begin(), s.queues.end(),
                                  [&](const ReactingQueue& r) { return r.queue == queue; }),
                   s.queues.end());
    // A delivery from this queue that runs on another thread must end before
    // the caller goes on (typically to destroy the queue). One on this very
    // thread is the caller's own frame: waiting for it would never end.
    const auto self = std::this_thread::get_id();
    s.delivered.wait(lock, [&] {
        return std::none_of(s.deliveries.begin(), s.deliveries.end(), [&](const Delivery& d) {
            return d.queue == queue && d.thread != self;
        });
    });
}

void QORMainLoop::ScheduleDestruction(QORCommand* command) {
    if (!command) return;
    LoopState& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        command->SetNextDoomed(nullptr);
        if (s.doomedLast)
            s.doomedLast->SetNextDoomed(command);
        else
            s.doomedFirst = command;
        s.doomedLast = command;
        ++s.doomedCount;
        s.pending = true;
    }
    s.wake.notify_all();
}

int QORMainLoop::PendingDestructions() {
    LoopState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.doomedCount;
}
