/*
 * Hands out the local peer by forwarding to QORP2PPeer.
 */
#include "QORIP2PPeerFactory.h"

#include "QORP2PPeer.h"

QORIP2PPeer* QORIP2PPeerFactory::GetLocalPeer() { return QORP2PPeer::GetLocalPeer(); }
