// Delivery on the main thread: the command that receives the queue's
// notifications, DeliverReceivedMessage, and the receive-data notification
// with its late type.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/QORP2PPeer.h"
#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORMetaClass.h"
#include "platform/threads/QORCallbacks.h"
#include "platform/threads/QORMainLoop.h"
#include "platform/threads/QORThrMessageNotification.h"
#include "receive/DeliverReceivedMessage.h"
#include "receive/QORP2PHTTPCommand.h"
#include "receive/QORP2PHTTPMainThreadMQ.h"
#include "receive/QORP2PHTTPThrMessage.h"
#include "receive/QORP2PReceiveDataNotif.h"
#include "tests/receive/ReceiveTestSupport.h"

using receive_test::PayloadOf;

namespace {

// A message that notes, as it gives up a reference, how many references the
// notification it was published in still has.
class WatchedMessage : public QORP2PHTTPThrMessage {
  public:
    WatchedMessage() : QORP2PHTTPThrMessage("watched", 7) {}
    ULONG Release() override {
        if (watched) notificationRefsAtRelease.push_back(watched->GetRefCount());
        return QORP2PHTTPThrMessage::Release();
    }
    QORNotification* watched = nullptr;
    std::vector<int> notificationRefsAtRelease;
};

// A subscriber as the endpoint is one: it reads the message, takes the
// payload and clears the notification's pointer.
class Subscriber : public QORBaseUnknown {
  public:
    void OnReceiveData(const char* notificationClass, void* /*data*/, QORNotification* notification,
                       void* /*publisher*/, int /*reserved*/) {
        classes.push_back(notificationClass ? notificationClass : "");
        auto* received = dynamic_cast<QORP2PReceiveDataNotif*>(notification);
        ASSERT_NE(received, nullptr);
        EXPECT_STREQ(received->IsA(), "QORP2PReceiveDataNotif");
        QORThrMessage* message = received->GetReceivedMessage();
        messages.push_back(message);
        payloads.push_back(message ? PayloadOf(message) : "<none>");
        if (keepNotification) {
            received->AddRef();
            kept = received;
            if (auto* watchedMessage = dynamic_cast<WatchedMessage*>(message))
                watchedMessage->watched = received;
        }
        received->ClearReceivedMessage();
        EXPECT_EQ(received->GetReceivedMessage(), nullptr);
    }

    int Subscribe() {
        QORP2PPeer* peer = QORP2PPeer::GetLocalPeer();
        return AddCallback(this, peer->GetP2PPublisher(), QORP2PReceiveDataNotif::ClassName(),
                           static_cast<QORCallbackMethod>(&Subscriber::OnReceiveData), nullptr);
    }

    std::vector<std::string> classes;
    std::vector<QORThrMessage*> messages;
    std::vector<std::string> payloads;
    bool keepNotification = false;
    QORP2PReceiveDataNotif* kept = nullptr;
};

class ReceiveDeliveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(QORP2PPeer::Configure("alice", "http://127.0.0.1:9/p2p", &error)) << error;
        subscriber_ = new Subscriber;
        cookie_ = subscriber_->Subscribe();
        ASSERT_NE(cookie_, 0);
    }
    void TearDown() override {
        if (QORP2PPeer* peer = QORP2PPeer::GetLocalPeer())
            RemoveCallback(subscriber_, peer->GetP2PPublisher(), cookie_);
        if (subscriber_->kept) subscriber_->kept->Release();
        subscriber_->Release();
        QORP2PPeer::Reset();
    }

    Subscriber* subscriber_ = nullptr;
    int cookie_ = 0;
};

TEST_F(ReceiveDeliveryTest, PublishesTheMessageThenReleasesNotificationBeforeMessage) {
    auto* message = new WatchedMessage;
    message->AddRef();  // the test's own, to look at the message afterwards
    subscriber_->keepNotification = true;

    DeliverReceivedMessage(message);  // hands over the other reference

    ASSERT_EQ(subscriber_->messages.size(), 1u);
    EXPECT_EQ(subscriber_->messages[0], message);
    EXPECT_EQ(subscriber_->classes[0], "QORP2PReceiveDataNotif");
    EXPECT_EQ(subscriber_->payloads[0], "watched");
    // When the message was released, the notification had already given up
    // its creator's reference: only the subscriber's was left.
    EXPECT_EQ(message->notificationRefsAtRelease, std::vector<int>{1});
    EXPECT_EQ(message->GetRefCount(), 1);
    message->watched = nullptr;
    message->Release();
}

