#include "receive/QORP2PHTTPMainThreadMQ.h"

#include <chrono>
#include <utility>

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
    std::unique_lock<std::mutex> lock(slotsMutex_);
    while (unfinished_ >= bound) {
        if (running.load(std::memory_order_acquire) == 0) return false;
        finished_.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
    }
    return true;
}

int QORP2PHTTPMainThreadMQ::PutMsg(QORThrMessage_var message) {
    // Counted before it is queued: the main loop may take and deliver it
    // before the base's PutMsg has returned.
    {
        std::lock_guard<std::mutex> lock(slotsMutex_);
        unfinished_++;
    }
    const int result = QORMainThreadMessageQueue::PutMsg(std::move(message));
    if (result != 0) Finished(1);
    return result;
}

QORThrMessage* QORP2PHTTPMainThreadMQ::GetFirstMessage() {
    QORThrMessage* message = QORMainThreadMessageQueue::GetFirstMessage();
    if (message) Finished(1);
    return message;
}

QORThrMessage* QORP2PHTTPMainThreadMQ::GetLastMessage() {
    QORThrMessage* message = QORMainThreadMessageQueue::GetLastMessage();
    if (message) Finished(1);
    return message;
}

int QORP2PHTTPMainThreadMQ::GetMessages(QORThrMessage** messages, int capacity) {
    const int taken = QORMainThreadMessageQueue::GetMessages(messages, capacity);
    if (taken > 0) Finished(taken);
    return taken;
}

int QORP2PHTTPMainThreadMQ::MessageHandler(QORThrMessage* message) {
    // The next poll acknowledges this message: it waits until the delivery,
    // and the application's handler in it, has returned. The polling thread
    // is idle meanwhile; what the process has not handled stays at the
    // dispatcher.
    const int handled = QORMainThreadMessageQueue::MessageHandler(message);
    Finished(1);
    return handled;
}

int QORP2PHTTPMainThreadMQ::Unfinished() {
    std::lock_guard<std::mutex> lock(slotsMutex_);
    return unfinished_;
}

void QORP2PHTTPMainThreadMQ::Finished(int count) {
    {
        std::lock_guard<std::mutex> lock(slotsMutex_);
        unfinished_ -= count;
    }
    finished_.notify_all();
}

int QORP2PHTTPMainThreadMQ::LiveCount() { return liveQueues.load(std::memory_order_relaxed); }
