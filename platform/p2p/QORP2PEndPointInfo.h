// QORP2PEndPointInfo.h - a destination endpoint, as SendToPeer takes it.
#pragma once

#include "platform/runtime/QORCompat.h"

struct QORP2PEndPointInfo {
    unsigned int address = 0;  // IPv4, network byte order
    unsigned short port = 0;   // network byte order
};
