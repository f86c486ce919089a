/*
 * Answers null for a null or empty name without calling getenv.
 */
#include "platform/runtime/QORGetEnv.h"

#include <cstdlib>

const char* QORGetEnv(const char* name) {
    if (!name || !*name) return nullptr;
    return std::getenv(name);
}
