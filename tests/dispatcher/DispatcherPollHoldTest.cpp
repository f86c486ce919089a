// The poll-hold state machine over a real memory store (under the
// connection rule's lease), without sockets: which store calls each state
// and each end of a lease makes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "dispatcher/server/QORMsgPollHold.h"
#include "dispatcher/store/QORMsgConnectionLease.h"
#include "dispatcher/store/QORMsgMemoryStore.h"

namespace {

using State = QORMsgPollHold::State;
using Written = QORMsgPollHold::Written;

constexpr std::uint64_t kConn = 7;

class PollHold : public ::testing::Test {
  protected:
    PollHold() : store_(QORMsgStore::Limits{}), polls_(store_), hold_(polls_, kConn) {}

    void Put(const std::string& body) {
        store_.PutToPeer("bob", std::make_shared<const std::string>(body), "", "",
                         [](QORMsgStore::Refusal r) { ASSERT_EQ(r, QORMsgStore::Refusal::None); });
    }
    // Poll takes for `bob` on the connection the way the session does: the
    // take's answer goes to the hold. None: the poll waits.
    // (A waiting poll's answer may come after Poll returned: it is kept in
    // the fixture.)
    std::optional<QORMsgStore::Take> Poll(QORMsgStore::Ack ack = {}) {
        last_.reset();
        hold_.Hold("bob", ack.has_value());
        polls_.TakeForPoll("bob", kConn, ack, false, [this](QORMsgStore::Take take) {
            hold_.Answer(take);
            last_ = std::move(take);
            return true;
        });
        return last_;
    }
    std::uint64_t Queued() const { return store_.GetCounters().queuedMessages; }

    QORMsgMemoryStore store_;
    QORMsgConnectionLease polls_;
    QORMsgPollHold hold_;
    std::optional<QORMsgStore::Take> last_;  // the last answer to Poll
};

TEST_F(PollHold, TheNextRequestAcknowledgesOrHandsBackTheLease) {
    Put("one");
    auto take = Poll();
    ASSERT_TRUE(take && take->body);
    EXPECT_EQ(hold_.Current(), State::Leased);
    ASSERT_TRUE(hold_.HasLease());
    EXPECT_EQ(hold_.OnWritten(false, false), Written::None);
    // A request without a credential for bob hands the message back.
    hold_.Settle(QORMsgAction::Lease::Release);
    EXPECT_FALSE(hold_.HasLease());
    EXPECT_EQ(Queued(), 1u);
    auto again = Poll();
    ASSERT_TRUE(again && again->body);
    EXPECT_EQ(again->id, take->id);  // the same message, answered again
    hold_.OnWritten(false, false);
    hold_.Settle(QORMsgAction::Lease::Acknowledge);
    EXPECT_EQ(Queued(), 0u);
}

TEST_F(PollHold, InputBeforeTheAnswerWasOutOrAClosingPeer) {
    Put("one");
    ASSERT_TRUE(Poll());
    // Bytes that came during the write prove nothing: the message stays.
    EXPECT_EQ(hold_.OnWritten(false, true), Written::Released);
    EXPECT_FALSE(hold_.HasLease());
    EXPECT_EQ(Queued(), 1u);
    // A peer that asked to close gets it at most once.
    ASSERT_TRUE(Poll());
    EXPECT_EQ(hold_.OnWritten(true, false), Written::Delivered);
    EXPECT_EQ(Queued(), 0u);
    // Nothing leased: a later write means nothing for the store.
    EXPECT_EQ(hold_.OnWritten(true, true), Written::None);
}

TEST_F(PollHold, AnExplicitAckIsNeverLeased) {
    Put("one");
    auto take = Poll(QORMsgStore::Ack{0});
    ASSERT_TRUE(take && take->body);
    EXPECT_EQ(hold_.Current(), State::Answered);
    EXPECT_FALSE(hold_.HasLease());
    hold_.Detach();
    EXPECT_EQ(Queued(), 1u);  // stays until a QOR-Ack names its id
}

TEST_F(PollHold, AHeldPollEndsOnceWhicheverWayComesFirst) {
    EXPECT_FALSE(Poll());  // nothing queued: the poll waits in the store
    EXPECT_EQ(hold_.Current(), State::Held);
    EXPECT_EQ(store_.GetCounters().heldPolls, 1u);
    EXPECT_TRUE(hold_.EndHold());
    EXPECT_EQ(hold_.Current(), State::Cancelled);
    EXPECT_EQ(store_.GetCounters().heldPolls, 0u);
    EXPECT_FALSE(hold_.EndHold());  // answered empty once, not twice
    // A poll held when the peer goes, or the connection closes: the store
    // forgets it, and a put later leases nothing to the connection.
    EXPECT_FALSE(Poll());
    hold_.PeerGone();
    EXPECT_FALSE(Poll());
    hold_.Detach();
    EXPECT_EQ(store_.GetCounters().heldPolls, 0u);
    Put("late");
    EXPECT_FALSE(hold_.HasLease());
    EXPECT_EQ(Queued(), 1u);
}

TEST_F(PollHold, ANewerPollReplacesTheHeldOne) {
    EXPECT_FALSE(Poll());
    std::optional<QORMsgStore::Take> newer;
    polls_.TakeForPoll("bob", kConn + 1, {}, false, [&](QORMsgStore::Take take) {
        newer = std::move(take);
        return true;
    });
    EXPECT_EQ(hold_.Current(), State::Replaced);
    ASSERT_TRUE(last_);
    EXPECT_TRUE(last_->replaced);
    EXPECT_FALSE(hold_.HasLease());
}

}  // namespace
