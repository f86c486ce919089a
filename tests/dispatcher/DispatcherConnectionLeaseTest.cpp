// The connection rule over a real memory store, without sockets: what a
// lease's end does to the mailbox, a closing answer's write that another
// connection's poll waits for, and an acknowledgement that rides on the
// connection's next poll.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/store/QORMsgConnectionLease.h"
#include "dispatcher/store/QORMsgMemoryStore.h"

namespace {

constexpr std::uint64_t kOld = 1, kNew = 2;

class ConnectionLease : public ::testing::Test {
  protected:
    // `later`: acknowledgements wait in later_ until RunLater (as on the
    // store strand); otherwise each one goes to the store at once.
    explicit ConnectionLease(bool later = false)
        : store_(QORMsgStore::Limits{}),
          polls_(store_, later ? QORMsgConnectionLease::Later([this](std::function<void()> f) {
                     later_.push_back(std::move(f));
                 })
                               : QORMsgConnectionLease::Later()) {
        for (const char* body : {"one", "two"})
            store_.PutToPeer(
                "bob", std::make_shared<const std::string>(body), "", "",
                [](QORMsgStore::Refusal r) { ASSERT_EQ(r, QORMsgStore::Refusal::None); });
    }

    // A poll for bob on `conn` under the connection rule; its answer, once
    // there, in the returned slot.
    std::shared_ptr<std::optional<QORMsgStore::Take>> Poll(std::uint64_t conn,
                                                           bool closes = false) {
        auto answer = std::make_shared<std::optional<QORMsgStore::Take>>();
        polls_.TakeForPoll("bob", conn, {}, closes, [answer](QORMsgStore::Take take) {
            *answer = std::move(take);
            return true;
        });
        return answer;
    }
    static std::string Body(const std::optional<QORMsgStore::Take>& t) {
        return t && t->body ? *t->body : "(none)";
    }
    std::uint64_t Queued() const { return store_.GetCounters().queuedMessages; }
    void RunLater() {
        auto queued = std::move(later_);
        later_.clear();
        for (auto& f : queued) f();
    }

    QORMsgMemoryStore store_;
    std::vector<std::function<void()>> later_;
    QORMsgConnectionLease polls_;
};

TEST_F(ConnectionLease, APollOnAnotherConnectionEndsTheLease) {
    EXPECT_EQ(Body(*Poll(kOld)), "one");
    EXPECT_EQ(Body(*Poll(kNew)), "one");  // the old answer was probably lost
    polls_.Acknowledge("bob", kOld);      // its late request: the lease is no longer its
    EXPECT_EQ(Queued(), 2u);
    polls_.Acknowledge("bob", kNew);
    EXPECT_EQ(Queued(), 1u);
    EXPECT_EQ(store_.GetCounters().messagesRedelivered, 1u);
    // A lease that ends otherwise leaves the head, answered again.
    EXPECT_EQ(Body(*Poll(kNew)), "two");
    polls_.ReleaseLease("bob", kNew);
    EXPECT_EQ(Queued(), 1u);
    EXPECT_EQ(Body(*Poll(kOld)), "two");
}

// While a leased answer is written on a connection that closes after it,
// a poll without an acknowledgement on another connection waits; the end
// of the write says what it gets.
TEST_F(ConnectionLease, APollWaitsForAClosingAnswersWrite) {
    struct Case {
        const char* what;
        bool written;  // the write ended in full (else it failed)
        const char* next;
        std::uint64_t queued;
    };
    for (const Case& c : {Case{"written", true, "two", 1}, Case{"failed", false, "one", 2}}) {
        SCOPED_TRACE(c.what);
        QORMsgMemoryStore store(QORMsgStore::Limits{});
        QORMsgConnectionLease polls(store);
        for (const char* body : {"one", "two"})
            store.PutToPeer("bob", std::make_shared<const std::string>(body), "", "",
                            [](QORMsgStore::Refusal) {});
        std::optional<QORMsgStore::Take> closing, waiting;
        auto into = [](std::optional<QORMsgStore::Take>& slot) {
            return [&slot](QORMsgStore::Take t) {
                slot = std::move(t);
                return true;
            };
        };
        polls.TakeForPoll("bob", kOld, {}, true, into(closing));
        ASSERT_EQ(Body(closing), "one");
        polls.TakeForPoll("bob", kNew, {}, false, into(waiting));
        EXPECT_FALSE(waiting);  // its client may have read "one" already
        if (c.written) {
            polls.Acknowledge("bob", kOld);
        } else {
            polls.ReleaseLease("bob", kOld);
        }
        EXPECT_EQ(Body(waiting), c.next);
        EXPECT_EQ(store.GetCounters().queuedMessages, c.queued);
    }
}

TEST_F(ConnectionLease, APollKeptForAWriteIsCancelledReplacedOrEndedOnce) {
    EXPECT_EQ(Body(*Poll(kOld, true)), "one");
    auto kept = Poll(kNew);
    EXPECT_TRUE(polls_.CancelTake("bob", kNew));
    EXPECT_FALSE(polls_.CancelTake("bob", kNew));
    polls_.Acknowledge("bob", kOld);
    EXPECT_FALSE(*kept);  // cancelled: never answered
    EXPECT_EQ(Queued(), 1u);

    EXPECT_EQ(Body(*Poll(kOld, true)), "two");
    auto older = Poll(kNew);
    auto newer = Poll(kNew + 1);  // only the newest poll of a name waits
    ASSERT_TRUE(*older);
    EXPECT_TRUE((*older)->replaced);
    EXPECT_FALSE(*newer);
    polls_.EndAllTakes();  // the dispatcher stops
    ASSERT_TRUE(*newer);
    EXPECT_EQ((*newer)->body, nullptr);
    EXPECT_FALSE((*newer)->replaced);
}

class ConnectionLeaseLater : public ConnectionLease {
  protected:
    ConnectionLeaseLater() : ConnectionLease(true) {}
};

TEST_F(ConnectionLeaseLater, AnAcknowledgementRidesOnTheConnectionsNextPoll) {
    EXPECT_EQ(Body(*Poll(kOld)), "one");
    polls_.Acknowledge("bob", kOld);
    EXPECT_EQ(Queued(), 2u);  // waits for a poll behind it
    EXPECT_EQ(Body(*Poll(kOld)), "two");
    EXPECT_EQ(Queued(), 1u);  // that poll acknowledged "one"
    RunLater();
    EXPECT_EQ(Queued(), 1u);  // and nothing is sent twice
    // With no poll behind it, it goes alone.
    polls_.Acknowledge("bob", kOld);
    RunLater();
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(store_.GetCounters().messagesDelivered, 2u);
    EXPECT_EQ(store_.GetCounters().messagesRedelivered, 0u);
}

}  // namespace
