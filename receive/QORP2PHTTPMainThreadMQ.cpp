#include "receive/QORP2PHTTPMainThreadMQ.h"

#include <chrono>

#include "platform/runtime/QORSystem.h"

namespace {
std::atomic<int> liveQueues{0};
}  // namespace

QORP2PHTTPMainThreadMQ::QORP2PHTTPMainThreadMQ() : QORMainThreadMessageQueue(nullptr) {
    liveQueues.fetch_add(1, std::memory_order_relaxed);
}

QORP2PHTTPMainThreadMQ::~QORP2PHTTPMainThreadMQ() {
    liveQueues.fetch_sub(1, std::memory_order_relaxed);
}

bool QORP2PHTTPMainThreadMQ::WaitForRoom(int bound, const std::atomic<int32_t>& running) {
    if (waits_++ % kAffinityReadEvery == 0) onlyCpu_ = QORSystem::OnlyCpu();
    std::unique_lock<std::mutex> lock(takenMutex_);
    // The count is read under takenMutex_ as well as the base's own lock, so
    // a take announced by MessageHandler cannot slip between the check and
    // the wait. Takes from elsewhere (tests, the destructor) are seen within
    // a slice.
    while (GetCount() >= bound) {
        if (running.load(std::memory_order_acquire) == 0) {
            waiting_ = false;
            return false;
        }
        waiting_ = true;
        waiterCpu_ = onlyCpu_;
        taken_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    }
    waiting_ = false;
    return true;
}

int QORP2PHTTPMainThreadMQ::MessageHandler(QORThrMessage* message) {
    // The message is out of the queue already: the room is there now, and
    // a thread that has not started to wait sees it without a wake-up.
    bool wakeNow = false;
    {
        std::lock_guard<std::mutex> lock(takenMutex_);
        if (waiting_) wakeNow = waiterCpu_ < 0 || waiterCpu_ != QORSystem::CurrentCpu();
    }
    if (wakeNow) taken_.notify_all();
    const int handled = QORMainThreadMessageQueue::MessageHandler(message);
    if (!wakeNow) {
        // Also when nothing waited at the take: the thread may have begun
        // to wait since, and must not sit out a slice.
        { std::lock_guard<std::mutex> lock(takenMutex_); }
        taken_.notify_all();
    }
    return handled;
}

int QORP2PHTTPMainThreadMQ::LiveCount() { return liveQueues.load(std::memory_order_relaxed); }