TEST_F(ReceiveDeliveryTest, NullMessageDoesNothing) {
    DeliverReceivedMessage(nullptr);
    EXPECT_TRUE(subscriber_->messages.empty());
}

TEST_F(ReceiveDeliveryTest, WithoutALocalPeerTheMessageIsReleasedUnpublished) {
    RemoveCallback(subscriber_, QORP2PPeer::GetLocalPeer()->GetP2PPublisher(), cookie_);
    QORP2PPeer::Reset();
    ASSERT_EQ(QORP2PPeer::GetLocalPeer(), nullptr);
    QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy("x", 1);
    message->AddRef();
    DeliverReceivedMessage(message);
    EXPECT_EQ(message->GetRefCount(), 1);
    EXPECT_TRUE(subscriber_->messages.empty());
    message->Release();
}

TEST_F(ReceiveDeliveryTest, NotificationThatCannotBeMadeReleasesTheMessageUnpublished) {
    QORAllocationSeamGuard guard;
    QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy("x", 1);
    message->AddRef();
    QORAllocationSeam::FailAll();
    DeliverReceivedMessage(message);
    QORAllocationSeam::Disarm();
    EXPECT_GE(QORAllocationSeam::FailedCount(), 1);
    EXPECT_EQ(message->GetRefCount(), 1);
    EXPECT_TRUE(subscriber_->messages.empty());
    message->Release();
}

TEST_F(ReceiveDeliveryTest, WithNobodySubscribedTheMessageIsReleased) {
    RemoveCallback(subscriber_, QORP2PPeer::GetLocalPeer()->GetP2PPublisher(), cookie_);
    QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy("x", 1);
    message->AddRef();
    DeliverReceivedMessage(message);
    EXPECT_EQ(message->GetRefCount(), 1);
    message->Release();
}

// The command with a delivery function of the test's.
std::vector<QORThrMessage*> delivered;
void RecordDelivery(QORThrMessage* message) { delivered.push_back(message); }

TEST(ReceiveCommand, HandsTheQueuedMessageToItsDeliveryFunction) {
    delivered.clear();
    auto* queue = new QORP2PHTTPMainThreadMQ;
    auto* command = new QORP2PHTTPCommand(&RecordDelivery, queue);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(queue->GetDestinationCommand(), command);
    EXPECT_TRUE(queue->IsReacting());

    EXPECT_EQ(command->ReceiveNotification(nullptr, nullptr), 1);
    EXPECT_TRUE(delivered.empty());

    QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy("abc", 3);
    auto* notification = new QORThrMessageNotification(message);
    EXPECT_EQ(command->ReceiveNotification(nullptr, notification), 1);
    EXPECT_EQ(delivered, std::vector<QORThrMessage*>{message});
    notification->Release();
    message->Release();

    // Another class of notification carries no message: nothing delivered.
    auto* other = new QORNotification(0);
    EXPECT_EQ(command->ReceiveNotification(nullptr, other), 1);
    EXPECT_EQ(delivered.size(), 1u);
    other->Release();

    const int liveBefore = QORP2PHTTPMainThreadMQ::LiveCount();
    command->RequestDelayedDestruction();
    QORMainLoop::RunPending();
    EXPECT_EQ(QORMainLoop::PendingDestructions(), 0);
    EXPECT_EQ(QORP2PHTTPMainThreadMQ::LiveCount(), liveBefore - 1);
}

