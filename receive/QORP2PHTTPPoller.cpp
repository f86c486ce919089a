#include "receive/QORP2PHTTPPoller.h"

#include <cstdint>
#include <new>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpRequestFields.h"
#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PFailure.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "receive/DeliverReceivedMessage.h"
#include "receive/QORP2PHTTPCommand.h"
#include "receive/QORP2PHTTPMainThreadMQ.h"
#include "receive/QORP2PHTTPThread.h"
#include "receive/QORP2PHTTPThreadContext.h"

namespace {

// The ordinary allocator, asking the platform's allocation seam first so
// that tests can walk every failure path of Start.
template <class T, class... Args>
T* NewOrNull(Args&&... args) {
    if (QORAllocationSeam::ShouldFail()) return nullptr;
    // A constructor that runs out of memory itself counts the same.
    try {
        return new (std::nothrow) T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

QORP2PHTTPPoller::QORP2PHTTPPoller() = default;

QORP2PHTTPPoller::~QORP2PHTTPPoller() {
    QORP2PReceiveDrain::Unregister(&drain_);
    Stop();
    // Only after the join: the command deletes the queue, which must outlive
    // the thread's last PutMsg. Until the main loop destroys the command,
    // messages still queued are delivered as usual.
    if (command_) {
        command_->RequestDelayedDestruction();
        command_ = nullptr;
    }
    context_ = nullptr;
    queue_ = nullptr;
}

void QORP2PHTTPPoller::Stop() {
    if (!thread_) return;
    // The stop comes before Join, or Join would never return; the thread
    // deletes the context as it ends.
    context_->RequestStop();
    thread_->Join();
    delete thread_;
    thread_ = nullptr;
    context_ = nullptr;
}

bool QORP2PHTTPPoller::AcknowledgeReceived(int boundMs) {
    // A poll still going out would race the acknowledgement.
    if (thread_) return false;
    if (pollState_.Owed() == 0) return true;
    try {
        // A client of its own: the polling thread's went with the thread. A
        // client made without memory fails its Post.
        QORHttpClient client(nullptr, 1, 1);
        QORHttpRequestFields fields;
        const std::uint64_t sent = pollState_.Prepare(fields, true);
        // A dispatcher that does not answer must not hold the close up.
        fields.timeoutMs = boundMs > 0 ? boundMs : 1;
        const int result =
            client.Post(pollUrl_.CastToCharPtr(), nullptr, 0, fields, nullptr, nullptr, nullptr);
        pollState_.OnAnswer(sent, result, fields);
        return pollState_.Owed() == 0;
    } catch (const std::bad_alloc&) {
        // The message simply comes again next run, a duplicate the core drops.
        return false;
    }
}

HRESULT QORP2PHTTPPoller::Start(QORString& pollUrl) {
    // A second thread for the same peer would race the first for the
    // dispatcher's answers.
    if (thread_) return E_FAIL;

    // What may throw comes before anything is made.
    int maxQueued = 0;
    try {
        pollUrl_ = pollUrl;
        maxQueued = static_cast<int>(QORP2PCoreSettings::Get().receiveQueueMax);
    } catch (const std::bad_alloc&) {
        QORP2PFailure::SetOutOfMemory("for the poll URL");
        return E_FAIL;
    }

    QORP2PHTTPMainThreadMQ* queue = NewOrNull<QORP2PHTTPMainThreadMQ>();
    if (!queue) {
        command_ = nullptr;
        queue_ = nullptr;
        QORP2PFailure::SetOutOfMemory("for the receive queue");
        return E_FAIL;
    }

    // Class-level operator new: null when memory runs out. Not reacting yet,
    // so the queue can be deleted directly.
    QORP2PHTTPCommand* command = nullptr;
    try {
        command = new QORP2PHTTPCommand(&DeliverReceivedMessage, queue);
    } catch (const std::bad_alloc&) {
    }
    if (!command) {
        delete queue;
        QORP2PFailure::SetOutOfMemory("for the receive command");
        return E_FAIL;
    }

    QORP2PHTTPThreadContext* context = NewOrNull<QORP2PHTTPThreadContext>();
    if (!context) {
        // The command owns the queue now and is never deleted directly.
        command->RequestDelayedDestruction();
        QORP2PFailure::SetOutOfMemory("for the polling thread's context");
        return E_FAIL;
    }
    context->Running.store(1, std::memory_order_relaxed);
    context->Queue = queue;
    context->PollUrl = &pollUrl_;
    context->MaxQueued = maxQueued;
    context->PollState = &pollState_;

    QORP2PHTTPThread* thread = NewOrNull<QORP2PHTTPThread>(context);
    if (!thread) {
        delete context;
        command->RequestDelayedDestruction();
        QORP2PFailure::SetOutOfMemory("for the polling thread");
        return E_FAIL;
    }

    queue_ = queue;
    command_ = command;
    context_ = context;
    thread_ = thread;

    // A thread that cannot be started never runs its body, which would
    // have deleted the context: undo everything and stay idle.
    if (thread_->Run(0) != 0) {
        delete thread_;
        delete context_;
        command_->RequestDelayedDestruction();
        thread_ = nullptr;
        context_ = nullptr;
        command_ = nullptr;
        queue_ = nullptr;
        // No thread to be had is a shortage like memory, not the dispatcher's.
        QORP2PFailure::SetOutOfMemory("or threads: the polling thread could not be started");
        return E_FAIL;
    }
    QORP2PReceiveDrain::Register(&drain_);
    return S_OK;
}
