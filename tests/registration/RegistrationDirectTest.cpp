// RegistrationDirectTest.cpp - the registration objects linked straight into
// the test, for what only the inside shows: the tie classes' descriptions
// and caches, the late types of every class of the library, and the live
// endpoint count. The module's load-time entries are made by this
// executable's own static initialisers. A tie class's description and cache
// stay for the life of the process once made: the tests of the first ones
// start a process of their own (QORFreshProcess), whatever ran before them.
#include <gtest/gtest.h>

#include <string>

#include "endpoints/QORP2PHTTPEndPoint.h"
#include "endpoints/QORP2PHTTPMultiCastEndPoint.h"
#include "endpoints/QORP2PHTTPUniCastEndPoint.h"
#include "platform/p2p/QORP2PPeer.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORFillDictionary.h"
#include "platform/runtime/QORICreateInstance.h"
#include "platform/runtime/QORTie.h"
#include "platform/threads/QORNotification.h"
#include "receive/QORP2PReceiveDataNotif.h"
#include "registration/QORP2PHTTPMultiCastEndPoint_CreateExt.h"
#include "registration/QORP2PHTTPUniCastEndPoint_CreateExt.h"
#include "registration/TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt.h"
#include "registration/TIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt.h"
#include "tests/support/QORFreshProcess.h"

namespace {

using GroupTie = TIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt;
using PeerTie = TIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt;

class RegistrationDirect : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(QORP2PPeer::Configure("registration", "http://127.0.0.1:9/p2p", &error))
            << error;
    }
    void TearDown() override {
        QORAllocationSeam::Disarm();
        QORP2PPeer::Reset();
    }
};

TEST_F(RegistrationDirect, LateTypesOfTheLibrary) {
    // Make one of each kind of object, so that every description exists.
    QORBaseUnknown* group = nullptr;
    QORBaseUnknown* peer = nullptr;
    QORP2PHTTPMultiCastEndPoint_CreateExt groupExtension;
    QORP2PHTTPUniCastEndPoint_CreateExt peerExtension;
    ASSERT_EQ(groupExtension.CreateInstance(&group), S_OK);
    ASSERT_EQ(peerExtension.CreateInstance(&peer), S_OK);

    const struct Row {
        QORMetaClass* description;
        const char* name;
        ENUMTypeOfClass kind;
        QORMetaClass* base;
        const char* extended;
        int size;
    } rows[] = {
        {QORP2PHTTPEndPoint::ClassMetaObject(), "QORP2PHTTPEndPoint", QORTypeOfClass_Component,
         QORBaseUnknown::MetaObject(), "QORnull", int(sizeof(QORP2PHTTPEndPoint))},
        {group->GetMetaObject(), "QORP2PHTTPMultiCastEndPoint", QORTypeOfClass_Component,
         QORBaseUnknown::MetaObject(), "QORnull", int(sizeof(QORP2PHTTPEndPoint))},
        {peer->GetMetaObject(), "QORP2PHTTPUniCastEndPoint", QORTypeOfClass_Component,
         QORBaseUnknown::MetaObject(), "QORnull", int(sizeof(QORP2PHTTPEndPoint))},
        {groupExtension.GetMetaObject(), "QORP2PHTTPMultiCastEndPoint_CreateExt",
         QORTypeOfClass_Extension, QORBaseUnknown::MetaObject(), "QORP2PHTTPMultiCastEndPoint",
         int(sizeof(QORBaseUnknown))},
        {peerExtension.GetMetaObject(), "QORP2PHTTPUniCastEndPoint_CreateExt",
         QORTypeOfClass_Extension, QORBaseUnknown::MetaObject(), "QORP2PHTTPUniCastEndPoint",
         int(sizeof(QORBaseUnknown))},
        {QORP2PReceiveDataNotif::ClassMetaObject(), "QORP2PReceiveDataNotif",
         QORTypeOfClass_Component, QORNotification::MetaObject(), "QORNull",
         int(sizeof(QORP2PReceiveDataNotif))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.description, nullptr);
        EXPECT_EQ(QORMetaClass::Find(row.name), row.description);
        EXPECT_STREQ(row.description->GetClassName(), row.name);
        EXPECT_EQ(row.description->GetTypeOfClass(), row.kind);
        EXPECT_EQ(row.description->GetBaseClass(), row.base);
        EXPECT_STREQ(row.description->GetExtendedClassName(), row.extended);
        EXPECT_STREQ(row.description->GetFrameworkName(), "Communications");
        EXPECT_EQ(row.description->GetObjectSize(), row.size);
    }
    EXPECT_STREQ(groupExtension.IsA(), "QORP2PHTTPMultiCastEndPoint_CreateExt");
    EXPECT_TRUE(peerExtension.IsAKindOf("QORBaseUnknown"));
    EXPECT_FALSE(peerExtension.IsAKindOf("QORP2PHTTPUniCastEndPoint"));

    group->Release();
    peer->Release();
}

