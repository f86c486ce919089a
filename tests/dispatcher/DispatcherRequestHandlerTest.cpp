// The request handler alone, without sockets: a parsed request and what
// the connection knows go in, an action and its status come out.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatcher/auth/QORMsgAuthorizer.h"
#include "dispatcher/auth/QORMsgToken.h"
#include "dispatcher/common/QORMsgDispatcherSettings.h"
#include "dispatcher/server/QORMsgRequestHandler.h"
#include "dispatcher/server/QORMsgServerContext.h"
#include "dispatcher/store/QORMsgMemoryStore.h"

namespace http = boost::beast::http;
using Kind = QORMsgAction::Kind;
using Lease = QORMsgAction::Lease;

namespace {

// Thirty-two hex digits, the second half in upper case, so that the put checked further down shows
// the id folded to lower case on its way to the store.
const std::string kSendId = "0123456789abcdef0123456789ABCDEF";

// One row of a table: the request to build, then the action expected for it. Rows are filled by
// position, so a new member belongs at the end with a default, as `leased` and `lease` have, or
// the existing rows shift.
struct Case {
    const char* what;
    http::verb method;
    const char* target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    // With tokens on: whose token the request carries ("" none).
    std::string tokenFor;
    Kind kind;
    int status;  // of an answer now; 0 for an action that asks the store first
    // The leased mailbox of the previous answer, and what becomes of it.
    const char* leased = nullptr;
    // Check compares this in every row, so a row that leaves it out asserts that the request
    // touches no lease.
    Lease lease = Lease::None;
};

// Start must run before Run or Check, since both use the context that it creates. The actions that
// come back are inspected and not carried out, so a Put or Take expected here leaves the memory
// store as it was.
class RequestHandler : public ::testing::Test {
  protected:
    RequestHandler() : store_(QORMsgStore::Limits{}) {
        // The sink is in place before Start hands the settings to the context, so refusals logged
        // during a test end up in `log_`.
        settings_.logSink = [this](const std::string& line) { log_.push_back(line); };
    }

    // Without tokens the key list stays empty, which makes the dispatcher open: requests that
    // carry no credential are let through. With `requireRights`, a valid token is no longer enough
    // for a send. Calling Start again would replace the context, and its counters with it.
    void Start(bool tokens, bool requireRights = false) {
        ctx_.emplace(settings_);
        ctx_->store = &store_;
        QORMsgAuthorizer::Config config;
        if (tokens) config.keys.push_back(key_);
        config.requireRights = requireRights;
        ctx_->SetAuthorizer(QORMsgAuthorizer(config));
    }

    // Builds the request as a parser would have left it and returns the handler's decision. The
    // expected values in the row are not looked at here; Check or the calling test compares them.
    QORMsgAction Run(const Case& c, bool overCap = false) {
        // 11 is how Beast writes HTTP/1.1.
        QORMsgRequestHandler::Request req{c.method, c.target, 11};
        // insert keeps a repeated name as a second field where set would replace the first; the
        // "send id twice" row depends on that.
        for (const auto& [name, value] : c.fields) req.insert(name, value);
        if (!c.tokenFor.empty()) {
            // Seconds since the Unix epoch, ten minutes ahead, so that the token cannot expire
            // during a test.
            const auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count() +
                                600;
            tokens_.push_back(QORMsgToken::Make(key_, c.tokenFor, expiry));
            req.set(http::field::authorization, "Bearer " + tokens_.back());
        }
        req.body() = c.body;
        // Derives Content-Length from the body, so it has to follow the assignment above.
        req.prepare_payload();
        QORMsgRequestHandler::Connection conn;
        conn.client = "127.0.0.1:40000";
        conn.id = 7;
        // Repeated runs share this address, which lets the test for 429 add up refusals by sending
        // one request again and again.
        conn.address = boost::asio::ip::make_address("127.0.0.1");
        conn.overCap = overCap;
        // The connection holds just a pointer to this string, so it must live until Handle
        // returns. A row without a lease leaves the pointer null, which differs from a lease with
        // an empty name.
        const std::string leased = c.leased ? c.leased : "";
        if (c.leased) conn.leasedName = &leased;
        // The handler is made anew for each request, so whatever carries over from one to the
        // next, such as the run of refusals that ends in 429, has to be kept outside it.
        return QORMsgRequestHandler(*ctx_).Handle(req, conn);
    }

