// QORGetEnv.h - the runtime's environment lookup.
#pragma once

#include "platform/runtime/QORCompat.h"

// The value of environment variable `name`, or null when it is not set (an
// empty value is set). The text is the process environment's own: do not
// free it, and read it before the variable is changed.
QOR_PLATFORM_API const char* QORGetEnv(const char* name);
