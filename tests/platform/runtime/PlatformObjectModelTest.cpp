// The object model: counting, class descriptions, the allocation seam.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORBaseUnknown.h"
#include "platform/runtime/QORGetEnv.h"
#include "platform/runtime/QORICreateInstance.h"
#include "platform/runtime/QORMetaClass.h"
#include "platform/threads/QORNotification.h"
#include "tests/support/QORTestPosix.h"

namespace {

// Shared by the tests that count destructions, and atomic because the last Release may run on
// either thread. Those tests set it to zero before they rely on it, since other tests destroy
// probes too.
std::atomic<int> gDestroyed{0};

// Counts its destructions and reads, in its destructor, what the owners
// wrote, so that a missing acquire on the last Release shows under TSan.
class Probe : public QORBaseUnknown {
  public:
    ~Probe() override {
        sum = written[0] + written[1];
        ++gDestroyed;
    }
    // Plain ints, not atomics: each thread writes its own element before its Release, so only the
    // ordering inside the counter makes the destructor's reads free of a race.
    int written[2] = {0, 0};
    int sum = 0;
};

// Two threads start together as closely as a spin can make them.
template <class A, class B>
void RunTogether(A a, B b) {
    std::atomic<int> ready{0};
    std::thread t1([&] {
        ++ready;
        // Neither body starts until both threads have counted themselves in. Without this the
        // first thread could finish before the second exists, and nothing would overlap.
        while (ready.load() < 2) {
        }
        a();
    });
    std::thread t2([&] {
        ++ready;
        while (ready.load() < 2) {
        }
        b();
    });
    // After the joins the caller can read what the threads wrote without further synchronisation.
    t1.join();
    t2.join();
}

TEST(PlatformObjectModel, LastOfTwoConcurrentReleasesDestroysExactlyOnce) {
    gDestroyed = 0;
    const int rounds = 300;
    for (int i = 0; i < rounds; ++i) {
        Probe* p = new Probe;
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->GetRefCount(), 1);
        // The count is now 2, one reference for each thread, so each may release without knowing
        // about the other.
        p->AddRef();
        // 99 is a value that no correct Release gives here, so a result that was never stored
        // spoils the sum below.
        std::atomic<ULONG> left1{99}, left2{99};
        RunTogether(
            [&] {
                // The write has to come before the Release: afterwards the other thread may
                // already have destroyed the probe.
                p->written[0] = 1;
                left1 = p->Release();
            },
            [&] {
                p->written[1] = 2;
                left2 = p->Release();
            });
        // One of the two saw 1 left, the other 0.
        EXPECT_EQ(left1 + left2, 1u);
    }
    EXPECT_EQ(gDestroyed.load(), rounds);
}

TEST(PlatformObjectModel, ConcurrentAddRefAndReleaseKeepTheCount) {
    Probe* p = new Probe;
    gDestroyed = 0;
    auto churn = [p] {
        // Every AddRef is paired with a Release while the creator's reference stays, so the count
        // moves between 1 and 3 and never reaches zero. A lost update among the 40000 pairs would
        // leave a count other than 1 or destroy the probe early.
        for (int i = 0; i < 20000; ++i) {
            p->AddRef();
            p->Release();
        }
    };
    RunTogether(churn, churn);
    EXPECT_EQ(p->GetRefCount(), 1);
    EXPECT_EQ(gDestroyed.load(), 0);
    // Gives up the creator's reference, the only one left, so this call alone destroys the probe.
    EXPECT_EQ(p->Release(), 0u);
    EXPECT_EQ(gDestroyed.load(), 1);
}

