// When a send is let through to a store that is behind: by the age of the
// oldest command out, at the bound and past it, and never with the bound off.
#include <gtest/gtest.h>

#include <optional>

#include "dispatcher/store/QORMsgStoreAdmission.h"

namespace {

using namespace std::chrono_literals;
using Clock = QORMsgStoreAdmission::Clock;

TEST(StoreAdmission, AdmitsWhileTheOldestCommandOutIsWithinTheBound) {
    struct Case {
        Clock::duration bound;
        std::optional<Clock::duration> oldestAge;  // none: nothing out
        bool admitted;
    } cases[] = {
        {200ms, std::nullopt, true},                                          // nothing out
        {200ms, 0ms, true},          {200ms, 200ms, true},                    // at the bound
        {200ms, 201ms, false},       {200ms, 10s, false},  {0ms, 10s, true},  // off
        {0ms, std::nullopt, true},
    };
    const Clock::time_point now = Clock::now();
    for (const Case& c : cases) {
        QORMsgStoreAdmission admission(c.bound);
        std::optional<Clock::time_point> sent;
        if (c.oldestAge) sent = now - *c.oldestAge;
        EXPECT_EQ(admission.Admit(sent, now), c.admitted)
            << "bound " << c.bound.count() << ", oldest "
            << (c.oldestAge ? std::to_string(c.oldestAge->count()) : "none");
        EXPECT_EQ(admission.Refused(), c.admitted ? 0u : 1u);
    }
}

TEST(StoreAdmission, CountsEveryRefusalAndAdmitsAgainOnceCaughtUp) {
    QORMsgStoreAdmission admission(100ms);
    const Clock::time_point now = Clock::now();
    EXPECT_FALSE(admission.Admit(now - 150ms, now));
    EXPECT_FALSE(admission.Admit(now - 150ms, now));
    EXPECT_TRUE(admission.Admit(now - 10ms, now));  // the old one was answered
    EXPECT_TRUE(admission.Admit(std::nullopt, now));
    EXPECT_EQ(admission.Refused(), 2u);
}

}  // namespace
