#include "receive/QORP2PHTTPMainThreadMQ.h"

#include <atomic>

namespace {
std::atomic<int> liveQueues{0};
}  // namespace

QORP2PHTTPMainThreadMQ::QORP2PHTTPMainThreadMQ() : QORMainThreadMessageQueue(nullptr) {
    liveQueues.fetch_add(1, std::memory_order_relaxed);
}

QORP2PHTTPMainThreadMQ::~QORP2PHTTPMainThreadMQ() {
    liveQueues.fetch_sub(1, std::memory_order_relaxed);
}

int QORP2PHTTPMainThreadMQ::LiveCount() { return liveQueues.load(std::memory_order_relaxed); }