TEST(PlatformObjectModel, QueryInterfaceAnswersItselfCountedOrNothing) {
    Probe* p = new Probe;
    // Starts as a non-null junk value, so that a query which leaves the result untouched is told
    // apart from one that sets it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(p->QueryInterface("QORBaseUnknown", &out), S_OK);
    EXPECT_EQ(out, p);
    // The successful query added a reference for its caller: 1 + 1 = 2. The Release below gives it
    // back.
    EXPECT_EQ(p->GetRefCount(), 2);
    p->Release();
    out = reinterpret_cast<void*>(1);
    // A refused query has to clear the result and leave the count alone; the count of 1 checked at
    // the end covers both refusals, by name and by identifier.
    EXPECT_EQ(p->QueryInterface("QORNotification", &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(p->QueryInterface(IID_QORICreateInstance, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(p->GetRefCount(), 1);
    p->Release();
}

TEST(PlatformMetaClass, SameNameGivesTheSameDescriptionMadeOnce) {
    QORMetaClass* base = QORBaseUnknown::MetaObject();
    // Taken after the base description was fetched, because that first request may itself create
    // one and would upset the before + 1 below.
    const int before = QORMetaClass::CreatedCount();
    EXPECT_EQ(QORMetaClass::Find("PlatformTestLateType"), nullptr);
    QORMetaClass* a = fct_RetrieveMetaObject("PlatformTestLateType", QORTypeOfClass_Component, base,
                                             "QORnull", "Communications", 48);
    ASSERT_NE(a, nullptr);
    // Different arguments later do not change what was made first.
    QORMetaClass* b = fct_RetrieveMetaObject("PlatformTestLateType", QORTypeOfClass_Extension,
                                             nullptr, "Other", "Other", 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(QORMetaClass::Find("PlatformTestLateType"), a);
    EXPECT_EQ(QORMetaClass::CreatedCount(), before + 1);
    EXPECT_STREQ(a->GetClassName(), "PlatformTestLateType");
    EXPECT_EQ(a->GetTypeOfClass(), QORTypeOfClass_Component);
    EXPECT_EQ(a->GetBaseClass(), QORBaseUnknown::MetaObject());
    EXPECT_STREQ(a->GetExtendedClassName(), "QORnull");
    EXPECT_STREQ(a->GetFrameworkName(), "Communications");
    EXPECT_EQ(a->GetObjectSize(), 48);
    // A null name gives no description at all, not a nameless one.
    EXPECT_EQ(fct_RetrieveMetaObject(nullptr, QORTypeOfClass_Component, nullptr, "", "", 0),
              nullptr);
}

TEST(PlatformMetaClass, ConcurrentFirstRequestsAgreeOnOneDescription) {
    // One slot for each thread, so the writes do not collide; they are compared only after both
    // threads were joined.
    QORMetaClass* seen[2] = {nullptr, nullptr};
    auto ask = [](QORMetaClass** out) {
        // Captures the pointer by value, since the parameter is gone by the time the returned
        // callable runs.
        return [out] {
            *out = fct_RetrieveMetaObject("PlatformRacedLateType", QORTypeOfClass_Component,
                                          nullptr, "QORnull", "Tests", 4);
        };
    };
    RunTogether(ask(&seen[0]), ask(&seen[1]));
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
}

TEST(PlatformMetaClass, IsAKindOfFollowsTheChainOfBases) {
    QORMetaClass* notification = QORNotification::MetaObject();
    ASSERT_NE(notification, nullptr);
    // Makes a chain of three: PlatformTestNotif, then QORNotification, then QORBaseUnknown. The
    // cases below walk it from the derived end.
    QORMetaClass* derived = fct_RetrieveMetaObject("PlatformTestNotif", QORTypeOfClass_Component,
                                                   notification, "QORNull", "Tests", 8);
    // The first three names are the links of the chain. "QORNotif" is only the beginning of one,
    // so it shows that whole names are compared; an empty or null name matches nothing.
    struct Case {
        const char* name;
        int expected;
    } cases[] = {
        {"PlatformTestNotif", 1},
        {"QORNotification", 1},
        {"QORBaseUnknown", 1},
        {"QORNotif", 0},
        {"", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases) {
        // IsAKindOf returns an int, so both sides are reduced to true or false and any non-zero
        // answer counts as yes.
        EXPECT_EQ(derived->IsAKindOf(c.name) != 0, c.expected != 0) << (c.name ? c.name : "(null)");
    }
    // The relation runs from derived to base only.
    EXPECT_FALSE(QORBaseUnknown::MetaObject()->IsAKindOf("QORNotification"));
}

TEST(PlatformMetaClass, PlatformDescriptionsNameThemselves) {
    QORMetaClass* base = QORBaseUnknown::MetaObject();
    QORMetaClass* notification = QORNotification::MetaObject();
    QORMetaClass* create = QORICreateInstance::MetaObject();
    EXPECT_STREQ(base->GetClassName(), "QORBaseUnknown");
    EXPECT_STREQ(notification->GetClassName(), "QORNotification");
    EXPECT_EQ(notification->GetBaseClass(), base);
    EXPECT_STREQ(create->GetClassName(), "QORICreateInstance");
    EXPECT_EQ(create->GetTypeOfClass(), QORTypeOfClass_Interface);
    EXPECT_EQ(create->GetBaseClass(), base);
    EXPECT_EQ(QORBaseUnknown::MetaObject(), base);

    QORNotification* n = new QORNotification(3);
    EXPECT_STREQ(n->IsA(), "QORNotification");
    EXPECT_TRUE(n->IsAKindOf("QORBaseUnknown"));
    EXPECT_EQ(n->GetKind(), 3);
    n->Release();
}

TEST(PlatformMetaClass, InterfaceFormCarriesIdentifierAndImplementingClass) {
    QORMetaClass* impl =
        fct_RetrieveMetaObject("PlatformTestImpl", QORTypeOfClass_Extension,
                               QORBaseUnknown::MetaObject(), "PlatformTestHost", "Tests", 8);
    // Made directly with new instead of through fct_RetrieveMetaObject, so it can carry the
    // interface's own class name beside the description already known under that name.
    QORMetaClass* tie =
        new QORMetaClass(&IID_QORICreateInstance, "QORICreateInstance",
                         QORICreateInstance::MetaObject(), impl, QORTypeOfClass_TIE);
    ASSERT_NE(tie, nullptr);
    EXPECT_STREQ(tie->GetClassName(), "QORICreateInstance");
    EXPECT_EQ(tie->GetTypeOfClass(), QORTypeOfClass_TIE);
    EXPECT_EQ(tie->GetBaseClass(), QORICreateInstance::MetaObject());
    EXPECT_EQ(tie->GetImplementingClass(), impl);
    EXPECT_TRUE(tie->GetIID() == IID_QORICreateInstance);
    // Reached in two steps: the tie's base is the interface's description, whose base is
    // QORBaseUnknown.
    EXPECT_TRUE(tie->IsAKindOf("QORBaseUnknown"));
    // Not registered by name: the library owns it.
    EXPECT_NE(QORMetaClass::Find("QORICreateInstance"), tie);
    delete tie;
}

TEST(PlatformAllocationSeam, FailsExactlyTheChosenAllocations) {
    // Stands before the arming, so that leaving the test by any path disarms the seam for the
    // tests that follow.
    QORAllocationSeamGuard guard;
    // The first number is how many allocations pass, the second how many then fail: one succeeds,
    // two fail, and the fourth succeeds again.
    QORAllocationSeam::FailAfter(1, 2);
    Probe* first = new Probe;   // let through
    Probe* second = new Probe;  // fails
    Probe* third = new Probe;   // fails
    Probe* fourth = new Probe;  // the seam is spent
    EXPECT_NE(first, nullptr);
    // A failed new of these classes gives null instead of throwing, so the pointer is what has to
    // be tested.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_NE(fourth, nullptr);
    EXPECT_EQ(QORAllocationSeam::FailedCount(), 2);
    // An EXPECT does not end the test, so the pointers may still be null here if a check above
    // failed.
    if (first) first->Release();
    if (fourth) fourth->Release();
}

TEST(PlatformAllocationSeam, FailAllUntilDisarmedCoversDescriptions) {
    {
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAll();
        // The results are not kept: under the armed seam they are null, so there is nothing to
        // release.
        EXPECT_EQ(new Probe, nullptr);
        EXPECT_EQ(new QORNotification, nullptr);
        // A description that cannot be made is not remembered as missing.
        EXPECT_EQ(fct_RetrieveMetaObject("PlatformSeamLateType", QORTypeOfClass_Component, nullptr,
                                         "QORnull", "Tests", 4),
                  nullptr);
        EXPECT_EQ(QORMetaClass::Find("PlatformSeamLateType"), nullptr);
        EXPECT_TRUE(QORAllocationSeam::ShouldFail());
        // One failure each for the probe, the notification and the description. It is a lower
        // bound because the direct question above may count as well.
        EXPECT_GE(QORAllocationSeam::FailedCount(), 3);
    }
    // The guard disarmed it.
    EXPECT_FALSE(QORAllocationSeam::ShouldFail());
    // The same name now succeeds, which it could not if the earlier failure had left an entry
    // behind.
    EXPECT_NE(fct_RetrieveMetaObject("PlatformSeamLateType", QORTypeOfClass_Component, nullptr,
                                     "QORnull", "Tests", 4),
              nullptr);
    Probe* p = new Probe;
    ASSERT_NE(p, nullptr);
    p->Release();
}

// Tells three states apart: unset gives null, empty gives an empty text, and "0" comes back as
// text without being read as a number or a switch.
TEST(PlatformEnvironment, UnsetIsNullAndEmptyIsSet) {
    ::unsetenv("QOR_PLATFORM_TEST_VAR");
    EXPECT_EQ(QORGetEnv("QOR_PLATFORM_TEST_VAR"), nullptr);
#if !defined(_WIN32)
    // Windows' C runtime cannot hold an empty value: setting one unsets it.
    ::setenv("QOR_PLATFORM_TEST_VAR", "", 1);
    ASSERT_NE(QORGetEnv("QOR_PLATFORM_TEST_VAR"), nullptr);
    EXPECT_STREQ(QORGetEnv("QOR_PLATFORM_TEST_VAR"), "");
#endif
    ::setenv("QOR_PLATFORM_TEST_VAR", "0", 1);
    EXPECT_STREQ(QORGetEnv("QOR_PLATFORM_TEST_VAR"), "0");
    ::unsetenv("QOR_PLATFORM_TEST_VAR");
    EXPECT_EQ(QORGetEnv(nullptr), nullptr);
}

}  // namespace
