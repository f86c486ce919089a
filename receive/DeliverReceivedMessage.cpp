#include "receive/DeliverReceivedMessage.h"

#include "platform/p2p/QORP2PPeer.h"
#include "platform/threads/QORCallbacks.h"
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
    // then given up unpublished, as if nobody had subscribed.
    QORP2PReceiveDataNotif* notification = new QORP2PReceiveDataNotif(message);
    if (!notification) {
        message->Release();
        return;
    }
    DispatchCallbacks(peer->GetP2PPublisher(), notification);
    notification->Release();
    message->Release();
}
