/*
 * Runs the reassembly's time-out sweep on its process-wide instance.
 */
#include "platform/p2p/QORP2PIncompleteExpiry.h"

#include "platform/p2p/QORP2PReassembly.h"

void QORP2PIncompleteExpiry::Run() { QORP2PReassembly::Instance().ExpireIdle(); }
