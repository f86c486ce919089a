// Sends retried with their QOR-Send-Id: each mailbox stores one send id
// once within the window, a group send per member; a bad id is refused.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

using namespace std::chrono_literals;

// An id is 32 hexadecimal digits. This one contains letters, which the upper-case retry below
// depends on.
const std::string kId = "0123456789abcdef0123456789abcdef";
const std::string kOtherId = "fedcba9876543210fedcba9876543210";

class DispatcherSendId : public DispatcherStoreTest {
  protected:
    // Adds one header field per entry of `ids`, so two entries send the field twice.
    DispatcherClient::Answer SendWithId(const std::string& url, const std::string& body,
                                        const std::vector<std::string>& ids) {
        std::vector<std::string> headers;
        // "Name;" is how libcurl sends a field with an empty value.
        for (const std::string& id : ids)
            headers.push_back(id.empty() ? "QOR-Send-Id;" : "QOR-Send-Id: " + id);
        return client_.Request("POST", url, body, {}, false, headers);
    }
    // Everything `name` has now, acknowledging as it goes.
    std::vector<std::string> Drain(const std::string& name) {
        // Each poll here brings one message and acknowledges the one before it, so the final empty
        // poll is what acknowledges the last message. A message with an empty body would end the
        // loop early. The bound of 20 keeps a message that is delivered again and again from
        // looping forever.
        DispatcherClient poller;
        std::vector<std::string> got;
        for (int i = 0; i < 20; ++i) {
            const auto a = poller.Post(PollUrl(name));
            if (a.body.empty()) break;
            got.push_back(a.body);
        }
        return got;
    }
    DispatcherClient client_;
};

