// Subscriptions on a publisher: who is called, in which order, and what a
// callback may do to the subscriptions while a dispatch runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/QORCallbacks.h"
#include "platform/threads/QORNotification.h"
#include "platform/threads/QORThrMessage.h"
#include "platform/threads/QORThrMessageNotification.h"

namespace {

// One callback as it was received. The class name is copied into a string; the pointers are kept
// only to be compared.
struct Call {
    std::string who;
    std::string notificationClass;
    void* data;
    QORNotification* notification;
    void* publisher;
    int reserved;
};

// The tests create subscribers as locals, so nobody may release their first reference: a count of
// zero would delete an object on the stack. The log must outlive the subscriber.
class Subscriber : public QORBaseUnknown {
  public:
    Subscriber(std::string name, std::vector<Call>* log) : name_(std::move(name)), log_(log) {}

    // The parameter list has to match QORCallbackMethod, because Method() converts only the class
    // part of the member pointer.
    void OnNotify(const char* notificationClass, void* data, QORNotification* notification,
                  void* publisher, int reserved) {
        // Logged before the action runs, so the call is on record whatever the action does to the
        // subscriptions.
        log_->push_back(Call{name_, notificationClass, data, notification, publisher, reserved});
        if (action) action();
    }

    static QORCallbackMethod Method() {
        // Turns a derived class's member pointer into one of the base. That is valid only while
        // the object registered with it really is a Subscriber.
        return static_cast<QORCallbackMethod>(&Subscriber::OnNotify);
    }

    std::function<void()> action;  // run inside the callback

  private:
    std::string name_;
    std::vector<Call>* log_;
};

std::vector<std::string> Names(const std::vector<Call>& log) {
    std::vector<std::string> names;
    for (const Call& c : log) names.push_back(c.who);
    return names;
}

class PlatformCallbacks : public ::testing::Test {
  protected:
    void TearDown() override {
        for (auto& [subscriber, cookie] : cookies_) RemoveCallback(subscriber, publisher_, cookie);
        EXPECT_EQ(QORCountCallbacks(publisher_), 0);
        publisher_->Release();
        otherPublisher_->Release();
    }

    // Without a publisher it uses the fixture's own. Only those subscriptions are remembered for
    // TearDown; one made on another publisher has to be removed by the test.
    int Subscribe(Subscriber* s, const char* notificationClass, void* data = nullptr,
                  QORBaseUnknown* publisher = nullptr) {
        if (!publisher) publisher = publisher_;
        const int cookie = AddCallback(s, publisher, notificationClass, Subscriber::Method(), data);
        if (publisher == publisher_) cookies_.push_back({s, cookie});
        return cookie;
    }