TEST_F(RegistrationDirect, TieClassCachesWhatTheRuntimeAnswered) {
    if (!QORFreshProcess::Here()) return;  // no tie of either class made yet
    QORICreateInstance* first =
        CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt(nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    QORBaseUnknown* cached = GroupTie::PeekCachedObject();
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(QORLastTieConstruct().cachedObject, nullptr);
    EXPECT_EQ(QORLastTieConstruct().result, cached);

    // The next tie hands the cached extension back and the runtime reuses
    // it: one extension per tie class, however many ties.
    QORICreateInstance* second =
        CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt(nullptr, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(QORLastTieConstruct().cachedObject, cached);
    EXPECT_EQ(GroupTie::PeekCachedObject(), cached);
    EXPECT_EQ(PeerTie::PeekCachedObject(), nullptr) << "each tie class has its own cache";

    first->Release();
    second->Release();
    // Released ties leave the cache as it is: the runtime keeps the object.
    EXPECT_EQ(GroupTie::PeekCachedObject(), cached);
}

TEST_F(RegistrationDirect, TieDescriptionThatCannotBeAllocatedIsTriedAgain) {
    if (!QORFreshProcess::Here()) return;  // no peer tie described yet
    {
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAfter(0, 1);
        EXPECT_EQ(PeerTie::MetaObject(), nullptr);
        EXPECT_EQ(QORAllocationSeam::FailedCount(), 1);
    }
    EXPECT_EQ(PeerTie::PeekMetaObject(), nullptr);
    QORMetaClass* description = PeerTie::MetaObject();
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(PeerTie::PeekMetaObject(), description);
    EXPECT_EQ(description->GetImplementingClass(),
              QORP2PHTTPUniCastEndPoint_CreateExt::ClassMetaObject());
}

TEST_F(RegistrationDirect, TieThatCannotBeAllocatedLeavesCacheAndDescription) {
    QORMetaClass* description = GroupTie::PeekMetaObject();
    QORBaseUnknown* cached = GroupTie::PeekCachedObject();
    const int constructs = QORTieConstructCount();
    {
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAll();
        EXPECT_EQ(
            CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt(nullptr, nullptr),
            nullptr);
        EXPECT_EQ(QORAllocationSeam::FailedCount(), 1) << "nothing asked for after the tie";
    }
    EXPECT_EQ(GroupTie::PeekMetaObject(), description);
    EXPECT_EQ(GroupTie::PeekCachedObject(), cached);
    EXPECT_EQ(QORTieConstructCount(), constructs);
}

TEST_F(RegistrationDirect, ExtensionThatCannotBeAllocatedGivesNoEndpoint) {
    if (!QORFreshProcess::Here()) return;  // no peer tie made yet
    ASSERT_NE(PeerTie::MetaObject(), nullptr);
    QORICreateInstance* tie = nullptr;
    {
        // The tie is had; the extension the runtime asks for is not.
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAfter(1, 1);
        tie = CreateTIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt(nullptr, nullptr);
        EXPECT_EQ(QORAllocationSeam::FailedCount(), 1);
    }
    ASSERT_NE(tie, nullptr);
    EXPECT_EQ(PeerTie::PeekCachedObject(), nullptr);
    const int endPoints = QORP2PHTTPEndPoint::GetLiveEndPointCount();
    QORBaseUnknown* made = tie;  // anything but null
    EXPECT_EQ(tie->CreateInstance(&made), E_UNEXPECTED);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(QORP2PHTTPEndPoint::GetLiveEndPointCount(), endPoints);
    EXPECT_EQ(tie->Release(), 0u);

    // The next tie gets an extension and works.
    tie = CreateTIEQORICreateInstanceQORP2PHTTPUniCastEndPoint_CreateExt(nullptr, nullptr);
    ASSERT_NE(tie, nullptr);
    EXPECT_NE(PeerTie::PeekCachedObject(), nullptr);
    ASSERT_EQ(tie->CreateInstance(&made), S_OK);
    made->Release();
    tie->Release();
}

TEST_F(RegistrationDirect, EndpointThatCannotBeAllocatedChangesNothing) {
    QORP2PHTTPMultiCastEndPoint_CreateExt extension;
    const int endPoints = QORP2PHTTPEndPoint::GetLiveEndPointCount();
    QORHttpClient* client = QORP2PHTTPEndPoint::GetSharedHttpClient();
    QORBaseUnknown* made = &extension;  // anything but null
    {
        QORAllocationSeamGuard guard;
        QORAllocationSeam::FailAfter(0, 1);
        EXPECT_EQ(extension.CreateInstance(&made), E_UNEXPECTED);
    }
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(QORP2PHTTPEndPoint::GetLiveEndPointCount(), endPoints);
    EXPECT_EQ(QORP2PHTTPEndPoint::GetSharedHttpClient(), client);

    // Without the seam: one more live endpoint per call, each its own.
    QORBaseUnknown* a = nullptr;
    QORBaseUnknown* b = nullptr;
    ASSERT_EQ(extension.CreateInstance(&a), S_OK);
    ASSERT_EQ(extension.CreateInstance(&b), S_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(QORP2PHTTPEndPoint::GetLiveEndPointCount(), endPoints + 2);
    a->Release();
    b->Release();
    EXPECT_EQ(QORP2PHTTPEndPoint::GetLiveEndPointCount(), endPoints);
}

TEST_F(RegistrationDirect, CallContextIsRestoredAfterCreateInstance) {
    QORICreateInstance* tie =
        CreateTIEQORICreateInstanceQORP2PHTTPMultiCastEndPoint_CreateExt(nullptr, nullptr);
    ASSERT_NE(tie, nullptr);
    // An outer call through a tie in progress on this thread.
    QORBaseUnknown outer;
    Tie_StackCtx context;
    Tie_StackCtx::Run(&context, nullptr, &outer);
    ASSERT_EQ(Tie_StackCtx::Current(), &outer);

    QORBaseUnknown* made = nullptr;
    ASSERT_EQ(tie->CreateInstance(&made), S_OK);
    EXPECT_EQ(Tie_StackCtx::Current(), &outer) << "the inner call must put back what it found";
    *context.place = context.saved;
    EXPECT_EQ(Tie_StackCtx::Current(), nullptr);
    made->Release();
    tie->Release();
}

}  // namespace
