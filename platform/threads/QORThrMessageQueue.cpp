#include "platform/threads/QORThrMessageQueue.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/threads/QORMainLoop.h"

// The name is copied in the body, once the members (whose construction may
// throw) are made: a copy made before would be lost with the exception.
QORThrMessageQueue::QORThrMessageQueue(const char* name) : name_(nullptr) {
    name_ = ::strdup(name ? name : "");
}

QORThrMessageQueue::~QORThrMessageQueue() {
    // Qualified: a subclass's override is gone by now.
    QORThrMessageQueue::CeaseReactingFromMainLoop();
    // One at a time rather than swapped into a local deque, whose very
    // construction allocates: a destructor must not throw for want of
    // memory.
    for (;;) {
        QORThrMessage* message;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (messages_.empty()) break;
            message = messages_.front();
            messages_.pop_front();
        }
        message->Release();
    }
    std::free(name_);
}

int QORThrMessageQueue::PutMsg(QORThrMessage_var message) {
    QORThrMessage* m = message.Get();
    if (!m) return -1;
    bool reacting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        m->AddRef();  // the queue's own reference, until the message is taken out
        messages_.push_back(m);
        reacting = reacting_;
    }
    arrived_.notify_all();
    // Outside the queue's lock: the main loop takes its own lock before ours.
    if (reacting) QORMainLoop::Wake();
    return 0;
}

QORThrMessage* QORThrMessageQueue::GetFirstMessage() { return TakeFirstMessage(); }

QORThrMessage* QORThrMessageQueue::TakeFirstMessage() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return nullptr;
    QORThrMessage* m = messages_.front();
    messages_.pop_front();
    return m;
}

QORThrMessage* QORThrMessageQueue::GetLastMessage() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return nullptr;
    QORThrMessage* m = messages_.back();
    messages_.pop_back();
    return m;
}

int QORThrMessageQueue::GetMessages(QORThrMessage** messages, int capacity) {
    if (!messages || capacity <= 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    int taken = 0;
    while (taken < capacity && !messages_.empty()) {
        messages[taken++] = messages_.front();
        messages_.pop_front();
    }
    return taken;
}

int QORThrMessageQueue::Connect(const char*) { return -1; }

int QORThrMessageQueue::AcceptExternConnections(int) { return -1; }

int QORThrMessageQueue::SetPolicy(int policy) { return policy == 0 ? 0 : -1; }

int QORThrMessageQueue::Wait(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return !messages_.empty(); };
    if (timeoutMs < 0) {
        arrived_.wait(lock, ready);
        return 1;
    }
    return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready) ? 1 : 0;
}

int QORThrMessageQueue::ReactFromMainLoop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reacting_) return 0;
        reacting_ = true;
    }
    // Registering wakes the loop, so that messages already queued go out.
    QORMainLoop::AddReactingQueue(this);
    return 0;
}

int QORThrMessageQueue::CeaseReactingFromMainLoop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reacting_) return 0;
        reacting_ = false;
    }
    // Returns only when no delivery from this queue runs on another thread.
    QORMainLoop::RemoveReactingQueue(this);
    return 0;
}

int QORThrMessageQueue::MessageHandler(QORThrMessage* message) {
    if (message) message->Release();
    return 0;
}

int QORThrMessageQueue::MultipleMessagesHandler(QORThrMessage** messages, int count) {
    if (!messages) return 0;
    for (int i = 0; i < count; ++i) MessageHandler(messages[i]);
    return 0;
}

void* QORThrMessageQueue::GetHandler() { return nullptr; }

int QORThrMessageQueue::GetPort() { return -1; }

int QORThrMessageQueue::GetCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(messages_.size());
}

bool QORThrMessageQueue::IsReacting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reacting_;
}