// Through the platform's main loop: what is put on the queue from another
// thread reaches the delivery function on the main thread, in order, and
// the delivery function's reference is the one left when the platform is
// done with its notification.
TEST(ReceiveCommand, MainLoopDeliversEachMessageWithOneReferenceForTheReceiver) {
    static std::vector<std::string> payloads;
    static std::vector<int> refsAtDelivery;
    static std::vector<std::thread::id> threads;
    static std::vector<QORThrMessage*> received;
    payloads.clear();
    refsAtDelivery.clear();
    threads.clear();
    received.clear();
    auto* queue = new QORP2PHTTPMainThreadMQ;
    auto* command = new QORP2PHTTPCommand(
        [](QORThrMessage* message) {
            payloads.push_back(PayloadOf(message));
            refsAtDelivery.push_back(message->GetRefCount());
            threads.push_back(std::this_thread::get_id());
            received.push_back(message);
        },
        queue);
    std::thread producer([queue] {
        for (const char* text : {"a", "b", "c"}) {
            QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy(text, 1);
            message->AddRef();  // the test's own, to count afterwards
            queue->PutMsg(QORThrMessage_var(message));
            message->Release();
        }
    });
    producer.join();
    ASSERT_TRUE(QORMainLoop::RunUntil([] { return payloads.size() == 3; }, 10000));
    EXPECT_EQ(payloads, (std::vector<std::string>{"a", "b", "c"}));
    for (std::thread::id id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    // At delivery: the test's, the receiver's and the notification handle's.
    EXPECT_EQ(refsAtDelivery, (std::vector<int>{3, 3, 3}));
    for (QORThrMessage* message : received) {
        // Left: the test's reference and the receiver's, which
        // DeliverReceivedMessage gives back.
        EXPECT_EQ(message->GetRefCount(), 2);
        message->Release();
        message->Release();
    }
    command->RequestDelayedDestruction();
    QORMainLoop::RunPending();
}

TEST(ReceiveDataNotif, HoldsTheMessageWithoutAReference) {
    QORP2PHTTPThrMessage* message = QORP2PHTTPThrMessage::CreateCopy("x", 1);
    auto* notification = new QORP2PReceiveDataNotif(message);
    ASSERT_NE(notification, nullptr);
    EXPECT_EQ(notification->GetReceivedMessage(), message);
    EXPECT_EQ(message->GetRefCount(), 1);
    EXPECT_EQ(notification->GetRefCount(), 1);
    EXPECT_EQ(notification->GetKind(), 0);
    // Destroyed while it still holds the message: neither released nor freed.
    EXPECT_EQ(notification->Release(), 0u);
    EXPECT_EQ(message->GetRefCount(), 1);
    EXPECT_EQ(PayloadOf(message), "x");
    message->Release();
}

// Under CTest each test runs in a process of its own, so the description is
// not made yet when it starts; run all in one process, an earlier test may
// have made it.
TEST(ReceiveDataNotif, AccessorTripleMakesTheDescriptionOnceFromItsRow) {
    const bool fresh = QORP2PReceiveDataNotif::PeekMetaObject() == nullptr;
    QORP2PReceiveDataNotif first(nullptr);
    // Making an object asks for no description; the first accessor does.
    if (fresh) {
        EXPECT_EQ(QORP2PReceiveDataNotif::PeekMetaObject(), nullptr);
    }
    QORP2PReceiveDataNotif second(nullptr);
    const char* name = first.IsA();
    const int made = QORMetaClass::CreatedCount();
    QORMetaClass* meta = first.GetMetaObject();
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(name, "QORP2PReceiveDataNotif");
    EXPECT_EQ(name, meta->GetClassName());
    EXPECT_EQ(second.GetMetaObject(), meta);
    EXPECT_EQ(QORP2PReceiveDataNotif::ClassMetaObject(), meta);
    EXPECT_EQ(QORP2PReceiveDataNotif::ClassName(), name);
    EXPECT_EQ(QORMetaClass::Find("QORP2PReceiveDataNotif"), meta);

    EXPECT_EQ(meta->GetTypeOfClass(), static_cast<ENUMTypeOfClass>(1));
    EXPECT_EQ(meta->GetBaseClass(), QORNotification::MetaObject());
    EXPECT_STREQ(meta->GetExtendedClassName(), "QORNull");
    EXPECT_STREQ(meta->GetFrameworkName(), "Communications");
    EXPECT_EQ(meta->GetObjectSize(), static_cast<int>(sizeof(QORP2PReceiveDataNotif)));

    EXPECT_NE(first.IsAKindOf("QORP2PReceiveDataNotif"), 0);
    EXPECT_NE(first.IsAKindOf("QORNotification"), 0);
    EXPECT_NE(second.IsAKindOf("QORBaseUnknown"), 0);
    EXPECT_EQ(first.IsAKindOf("QORP2PHTTPEndPoint"), 0);
    EXPECT_EQ(first.IsAKindOf("QORThrMessageNotification"), 0);
    // Later calls only read the pointer.
    EXPECT_EQ(QORMetaClass::CreatedCount(), made);
}

}  // namespace
