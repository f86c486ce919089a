// ReceiveTestSupport.h - small helpers shared by the receive-path tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/threads/QORThrMessage.h"

namespace receive_test {

// The poll path the tests script on the test server.
inline constexpr const char* kPollPath = "/p2p/msgdispatcher/alice";

// Calls `done` every few milliseconds until it answers true or `bound`
// passes; answers its last result. For waits on other threads' work.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The bytes a QORP2PHTTPThrMessage holds.
std::string PayloadOf(QORThrMessage* message);

}  // namespace receive_test
