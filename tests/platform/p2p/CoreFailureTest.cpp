// CoreFailureTest.cpp - the reason of a failure, per thread, and the one
// cause the host tells apart by it: memory that ran out in this process.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/p2p/QORP2PFailure.h"

namespace {

TEST(CoreFailure, OutOfMemoryIsSaidAtTheStartOfTheReasonAndOnlyThere) {
    QORP2PFailure::SetOutOfMemory("for the probe request");
    const std::string reason = QORP2PFailure::Take();
    EXPECT_EQ(reason, "out of memory for the probe request");
    EXPECT_EQ(QORP2PFailure::Take(), "") << "taken once";

    QORP2PFailure::SetOutOfMemory(nullptr);
    EXPECT_EQ(QORP2PFailure::Take(), "out of memory");

    const struct {
        const char* reason;
        bool outOfMemory;
    } cases[] = {
        {"out of memory for the probe request", true},
        {"out of memory: the HTTP client could not be set up", true},
        {"out of memory", true},
        // A dispatcher's answer quoted in the reason is its own trouble.
        {"HTTP 500: out of memory", false},
        {"cannot connect: 127.0.0.1: Connection refused", false},
        {"out of mem", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QORP2PFailure::IsOutOfMemory(c.reason), c.outOfMemory) << c.reason;
}

TEST(CoreFailure, EachThreadKeepsItsOwnReason) {
    QORP2PFailure::Set("this thread's");
    std::string other;
    std::thread([&] {
        QORP2PFailure::SetOutOfMemory("over there");
        other = QORP2PFailure::Take();
    }).join();
    EXPECT_EQ(other, "out of memory over there");
    EXPECT_EQ(QORP2PFailure::Take(), "this thread's");
}

}  // namespace