    // Rows run in order on one context, so refusals from earlier rows still count in later ones.
    // The checks do not stop at a failure, and `what` tells which row it was.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            const QORMsgAction action = Run(c);
            EXPECT_EQ(action.kind, c.kind) << c.what;
            // Other kinds have no status yet: it follows from what the store says, which AfterPut
            // and AfterTake turn into an answer.
            if (c.kind == Kind::Answer) {
                EXPECT_EQ(action.answer.status, c.status) << c.what << ": " << action.answer.body;
            }
            EXPECT_EQ(action.lease, c.lease) << c.what;
        }
    }

    QORMsgDispatcherSettings settings_;
    std::vector<std::string> log_;
    std::vector<std::string> tokens_;  // every token a request carried
    QORMsgMemoryStore store_;
    // Declared after the store, the settings and the log, so it is destroyed before them; it holds
    // a plain pointer to the store.
    std::optional<QORMsgServerContext> ctx_;
    // Made afresh for each test. Start gives it to the authorizer and Run signs with it, so the
    // tokens verify.
    const QORMsgToken::Key key_ = QORMsgToken::MakeKey(QORMsgToken::NewSecret());
};

// A known path with the wrong method gets 405, while an unknown path gets 404. Take, Put, Admin
// and Metrics mean that the handler has accepted the request and leaves the work to its caller.
TEST_F(RequestHandler, RoutesAndMethodsOfAnOpenDispatcher) {
    Start(false);
    using V = http::verb;
    Check({
        {"probe", V::post, "/msgdispatcher", {}, "", "", Kind::Answer, 200},
        {"poll", V::post, "/msgdispatcher/bob", {}, "", "", Kind::Take, 0},
        {"send to a peer", V::post, "/msgreceiver/peer/bob", {}, "hi", "", Kind::Put, 0},
        {"send to the group", V::post, "/msgreceiver/group", {}, "hi", "", Kind::Put, 0},
        {"an empty send queues nothing",
         V::post,
         "/msgreceiver/peer/bob",
         {},
         "",
         "",
         Kind::Answer,
         200},
        {"healthz", V::get, "/healthz", {}, "", "", Kind::Answer, 200},
        {"healthz by HEAD", V::head, "/healthz", {}, "", "", Kind::Answer, 200},
        {"metrics", V::get, "/metrics", {}, "", "", Kind::Metrics, 0},
        {"admin list", V::get, "/admin/mailboxes", {}, "", "", Kind::Admin, 0},
        {"admin mailbox", V::get, "/admin/mailboxes/bob", {}, "", "", Kind::Admin, 0},
        {"admin server", V::get, "/admin/server", {}, "", "", Kind::Admin, 0},
        {"status page", V::get, "/status", {}, "", "", Kind::Answer, 200},
        {"poll by GET", V::get, "/msgdispatcher/bob", {}, "", "", Kind::Answer, 405},
        {"send by PUT", V::put, "/msgreceiver/peer/bob", {}, "hi", "", Kind::Answer, 405},
        {"healthz by POST", V::post, "/healthz", {}, "", "", Kind::Answer, 405},
        {"unknown path", V::post, "/nowhere", {}, "", "", Kind::Answer, 404},
        {"peer send without a name", V::post, "/msgreceiver/peer", {}, "hi", "", Kind::Answer, 400},
    });
}

