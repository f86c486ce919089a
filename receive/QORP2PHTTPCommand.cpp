/*
 * Links the main-thread queue to a delivery function: construction makes the command the queue's
 * destination and starts it reacting, each notification is unwrapped to its message for the
 * function, and destruction undoes both steps before deleting the queue.
 */
#include "receive/QORP2PHTTPCommand.h"

#include "platform/threads/QORThrMessageNotification.h"
#include "receive/QORP2PHTTPMainThreadMQ.h"

QORP2PHTTPCommand::QORP2PHTTPCommand(QORP2PHTTPDeliveryFunction deliver,
                                     QORP2PHTTPMainThreadMQ* queue)
    : QORCommand(nullptr, nullptr), deliver_(deliver), queue_(queue) {
    if (queue_) {
        queue_->SetDestinationCommand(this);
        queue_->ReactFromMainLoop();
    }
}

QORP2PHTTPCommand::~QORP2PHTTPCommand() {
    if (queue_) {
        // Detached first, so that the queue no longer points at this command while it is stopped
        // and deleted.
        queue_->SetDestinationCommand(nullptr);
        queue_->CeaseReactingFromMainLoop();
        delete queue_;
        queue_ = nullptr;
    }
}

int QORP2PHTTPCommand::ReceiveNotification(QORBaseUnknown* /*from*/,
                                           QORNotification* notification) {
    if (!notification) return 1;
    // The main-thread queue sends nothing else; a notification of another
    // class carries no message and is left alone.
    auto* delivery = dynamic_cast<QORThrMessageNotification*>(notification);
    if (!delivery) return 1;
    if (deliver_) deliver_(delivery->GetMessageVar().Get());
    return 1;
}
