#include "receive/DeliverReceivedMessage.h"

#include <cstdio>
#include <new>

#include "platform/p2p/QORP2PPeer.h"
#include "platform/threads/QORCallbacks.h"
#include "platform/threads/QORMainThreadMessageQueue.h"
#include "platform/threads/QORThrMessage.h"
#include "receive/QORP2PReceiveDataNotif.h"

void DeliverReceivedMessage(QORThrMessage* message) {
    if (!message) return;
    QORP2PPeer* peer = QORP2PPeer::GetLocalPeer();
    if (!peer) {
        message->Release();
        return;
    }
    // Class-level operator new: null when memory ran out. The message is
    // then given up unpublished, said and counted as the main-thread queue
    // does with its own.
    QORP2PReceiveDataNotif* notification = new QORP2PReceiveDataNotif(message);
    if (!notification) {
        std::fputs("DeliverReceivedMessage: out of memory, a received message was dropped\n",
                   stderr);
        QORMainThreadMessageQueue::CountDroppedForMemory();
        message->Release();
        return;
    }
    // Memory that runs out on the way (the callbacks' list, the core's
    // reassembly) drops this message, said and counted like the above; the
    // notification and the message go back either way, and no exception
    // leaves the main loop's pass.
    try {
        DispatchCallbacks(peer->GetP2PPublisher(), notification);
    } catch (const std::bad_alloc&) {
        std::fputs("DeliverReceivedMessage: out of memory, a received message was dropped\n",
                   stderr);
        QORMainThreadMessageQueue::CountDroppedForMemory();
    }
    notification->Release();
    message->Release();
}
