// QORP2PIncompleteExpiry.h - drops the incomplete messages whose time-out
// passed (QORP2PCoreSettings::incompleteExpiryMs) even when no chunk comes.
//
// The reassembly looks at the time-outs whenever a chunk arrives. A message
// whose later chunks never come (its sender was refused at a later chunk
// and gave up, or died) would otherwise be held until traffic resumes, so
// a transport's receive thread calls Run after each poll. Each message
// dropped so is counted in QORP2PCoreCounts::messagesExpired.
//
// Any thread; takes the reassembly's lock briefly.
#pragma once

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORP2PIncompleteExpiry {
  public:
    static void Run();
};
