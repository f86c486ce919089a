// Explicit acknowledgement: message ids on answers, QOR-Ack on polls, and
// why it holds where the connection rule cannot (a pooled connection that
// carries another client's next request, a poll that closes its connection).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

std::uint64_t IdOf(const DispatcherClient::Answer& a) {
    const std::string id = a.Header("QOR-Message-Id");
    return id.empty() ? 0 : std::stoull(id);
}

class DispatcherAck : public DispatcherStoreTest {};
QOR_DISPATCHER_STORES(DispatcherAck);

TEST_P(DispatcherAck, AnswersCarryIdsThatGoUpByOneAndAckRemovesEverythingUpToIt) {
    StartDispatcher();
    DispatcherClient sender, poller;
    for (const char* m : {"one", "two", "three"})
        ASSERT_EQ(sender.Post(PeerUrl("bob"), m).status, 200);

    auto first = poller.PollAcking(PollUrl("bob"), 0);
    EXPECT_EQ(first.body, "one");
    const std::uint64_t id = IdOf(first);
    ASSERT_NE(id, 0u);
    // Unacknowledged, the head is answered again, on any connection.
    auto again = poller.PollAcking(PollUrl("bob"), 0);
    EXPECT_EQ(again.body, "one");
    EXPECT_EQ(IdOf(again), id);
    EXPECT_EQ(Metrics().messagesRedelivered, 1u);

    // Acknowledging "two" (cumulative) removes "one" and "two".
    DispatcherClient other;
    EXPECT_EQ(other.PollAcking(PollUrl("bob"), id + 1).body, "three");
    auto m = Metrics();
    EXPECT_EQ(m.queuedMessages, 1u);
    EXPECT_EQ(m.messagesDelivered, 2u);
    // Plain curl polls (no header) go on under the connection rule.
    EXPECT_EQ(IdOf(other.Post(PollUrl("bob"))), id + 2);
}

TEST_P(DispatcherAck, AnAckingPollIsNeverAcknowledgedByItsConnection) {
    // The next request on a connection proves nothing when a proxy pools
    // that connection for every client, nor when the poll closed it.
    StartDispatcher();
    DispatcherClient sender, pooled, closing;
    ASSERT_EQ(sender.Post(PeerUrl("alice"), "for alice").status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("carol"), "for carol").status, 200);
    EXPECT_EQ(pooled.PollAcking(PollUrl("alice"), 0).body, "for alice");
    EXPECT_EQ(pooled.Post(PeerUrl("bob"), "another client's send").status, 200);
    EXPECT_EQ(closing.PollAcking(PollUrl("carol"), 0, /*closeAfter=*/true).body, "for carol");
    auto m = Metrics();
    EXPECT_EQ(m.messagesDelivered, 0u);
    EXPECT_EQ(m.queuedMessages, 3u);
    DispatcherClient alice, carol;
    EXPECT_EQ(alice.PollAcking(PollUrl("alice"), 0).body, "for alice");
    EXPECT_EQ(carol.PollAcking(PollUrl("carol"), 0).body, "for carol");
}

TEST_P(DispatcherAck, AnIdTheMailboxNeverGaveRemovesNothing) {
    // After a restart that lost the counter, a peer's pending ack belongs to
    // the run before; it must not acknowledge this run's messages.
    StartDispatcher();
    DispatcherClient sender, poller;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "one").status, 200);
    const std::uint64_t id = IdOf(poller.PollAcking(PollUrl("bob"), 0));
    ASSERT_NE(id, 0u);
    for (std::uint64_t stale : {id + 1, id + 1000, UINT64_MAX}) {
        SCOPED_TRACE(stale);
        EXPECT_EQ(poller.PollAcking(PollUrl("bob"), stale).body, "one");
    }
    EXPECT_EQ(Metrics().messagesDelivered, 0u);
}

TEST_P(DispatcherAck, AFreshStoreGivesIdsAboveTheClockSoAnAckOwedFromBeforeMeetsNone) {
    // A store that starts empty (a first start, a restart without its
    // counter, a Redis that lost its data) must not give ids a peer may
    // still owe an acknowledgement for from an earlier run.
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    StartDispatcher();
    DispatcherClient sender, poller;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "one").status, 200);
    EXPECT_GE(IdOf(poller.PollAcking(PollUrl("bob"), 0)), std::uint64_t(before));
}

