#include "platform/threads/QORMainThreadMessageQueue.h"

#include <cstdio>

#include "platform/threads/QORCommand.h"
#include "platform/threads/QORThrMessageNotification.h"

namespace {
std::atomic<long> droppedForMemory{0};
}  // namespace

long QORMainThreadMessageQueue::DroppedForMemory() { return droppedForMemory.load(); }

void QORMainThreadMessageQueue::CountDroppedForMemory() { droppedForMemory.fetch_add(1); }

QORMainThreadMessageQueue::QORMainThreadMessageQueue(const char* name) : QORThrMessageQueue(name) {}

QORMainThreadMessageQueue::~QORMainThreadMessageQueue() {
    destination_.store(nullptr);
    // Before the base's destructor, so that the loop stops using this queue
    // while it is still whole.
    QORThrMessageQueue::CeaseReactingFromMainLoop();
}

void QORMainThreadMessageQueue::SetDestinationCommand(QORCommand* command) {
    destination_.store(command);
}

QORCommand* QORMainThreadMessageQueue::GetDestinationCommand() const { return destination_.load(); }

int QORMainThreadMessageQueue::MessageHandler(QORThrMessage* message) {
    if (!message) return 0;
    QORCommand* command = destination_.load();
    if (!command) {
        message->Release();
        return 0;
    }
    // The notification holds a reference of its own; the one we were given
    // goes to the receiver with it.
    QORThrMessageNotification* notification = new QORThrMessageNotification(message);
    if (!notification) {
        // Not lost silently: the message cannot be handed over without it.
        std::fprintf(stderr, "QORMainThreadMessageQueue: out of memory, a %s was dropped\n",
                     message->GetMessageClassName());
        CountDroppedForMemory();
        message->Release();
        return -1;
    }
    const int taken = command->ReceiveNotification(nullptr, notification);
    if (!taken) message->Release();
    notification->Release();
    return taken;
}
