#include "platform/p2p/QORP2PReceiveDrain.h"

#include <mutex>

namespace {

// The registered side, under its mutex: registration and the calls come
// from the endpoints' thread, but a test may make pollers elsewhere.
std::mutex& SideMutex() {
    static std::mutex* mu = new std::mutex;  // never destroyed: pollers may end at exit
    return *mu;
}
QORP2PReceiveDrain* g_side = nullptr;

}  // namespace

void QORP2PReceiveDrain::Register(QORP2PReceiveDrain* side) {
    std::lock_guard lock(SideMutex());
    g_side = side;
}

void QORP2PReceiveDrain::Unregister(QORP2PReceiveDrain* side) {
    std::lock_guard lock(SideMutex());
    if (g_side == side) g_side = nullptr;
}

int QORP2PReceiveDrain::PendingNow() {
    std::lock_guard lock(SideMutex());
    return g_side ? g_side->Pending() : 0;
}

void QORP2PReceiveDrain::StopNow() {
    // Held across the stop, so that the side is not unregistered (and
    // destroyed) meanwhile; the side's own thread never takes this lock.
    std::lock_guard lock(SideMutex());
    if (g_side) g_side->StopReceiving();
}

bool QORP2PReceiveDrain::ConfirmNow(int boundMs) {
    std::lock_guard lock(SideMutex());
    return g_side ? g_side->ConfirmHandedOver(boundMs) : true;
}