TEST_P(DispatcherAck, AMailboxMadeAgainAfterEvictionNeverRepeatsAnId) {
    // A full table lets an empty mailbox give way; its name's next mailbox
    // must not give out ids its client may still acknowledge.
    auto settings = TestSettings();
    settings.maxMailboxes = 2;
    StartDispatcher(settings);
    DispatcherClient sender, alice;
    ASSERT_EQ(sender.Post(PeerUrl("alice"), "first").status, 200);
    const std::uint64_t seen = IdOf(alice.PollAcking(PollUrl("alice"), 0));
    ASSERT_NE(seen, 0u);
    // alice's ack of "first" goes through; her client does not hear the answer.
    EXPECT_EQ(alice.PollAcking(PollUrl("alice"), seen).body, "");
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "b").status, 200);
    ASSERT_EQ(sender.Post(PeerUrl("carol"), "c").status, 200);  // alice's empty mailbox gives way
    ASSERT_EQ(Metrics().mailboxesEvicted, 1u);
    DispatcherClient bob;
    EXPECT_EQ(bob.Post(PollUrl("bob")).body, "b");
    EXPECT_EQ(bob.Post(Url("/msgdispatcher")).status, 200);  // acknowledges "b": bob's may go
    ASSERT_EQ(sender.Post(PeerUrl("alice"), "second").status, 200);
    // alice acknowledges "first" again, as her client still owes it.
    auto second = alice.PollAcking(PollUrl("alice"), seen);
    EXPECT_EQ(second.body, "second");
    EXPECT_GT(IdOf(second), seen);
}

TEST_P(DispatcherAck, MalformedAckIs400AndTakesNothing) {
    StartDispatcher();
    DispatcherClient sender, poller;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "one").status, 200);
    for (const char* bad : {"QOR-Ack;", "QOR-Ack: x", "QOR-Ack: -1", "QOR-Ack: 1 2", "QOR-Ack: +5",
                            "QOR-Ack: 18446744073709551616"}) {
        SCOPED_TRACE(bad);
        auto a = poller.Request("POST", PollUrl("bob"), {}, {}, false, {bad});
        EXPECT_EQ(a.status, 400);
        EXPECT_NE(a.body.find("QOR-Ack"), std::string::npos) << a.body;
    }
    EXPECT_EQ(Metrics().messagesRedelivered, 0u);  // none was answered
    EXPECT_EQ(poller.PollAcking(PollUrl("bob"), 0).body, "one");
}

TEST_P(DispatcherAck, AnAckOnlyPollRemovesWhatItAcknowledgesAndTakesNothing) {
    // A closing peer's last word: no message is taken, no poll is held.
    StartDispatcher();
    DispatcherClient sender, poller;
    for (const char* m : {"one", "two"}) ASSERT_EQ(sender.Post(PeerUrl("bob"), m).status, 200);
    const std::uint64_t id = IdOf(poller.PollAcking(PollUrl("bob"), 0));
    ASSERT_NE(id, 0u);

    auto ackOnly = poller.Request("POST", PollUrl("bob"), {}, {}, false,
                                  {"QOR-Ack: " + std::to_string(id), "QOR-Ack-Only: 1"});
    EXPECT_EQ(ackOnly.status, 200);
    EXPECT_EQ(ackOnly.body, "");
    EXPECT_TRUE(ackOnly.Header("QOR-Message-Id").empty());
    auto m = Metrics();
    EXPECT_EQ(m.messagesDelivered, 1u);
    EXPECT_EQ(m.queuedMessages, 1u);
    EXPECT_EQ(m.messagesRedelivered, 0u) << "the ack-only poll answered a message";
    EXPECT_EQ(m.heldPolls, 0u);
    // On an empty mailbox it is answered at once, not held.
    EXPECT_EQ(
        poller.Request("POST", PollUrl("nobody"), {}, {}, false, {"QOR-Ack: 1", "QOR-Ack-Only: 1"})
            .status,
        200);

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"QOR-Ack-Only: 1"},
          std::vector<std::string>{"QOR-Ack: 1", "QOR-Ack-Only: yes"}}) {
        auto a = poller.Request("POST", PollUrl("bob"), {}, {}, false, bad);
        EXPECT_EQ(a.status, 400);
        EXPECT_NE(a.body.find("QOR-Ack-Only"), std::string::npos) << a.body;
    }
    EXPECT_EQ(poller.PollAcking(PollUrl("bob"), id).body, "two");
}

}  // namespace
