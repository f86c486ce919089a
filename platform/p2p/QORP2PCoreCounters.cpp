#include "platform/p2p/QORP2PCoreCounters.h"

#include "platform/p2p/QORP2PReassembly.h"

QORP2PCoreCounters QORP2PCoreCounters::Get() { return QORP2PReassembly::Instance().GetCounters(); }

void QORP2PCoreCounters::Reset() { QORP2PReassembly::Instance().ResetCounters(); }
