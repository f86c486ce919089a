#include "receive/QORP2PHTTPMainThreadMQ.h"

#include <chrono>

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
    std::unique_lock<std::mutex> lock(takenMutex_);
    // The count is read under takenMutex_ as well as the base's own lock, so
    // a take announced by MessageHandler cannot slip between the check and
    // the wait. Takes from elsewhere (tests, the destructor) are seen within
    // a slice.
    while (GetCount() >= bound) {
        if (running.load(std::memory_order_acquire) == 0) return false;
        taken_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    }
    return true;
}

int QORP2PHTTPMainThreadMQ::MessageHandler(QORThrMessage* message) {
    { std::lock_guard<std::mutex> lock(takenMutex_); }
    taken_.notify_all();
    return QORMainThreadMessageQueue::MessageHandler(message);
}

int QORP2PHTTPMainThreadMQ::LiveCount() { return liveQueues.load(std::memory_order_relaxed); }