// Each bad id is tried on both the peer route and the group route. No one has polled, so the group
// has no members; it is the sends to bob that give the queue check its force.
TEST_P(DispatcherSendId, BadIdIs400AndQueuesNothing) {
    StartDispatcher();
    struct Case {
        const char* what;
        std::vector<std::string> ids;
    };
    // The "not hexadecimal" and "blanks inside" ids are exactly 32 characters long, so a check of
    // the length alone would let them through.
    const std::vector<Case> cases{
        {"31 digits", {kId.substr(1)}},
        {"33 digits", {kId + "0"}},
        {"not hexadecimal", {"0123456789abcdef0123456789abcdeg"}},
        {"blanks inside", {"0123456789abcdef 123456789abcdef"}},
        {"empty", {""}},
        {"the field twice", {kId, kOtherId}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto a = SendWithId(PeerUrl("bob"), "x", c.ids);
        EXPECT_EQ(a.status, 400);
        EXPECT_NE(a.body.find("QOR-Send-Id"), std::string::npos) << a.body;
        EXPECT_EQ(SendWithId(GroupUrl(), "x", c.ids).status, 400);
    }
    EXPECT_EQ(Metrics().messagesQueued, 0u);
}

TEST_P(DispatcherSendId, ASendRetriedWithItsIdIsStoredOnce) {
    StartDispatcher();
    EXPECT_EQ(SendWithId(PeerUrl("bob"), "one", {kId}).status, 200);
    // The same id in upper case is the same id; so is one after delivery.
    std::string upper = kId;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(SendWithId(PeerUrl("bob"), "one", {upper}).status, 200);
    EXPECT_EQ(Drain("bob"), std::vector<std::string>{"one"});
    // Bob's mailbox is empty by now, so the id has to be remembered apart from the message it came
    // with. The next drain shows that this send stored nothing, as it begins with "two".
    EXPECT_EQ(SendWithId(PeerUrl("bob"), "one", {kId}).status, 200);
    // Another id, another mailbox, or no id at all: stored.
    EXPECT_EQ(SendWithId(PeerUrl("bob"), "two", {kOtherId}).status, 200);
    EXPECT_EQ(SendWithId(PeerUrl("carol"), "one", {kId}).status, 200);
    // Two equal bodies without an id are two messages: only the id marks a retry, never the
    // content.
    EXPECT_EQ(client_.Post(PeerUrl("bob"), "three").status, 200);
    EXPECT_EQ(client_.Post(PeerUrl("bob"), "three").status, 200);
    EXPECT_EQ(Drain("bob"), (std::vector<std::string>{"two", "three", "three"}));
    EXPECT_EQ(Drain("carol"), std::vector<std::string>{"one"});
}

TEST_P(DispatcherSendId, AGroupSendIsDeduplicatedPerMember) {
    StartDispatcher();
    DispatcherClient alice, bob, carol;
    // These polls make alice and bob members; the group send would otherwise have no mailbox to go
    // to.
    alice.Post(PollUrl("alice"));
    bob.Post(PollUrl("bob"));
    EXPECT_EQ(SendWithId(GroupUrl(), "g", {kId}).status, 200);
    EXPECT_EQ(SendWithId(GroupUrl(), "g", {kId}).status, 200);
    // A member that joined since has not taken it: the retry reaches it.
    carol.Post(PollUrl("carol"));
    // The same request stores nothing for alice and bob but one message for carol, because each
    // mailbox remembers ids for itself.
    EXPECT_EQ(SendWithId(GroupUrl(), "g", {kId}).status, 200);
    EXPECT_EQ(Drain("alice"), std::vector<std::string>{"g"});
    EXPECT_EQ(Drain("bob"), std::vector<std::string>{"g"});
    EXPECT_EQ(Drain("carol"), std::vector<std::string>{"g"});
}

// The retry must fill in what the refused send left out without doubling what it may have stored.
// Whether alice got "g" from the first try or the second, she must end up with one.
TEST_P(DispatcherSendId, AGroupSendRetriedAfterAFullMailboxReachesEachMemberOnce) {
    auto s = TestSettings();
    s.mailboxMaxMessages = 1;
    StartDispatcher(s);
    DispatcherClient alice, bob;
    alice.Post(PollUrl("alice"));
    bob.Post(PollUrl("bob"));
    ASSERT_EQ(client_.Post(PeerUrl("bob"), "first").status, 200);  // bob is full
    const auto refused = SendWithId(GroupUrl(), "g", {kId});
    EXPECT_EQ(refused.status, 503);
    EXPECT_NE(refused.body.find("mailbox is full"), std::string::npos);
    EXPECT_EQ(refused.Header("Retry-After"), "");  // not a refusal that passes by itself
    // Draining makes room for the retry. Bob's mailbox must not have noted the id when it refused
    // the message, or the retry would be taken for a duplicate and lost.
    EXPECT_EQ(Drain("bob"), std::vector<std::string>{"first"});
    EXPECT_EQ(SendWithId(GroupUrl(), "g", {kId}).status, 200);
    EXPECT_EQ(SendWithId(GroupUrl(), "g", {kId}).status, 200);  // its answer was lost, say
    EXPECT_EQ(Drain("alice"), std::vector<std::string>{"g"});
    EXPECT_EQ(Drain("bob"), std::vector<std::string>{"g"});
}

// With a window of 300 ms, the first send is stored, the second dropped, and the third, after a
// 400 ms sleep, stored again. With 0 there are just two sends and both are stored. Either way bob
// has "one" twice.
TEST_P(DispatcherSendId, AnIdIsForgottenAfterTheWindowAndIgnoredWithoutOne) {
    for (const std::uint32_t window : {300u, 0u}) {
        SCOPED_TRACE(window);
        auto s = TestSettings();
        s.dedupWindowMs = window;
        StartDispatcher(s);
        EXPECT_EQ(SendWithId(PeerUrl("bob"), "one", {kId}).status, 200);
        if (window > 0) {
            EXPECT_EQ(SendWithId(PeerUrl("bob"), "one", {kId}).status, 200);
            // The sleep starts after the duplicate, so the id has expired whether the window is
            // counted from the first send or from the latest. The extra 100 ms is a margin for
            // timing.
            std::this_thread::sleep_for(std::chrono::milliseconds(window + 100));
        }
        EXPECT_EQ(SendWithId(PeerUrl("bob"), "one", {kId}).status, 200);
        EXPECT_EQ(Drain("bob"), (std::vector<std::string>{"one", "one"}));
        // Each round starts its own dispatcher, so this one is stopped before the next round
        // begins.
        dispatcher_->Stop();
    }
}

QOR_DISPATCHER_STORES(DispatcherSendId);

}  // namespace
