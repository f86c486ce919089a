// QORP2PBuildLocalAdrs.h - the local host's IPv4 address as text.
#pragma once

#include "platform/runtime/QORCompat.h"

// Writes the dotted IPv4 text of this host (its first non-loopback IPv4
// address, else "127.0.0.1") into `buffer`, which holds 20 zeroed bytes.
// Answers 0, or negative for a null buffer.
QOR_PLATFORM_API long QORP2PBuildLocalAdrs(char* buffer);