    QORBaseUnknown* publisher_ = new QORNotification;  // any object can publish
    QORBaseUnknown* otherPublisher_ = new QORNotification;
    std::vector<std::pair<Subscriber*, int>> cookies_;
    std::vector<Call> log_;
};

TEST_F(PlatformCallbacks, CallsExactlyTheSubscriptionsOfTheNotificationsClassInOrder) {
    Subscriber a("a", &log_), b("b", &log_), c("c", &log_), d("d", &log_);
    int dataA = 0;
    // a and c share a class and b, registered between them, has another, so the dispatch has to
    // skip b and still keep the order of subscription.
    const int ca = Subscribe(&a, "QORNotification", &dataA);
    const int cb = Subscribe(&b, "QORThrMessageNotification");
    const int cc = Subscribe(&c, "QORNotification");
    // Goes round Subscribe, so this test ends the subscription itself with cd below.
    const int cd =
        AddCallback(&d, otherPublisher_, "QORNotification", Subscriber::Method(), nullptr);
    for (int cookie : {ca, cb, cc, cd}) EXPECT_NE(cookie, 0);
    EXPECT_NE(ca, cb);
    EXPECT_NE(cb, cc);

    QORNotification* n = new QORNotification;
    DispatchCallbacks(publisher_, n);
    // An ASSERT, because the lines below index into the log.
    ASSERT_EQ(Names(log_), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(log_[0].notificationClass, "QORNotification");
    EXPECT_EQ(log_[0].data, &dataA);
    EXPECT_EQ(log_[0].notification, n);
    EXPECT_EQ(log_[0].publisher, publisher_);
    EXPECT_EQ(log_[0].reserved, 0);
    n->Release();

    log_.clear();
    QORThrMessage* m = new QORThrMessage;
    QORThrMessageNotification* mn = new QORThrMessageNotification(m);
    // The test drops its own reference before the dispatch, so from here on it is up to the
    // notification to keep the message alive.
    m->Release();
    DispatchCallbacks(publisher_, mn);
    // Only b is called: what counts is the class of the notification that was dispatched.
    EXPECT_EQ(Names(log_), (std::vector<std::string>{"b"}));
    mn->Release();

    RemoveCallback(&d, otherPublisher_, cd);
    EXPECT_EQ(QORCountCallbacks(otherPublisher_), 0);
}

TEST_F(PlatformCallbacks, ACallbackThatUnsubscribesItselfAndALaterOneIsSafe) {
    Subscriber a("a", &log_), b("b", &log_), c("c", &log_);
    const int ca = Subscribe(&a, "QORNotification");
    Subscribe(&b, "QORNotification");
    const int cc = Subscribe(&c, "QORNotification");
    // The first removal comes from inside the very call it ends, on the same thread. Waiting for
    // that call to return would never finish, so RemoveCallback must not wait here.
    a.action = [&] {
        RemoveCallback(&a, publisher_, ca);
        RemoveCallback(&c, publisher_, cc);
    };

    QORNotification* n = new QORNotification;
    DispatchCallbacks(publisher_, n);
    // c was removed before its turn: not called.
    EXPECT_EQ(Names(log_), (std::vector<std::string>{"a", "b"}));
    // Three subscriptions less the two removed leave b.
    EXPECT_EQ(QORCountCallbacks(publisher_), 1);

    log_.clear();
    DispatchCallbacks(publisher_, n);
    EXPECT_EQ(Names(log_), (std::vector<std::string>{"b"}));
    n->Release();
}

TEST_F(PlatformCallbacks, ASubscriptionAddedDuringADispatchStartsWithTheNext) {
    Subscriber a("a", &log_), late("late", &log_);
    Subscribe(&a, "QORNotification");
    // The action runs in both dispatches; without the flag the second would subscribe late again.
    bool added = false;
    a.action = [&] {
        if (!added) Subscribe(&late, "QORNotification");
        added = true;
    };
    QORNotification* n = new QORNotification;
    DispatchCallbacks(publisher_, n);
    EXPECT_EQ(Names(log_), (std::vector<std::string>{"a"}));
    log_.clear();
    DispatchCallbacks(publisher_, n);
    // The newcomer takes its turn after the older subscription.
    EXPECT_EQ(Names(log_), (std::vector<std::string>{"a", "late"}));
    n->Release();
}

TEST_F(PlatformCallbacks, OnlyTheOwnerEndsASubscriptionAndBadArgumentsGiveNoCookie) {
    Subscriber a("a", &log_), intruder("x", &log_);
    const int ca = Subscribe(&a, "QORNotification");
    // Each of the three calls gets one thing wrong, the owner, the cookie or the publisher, and
    // each has to leave the subscription in place.
    RemoveCallback(&intruder, publisher_, ca);  // not its cookie
    RemoveCallback(&a, publisher_, ca + 1000);  // unknown cookie
    RemoveCallback(&a, otherPublisher_, ca);    // wrong publisher
    EXPECT_EQ(QORCountCallbacks(publisher_), 1);

    // A cookie of 0 means that no subscription was made. Each call here leaves out one required
    // argument; the data pointer may be null.
    EXPECT_EQ(AddCallback(nullptr, publisher_, "QORNotification", Subscriber::Method(), nullptr),
              0);
    EXPECT_EQ(AddCallback(&a, nullptr, "QORNotification", Subscriber::Method(), nullptr), 0);
    EXPECT_EQ(AddCallback(&a, publisher_, nullptr, Subscriber::Method(), nullptr), 0);
    EXPECT_EQ(AddCallback(&a, publisher_, "QORNotification", nullptr, nullptr), 0);
    DispatchCallbacks(publisher_, nullptr);  // nothing to publish: no call
    EXPECT_TRUE(log_.empty());
}

// A subscriber that unsubscribes on one thread may die right after: a call
// of its callback under way on another thread must have returned by then.
TEST_F(PlatformCallbacks, UnsubscribingWaitsForACallRunningOnAnotherThread) {
    std::vector<Call> otherLog;  // written by the dispatching thread alone
    Subscriber a("a", &otherLog);
    // Atomic because the callback sets them on the dispatching thread while the test reads them on
    // its own.
    std::atomic<bool> entered{false}, returned{false};
    a.action = [&] {
        entered = true;
        // Keeps the callback running long enough for RemoveCallback to be called in the middle of
        // it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        returned = true;
    };
    const int cookie =
        AddCallback(&a, publisher_, "QORNotification", Subscriber::Method(), nullptr);
    ASSERT_NE(cookie, 0);

    QORNotification* notification = new QORNotification;
    std::thread dispatcher([&] { DispatchCallbacks(publisher_, notification); });
    // Waits in steps of a millisecond, at most 2000 of them, so a callback that never starts fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && !entered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered);
    RemoveCallback(&a, publisher_, cookie);
    // Has to be read before the join: after it the callback has finished in any case, and the
    // check would prove nothing.
    EXPECT_TRUE(returned) << "RemoveCallback returned while the callback still ran";
    dispatcher.join();
    notification->Release();
    // The log is read only once the thread that wrote it has been joined.
    EXPECT_EQ(otherLog.size(), 1u);
}

}  // namespace
