/*
 * Copies the receive-side counts out of the one QORP2PReassembly instance and forwards resets to
 * it.
 */
#include "platform/p2p/QORP2PCoreCounters.h"

#include "platform/p2p/QORP2PReassembly.h"

QORP2PCoreCounters QORP2PCoreCounters::Get() {
    QORP2PCoreCounters counters;
    static_cast<QORP2PCoreCounts&>(counters) = QORP2PReassembly::Instance().GetCounts();
    return counters;
}

void QORP2PCoreCounters::Reset() { QORP2PReassembly::Instance().ResetCounts(); }
