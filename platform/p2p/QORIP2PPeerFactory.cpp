/*
 * Forwards the transports' lookup of the local peer to QORP2PPeer.
 */
#include "platform/p2p/QORIP2PPeerFactory.h"

#include "platform/p2p/QORP2PPeer.h"

QORIP2PPeer* QORIP2PPeerFactory::GetLocalPeer() { return QORP2PPeer::GetLocalPeer(); }
