// QORMsgGuessLimits.h - how many refusals one address gets before its
// refusals are answered 429 at once, and how fast its allowance grows back
// (auth/QORMsgGuessLimiter.h says how they are applied).
//
// Kept apart from the limiter so that the settings can carry them without
// the settings' room depending on auth/.
#pragma once

#include <cstddef>

struct QORMsgGuessLimits {
    std::size_t maxAddresses = 4096;  // addresses (or IPv6 /64s) remembered at most
    double burst = 10;                // refusals with their own answer, at first
    double refillPerSecond = 1;       // allowance regained per second
};