// The two 20-digit acknowledgements sit on either side of the limit: 18446744073709551615 is 2^64
// - 1 and still fits, one more overflows and must give 400 rather than wrap to 0. A malformed
// field is refused, not ignored.
TEST_F(RequestHandler, AcknowledgementAndSendIdFields) {
    Start(false);
    using V = http::verb;
    const char* poll = "/msgdispatcher/bob";
    const char* send = "/msgreceiver/peer/bob";
    Check({
        {"QOR-Ack", V::post, poll, {{"QOR-Ack", "12"}}, "", "", Kind::Take, 0},
        {"QOR-Ack of 20 digits",
         V::post,
         poll,
         {{"QOR-Ack", "18446744073709551615"}},
         "",
         "",
         Kind::Take,
         0},
        {"QOR-Ack past 64 bits",
         V::post,
         poll,
         {{"QOR-Ack", "18446744073709551616"}},
         "",
         "",
         Kind::Answer,
         400},
        {"QOR-Ack with a sign", V::post, poll, {{"QOR-Ack", "+1"}}, "", "", Kind::Answer, 400},
        {"QOR-Ack empty", V::post, poll, {{"QOR-Ack", ""}}, "", "", Kind::Answer, 400},
        {"ack only",
         V::post,
         poll,
         {{"QOR-Ack", "3"}, {"QOR-Ack-Only", "1"}},
         "",
         "",
         Kind::AckOnly,
         0},
        {"ack only without QOR-Ack",
         V::post,
         poll,
         {{"QOR-Ack-Only", "1"}},
         "",
         "",
         Kind::Answer,
         400},
        {"ack only of another value",
         V::post,
         poll,
         {{"QOR-Ack", "3"}, {"QOR-Ack-Only", "2"}},
         "",
         "",
         Kind::Answer,
         400},
        {"send id", V::post, send, {{"QOR-Send-Id", kSendId}}, "hi", "", Kind::Put, 0},
        {"send id too short",
         V::post,
         send,
         {{"QOR-Send-Id", "0123"}},
         "hi",
         "",
         Kind::Answer,
         400},
        {"send id twice",
         V::post,
         send,
         {{"QOR-Send-Id", kSendId}, {"QOR-Send-Id", kSendId}},
         "hi",
         "",
         Kind::Answer,
         400},
    });
    // What the action carries for the store.
    const QORMsgAction ackOnly = Run(
        {"", V::post, poll, {{"QOR-Ack", "3"}, {"QOR-Ack-Only", "1"}}, "", "", Kind::AckOnly, 0});
    // The number comes from the field and the mailbox name from the path.
    EXPECT_EQ(ackOnly.ackUpTo, 3u);
    EXPECT_EQ(ackOnly.route.name, "bob");
    const QORMsgAction put =
        Run({"", V::post, send, {{"QOR-Send-Id", kSendId}}, "hi", "", Kind::Put, 0});
    EXPECT_EQ(put.sendId, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(put.body, "hi");
    EXPECT_EQ(put.sender, "");  // no credential: from nobody proven
}

// A missing token gives 401, a valid one for another mailbox 403. Rights are not required here, so
// alice may send to bob with a plain token. The last three rows start with an answer leased from
// bob's mailbox: bob's token acknowledges it, while alice's token or none releases it.
TEST_F(RequestHandler, TokensDecideAccessAndTheLease) {
    Start(true);
    using V = http::verb;
    Check({
        {"poll without a token", V::post, "/msgdispatcher/bob", {}, "", "", Kind::Answer, 401},
        {"poll with bob's token", V::post, "/msgdispatcher/bob", {}, "", "bob", Kind::Take, 0},
        {"poll with alice's token",
         V::post,
         "/msgdispatcher/bob",
         {},
         "",
         "alice",
         Kind::Answer,
         403},
        {"send with a token", V::post, "/msgreceiver/peer/bob", {}, "hi", "alice", Kind::Put, 0},
        {"send without", V::post, "/msgreceiver/peer/bob", {}, "hi", "", Kind::Answer, 401},
        // The next request proves the leased answer read only with a
        // credential for its mailbox; a refused request hands it back too.
        {"poll after a lease, same name",
         V::post,
         "/msgdispatcher/bob",
         {},
         "",
         "bob",
         Kind::Take,
         0,
         "bob",
         Lease::Acknowledge},
        {"poll after a lease, other token",
         V::post,
         "/msgdispatcher/bob",
         {},
         "",
         "alice",
         Kind::Answer,
         403,
         "bob",
         Lease::Release},
        {"no token after a lease",
         V::post,
         "/msgreceiver/group",
         {},
         "hi",
         "",
         Kind::Answer,
         401,
         "bob",
         Lease::Release},
    });
    // A refusal writes its line, never the token.
    ASSERT_FALSE(log_.empty());
    // Every logged line is held against every token used above, the accepted ones included.
    for (const std::string& line : log_) {
        for (const std::string& token : tokens_)
            EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

// The token is genuine but was made without rights, so the send gets 403 while alice may still
// poll her own mailbox.
TEST_F(RequestHandler, ASendBeyondItsRightsIsRefusedButNotCountedAsAGuess) {
    Start(true, true);
    using V = http::verb;
    Check({
        {"send with a token without rights",
         V::post,
         "/msgreceiver/peer/bob",
         {},
         "hi",
         "alice",
         Kind::Answer,
         403},
        {"its poll is no send", V::post, "/msgdispatcher/alice", {}, "", "alice", Kind::Take, 0},
    });
    // One, for the send; the poll in the second row adds nothing.
    EXPECT_EQ(ctx_->sendsBeyondRights.load(), 1u);
    EXPECT_EQ(ctx_->authRefused.load(), 0u);  // a good credential: nothing for the guess limiter
}

TEST_F(RequestHandler, OverTheCapOrStoppingNothingIsTaken) {
    Start(false);
    // No credential is needed for the lease here, because the dispatcher is open.
    const Case poll{"poll", http::verb::post,  "/msgdispatcher/bob", {}, "", "", Kind::Take, 0,
                    "bob",  Lease::Acknowledge};
    const QORMsgAction over = Run(poll, true);
    EXPECT_EQ(over.kind, Kind::Answer);
    EXPECT_EQ(over.answer.status, 503);
    EXPECT_TRUE(over.answer.close);
    EXPECT_EQ(over.lease, Lease::Acknowledge);  // the lease is settled first all the same
    // This run is not over the cap, so its 503 comes from the stopping flag alone.
    ctx_->stopping = true;
    const QORMsgAction stopping = Run(poll);
    EXPECT_EQ(stopping.answer.status, 503);
    EXPECT_TRUE(stopping.answer.close);
    // Must stop the test on failure, since the next line indexes the first field.
    ASSERT_EQ(stopping.answer.fields.size(), 1u);
    EXPECT_EQ(stopping.answer.fields[0].first, "Retry-After");
}

TEST_F(RequestHandler, RefusedTooOftenFromAnAddressGets429ThatClosesAtOnce) {
    Start(true);
    const Case noToken{"", http::verb::post, "/msgdispatcher/bob", {}, "", "", Kind::Answer, 401};
    // The guess limiter's allowance is bounded: a run of refusals reaches 429.
    int status = 0;
    // Ends at the first 429; the bound keeps a limiter that fails to act from looping forever.
    for (int i = 0; i < 10000 && status != 429; ++i) status = Run(noToken).answer.status;
    ASSERT_EQ(status, 429);
    const QORMsgAction slowed = Run(noToken);
    EXPECT_TRUE(slowed.answer.close);
    EXPECT_TRUE(slowed.answer.closeAtOnce);
    EXPECT_GT(ctx_->authSlowed.load(), 0u);
}

// The second half of the handler's work: results are made up by hand and passed in, so no store
// has to be filled or broken to reach them.
TEST_F(RequestHandler, AnswersToWhatTheStoreSaid) {
    Start(false);
    const QORMsgRequestHandler handler(*ctx_);
    QORMsgRequestHandler::Connection conn;
    conn.client = "127.0.0.1:40000";
    const QORMsgRoute peer = QORMsgRoute::Parse("/msgreceiver/peer/bob", ctx_->prefix);
    const QORMsgRoute group = QORMsgRoute::Parse("/msgreceiver/group", ctx_->prefix);
    // `says` is a part of the expected body. The empty one is found in any body, so the None row
    // tests the status alone. A full mailbox is worded differently for a peer and for the group,
    // hence the route in each row.
    struct PutCase {
        QORMsgRoute route;
        QORMsgStore::Refusal refusal;
        int status;
        const char* says;
    };
    for (const PutCase& c : std::vector<PutCase>{
             {peer, QORMsgStore::Refusal::None, 200, ""},
             {peer, QORMsgStore::Refusal::MailboxFull, 503, "mailbox full"},
             {group, QORMsgStore::Refusal::MailboxFull, 503, "a member's mailbox is full"},
             {peer, QORMsgStore::Refusal::StoreFull, 503, "dispatcher full"},
             {peer, QORMsgStore::Refusal::TooManyMailboxes, 503, "too many mailboxes"},
             {peer, QORMsgStore::Refusal::Unavailable, 503, "unavailable"},
         }) {
        const QORMsgAnswer a = handler.AfterPut(c.route, c.refusal, conn);
        EXPECT_EQ(a.status, c.status) << c.says;
        EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
    }
    QORMsgStore::Take take;
    take.body = std::make_shared<const std::string>("m");
    take.id = 41;
    const QORMsgAnswer message = handler.AfterTake("bob", take, conn);
    EXPECT_EQ(message.status, 200);
    EXPECT_EQ(message.messageId, 41u);
    EXPECT_EQ(message.body, "m");
    QORMsgStore::Take replaced;
    replaced.replaced = true;
    EXPECT_EQ(handler.AfterTake("bob", replaced, conn).status, 409);
    // A long name comes back cut, not whole on every 409.
    const std::string longName(16 * 1024, 'n');
    EXPECT_LT(handler.AfterTake(longName, replaced, conn).body.size(), 1024u);
    // Confirms that a default Take carries no message, which is what the next line relies on: a
    // poll that ends with nothing is still a 200.
    EXPECT_TRUE(QORMsgStore::Take{}.body == nullptr);
    EXPECT_EQ(handler.AfterTake("bob", QORMsgStore::Take{}, conn).status, 200);
}

// The status depends on who ended the read. If the peer has gone (eof, partial message, reset)
// there is nobody to answer; a broken limit or a bad target is told to the client.
TEST_F(RequestHandler, RequestsThatCouldNotBeReadWhole) {
    Start(false);
    const QORMsgRequestHandler handler(*ctx_);
    const QORMsgRequestHandler::Connection conn;
    const auto aborted = boost::asio::error::operation_aborted;
    struct ReadCase {
        boost::beast::error_code ec;
        // Whether part of a request had arrived. It separates the two time-outs: false closes
        // silently, true gives 408.
        bool started;
        bool timedOut;
        int status;  // 0: closed without an answer
    };
    for (const ReadCase& c : std::vector<ReadCase>{
             {aborted, false, true, 0},   // an idle keep-alive connection timed out
             {aborted, true, true, 408},  // a request half sent timed out
             {boost::asio::error::eof, true, false, 0},
             {http::error::partial_message, true, false, 0},
             {http::error::body_limit, true, false, 413},
             {http::error::header_limit, true, false, 431},
             {http::error::bad_target, true, false, 400},
             {boost::asio::error::connection_reset, true, false, 0},
         }) {
        const auto answer = handler.AfterReadError(c.ec, c.started, c.timedOut, conn);
        // No answer maps to 0, so both outcomes fit in one column.
        EXPECT_EQ(answer ? answer->status : 0, c.status) << c.ec.message();
        if (answer) {
            // After a request that was not read whole, the stream is not known to stand at the
            // start of the next one, so the connection cannot be reused.
            EXPECT_TRUE(answer->close) << c.ec.message();
        }
    }
}

}  // namespace
