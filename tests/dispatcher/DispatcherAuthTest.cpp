// Authorization over real HTTP: tokens and client certificates on every
// route, the refusals and what they leave untouched, keys shared by two
// nodes, and the limiter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include "dispatcher/auth/QORMsgClientCertificate.h"
#include "dispatcher/auth/QORMsgToken.h"
#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/dispatcher/DispatcherTestSupport.h"
#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestTlsConnection.h"

namespace {

using Clock = std::chrono::system_clock;

// Whole seconds since the epoch, the unit QORMsgToken::Make is given its expiry in. Tests derive
// both kinds of token from it: Now() + 600 outlasts a test run, Now() - 1 has already passed when
// the token is made.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
        .count();
}

// Only builds the call; nothing is sent until it is passed to DispatcherClient::Send. Each header
// is a complete "Name: value" line, so a test can send a field twice by listing it twice. What is
// not set here, such as caFile or localAddress, is filled in by the caller afterwards.
DispatcherClient::Call Req(std::string method, std::string url, std::string body = {},
                           std::vector<std::string> headers = {}) {
    DispatcherClient::Call c;
    c.method = std::move(method);
    c.url = std::move(url);
    c.body = std::move(body);
    c.headers = std::move(headers);
    return c;
}

// Takes the call by value and hands it back, so it can wrap Req() in one expression. caFile is
// what the client checks the dispatcher's certificate against; cert is what the client shows of
// itself. A default-constructed Client stands for a caller without a certificate.
DispatcherClient::Call WithCertificate(DispatcherClient::Call c, const std::string& caFile,
                                       const QORTestCertificates::Client& cert) {
    c.caFile = caFile;
    c.clientCert = cert.cert;
    c.clientKey = cert.key;
    return c;
}

// Writes a file only its owner may read.
std::string WritePrivate(const std::string& path, const std::string& text) {
    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before the mode is set and before the path is returned.
    // Truncating lets a test rewrite an existing key file, as the reload test does.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

// Fixture for the authorization tests. SetUp writes a key file holding two of the three keys,
// AuthSettings() points a dispatcher at it, and Token() and Bearer() turn a key into a request
// header. No dispatcher is started here: a test first adjusts its settings, then calls
// StartDispatcher itself.
class DispatcherAuth : public DispatcherTest {
  protected:
    void SetUp() override {
        // The process id and the test's name keep tests that run in parallel processes from
        // rewriting or deleting each other's key files.
        folder_ = std::string(::testing::TempDir()) + "qor-auth-" + std::to_string(::getpid()) +
                  "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::create_directories(folder_);
        // The old key still verifies, the new one signs; the removed key is
        // no longer in the file.
        keyFile_ = WritePrivate(folder_ + "/keys",
                                "# old\n" + old_.secret + "\n# new\n" + new_.secret + "\n");
    }
    void TearDown() override {
        // The base fixture is torn down before the folder goes, so the key file is still in place
        // while the base does its own cleanup.
        DispatcherTest::TearDown();
        std::filesystem::remove_all(folder_);
    }

    // Returns a fresh copy on each call, so a test may change fields or configure a second node
    // without affecting the first. It enables tokens only; tests that want certificates without
    // tokens start from TestSettings() and leave authKeyFile alone.
    QORMsgDispatcher::Settings AuthSettings() const {
        auto s = TestSettings();
        s.holdMs = 50;
        s.authKeyFile = keyFile_;
        // The tables below are refused many times from one address.
        s.guessLimits.burst = 1000;
        return s;
    }
    // Yields the whole header line and does not look at the token, so tests also pass it text that
    // is no token at all. The chunked body test uses the same line as a trailer field.
    static std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }
    // Signs with the newer key in the file. No kind is given, which makes it a peer's token: good
    // for polling the mailbox of that name and for sending to anyone, but refused by the admin
    // API.
    std::string Token(const std::string& name, std::int64_t validFor = 600) const {
        return QORMsgToken::Make(new_, name, Now() + validFor);
    }

    std::string folder_;
    std::string keyFile_;
    // GoogleTest builds a new fixture object for every test, so each test gets fresh keys. They
    // are made before SetUp runs, which needs the secrets of old_ and new_ for the file. removed_
    // is never written there, so what it signs is refused as coming from an unknown key.
    const QORMsgToken::Key old_ = QORMsgToken::MakeKey(QORMsgToken::NewSecret());
    const QORMsgToken::Key new_ = QORMsgToken::MakeKey(QORMsgToken::NewSecret());
    const QORMsgToken::Key removed_ = QORMsgToken::MakeKey(QORMsgToken::NewSecret());
};

// Sends a table of requests, each on its own connection, and checks status, body and headers.
// Afterwards it compares the dispatcher's counters with tallies taken from the table, reads bob's
// mailbox to see which sends had an effect, and searches the log for tokens and for the reason of
// a refusal.
TEST_F(DispatcherAuth, EachRouteTakesOnlyTheRightToken) {
    StartDispatcher(AuthSettings());
    const std::string bob = Token("bob");
    const std::string alice = Token("alice");
    std::string forged = bob;
    // Changes the first character after the last dot, which belongs to the signature: an 'A'
    // becomes 'B', anything else becomes 'A'. The result therefore differs from the real token
    // whatever character was there, while the name and expiry stay as they were.
    forged[forged.rfind('.') + 1] = forged[forged.rfind('.') + 1] == 'A' ? 'B' : 'A';
    const std::string expired = QORMsgToken::Make(new_, "bob", Now() - 1);
    // Correctly signed and not expired, so the missing key is the only ground left for refusing
    // it. oldKey below differs only in the key used, and is accepted because that key is still in
    // the file.
    const std::string removedKey = QORMsgToken::Make(removed_, "bob", Now() + 600);
    const std::string oldKey = QORMsgToken::Make(old_, "bob", Now() + 600);

    struct Case {
        const char* what;
        std::string method;
        std::string path;  // under the (empty) prefix
        std::vector<std::string> headers;
        long status;
        // An empty string demands an empty body in this test; other text must occur somewhere in
        // the body.
        const char* bodyHas;
    };
    // The polls of bob that succeed have to stay above the sends. They expect an empty body, and
    // once "send with any token" has queued its message a successful poll would bring that message
    // back instead.
    const Case cases[] = {
        // bob polls first: his mailbox is a group member from then on.
        {"poll with its own token", "POST", "/msgdispatcher/bob", {Bearer(bob)}, 200, ""},
        {"poll, key rotated: the old key still verifies",
         "POST",
         "/msgdispatcher/bob",
         {Bearer(oldKey)},
         200,
         ""},
        {"poll, scheme in any case",
         "POST",
         "/msgdispatcher/bob",
         {"Authorization: bEaReR " + bob},
         200,
         ""},
        {"poll without a token", "POST", "/msgdispatcher/bob", {}, 401, "token is needed"},
        {"poll with another scheme",
         "POST",
         "/msgdispatcher/bob",
         {"Authorization: Basic Ym9i"},
         401,
         "token is needed"},
        {"poll with another name's token",
         "POST",
         "/msgdispatcher/bob",
         {Bearer(alice)},
         403,
         "another name"},
        {"poll, bad signature", "POST", "/msgdispatcher/bob", {Bearer(forged)}, 403, "signature"},
        {"poll, expired", "POST", "/msgdispatcher/bob", {Bearer(expired)}, 403, "expired"},
        {"poll, removed key",
         "POST",
         "/msgdispatcher/bob",
         {Bearer(removedKey)},
         403,
         "unknown key"},
        {"poll, not a token",
         "POST",
         "/msgdispatcher/bob",
         {Bearer("secret-for-bob")},
         403,
         "malformed"},
        {"poll, two Authorization fields",
         "POST",
         "/msgdispatcher/bob",
         {Bearer(bob), Bearer(bob)},
         403,
         "more than one"},
        // A token in the URL counts for nothing: the query is refused as always.
        {"poll, token in the query",
         "POST",
         "/msgdispatcher/bob?access_token=" + bob,
         {},
         404,
         "query"},
        {"poll, the name encoded", "POST", "/msgdispatcher/b%6Fb", {Bearer(bob)}, 200, ""},
        {"probe with a token", "POST", "/msgdispatcher", {Bearer(alice)}, 200, ""},
        {"probe without", "POST", "/msgdispatcher", {}, 401, "token is needed"},
        {"probe, expired", "POST", "/msgdispatcher", {Bearer(expired)}, 403, "expired"},
        {"send with any token", "POST", "/msgreceiver/peer/bob", {Bearer(alice)}, 200, ""},
        {"send without", "POST", "/msgreceiver/peer/bob", {}, 401, "token is needed"},
        {"send, bad signature",
         "POST",
         "/msgreceiver/peer/bob",
         {Bearer(forged)},
         403,
         "signature"},
        {"send, token in the query",
         "POST",
         "/msgreceiver/peer/bob?access_token=" + alice,
         {},
         404,
         "query"},
        {"group send with a token", "POST", "/msgreceiver/group", {Bearer(alice)}, 200, ""},
        {"group send without", "POST", "/msgreceiver/group", {}, 401, "token is needed"},
        {"group send, removed key",
         "POST",
         "/msgreceiver/group",
         {Bearer(removedKey)},
         403,
         "unknown key"},
        {"healthz is open", "GET", "/healthz", {}, 200, "ok"},
        {"metrics are open", "GET", "/metrics", {}, 200, "qor_dispatcher_auth_missing_total"},
    };
    std::set<std::string> accepted;  // bodies bob must find in his mailbox
    std::uint64_t missing = 0, refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DispatcherClient client;  // a connection each: no lease carries over
        // A POST carries its row's label as the body. A message found in bob's mailbox later thus
        // names the row that put it there.
        auto a = client.Send(
            Req(c.method, Base() + c.path, c.method == "POST" ? c.what : "", c.headers));
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (*c.bodyHas) {
            EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
        } else {
            EXPECT_EQ(a.body, "");  // bob's mailbox is empty while the table runs
        }
        // Compares two truth values, so it fails both when a 401 lacks the challenge header and
        // when any other status carries it.
        EXPECT_EQ(a.headers.find("WWW-Authenticate: Bearer") != std::string::npos, c.status == 401)
            << a.headers;
        EXPECT_EQ(a.headers.find("qor1."), std::string::npos) << "an answer echoes a token";
        // A comparison adds 0 or 1. The tallies follow the expected statuses, so a new row updates
        // them by itself. As the table stands, five rows expect 401 and nine expect 403; the 404
        // rows for a token in the query count as neither.
        missing += c.status == 401;
        refused += c.status == 403;
        // True for a path that begins with the send route, so both peer and group sends qualify.
        // Two rows are accepted: "send with any token" and "group send with a token".
        const bool send = c.path.find("/msgreceiver/") == 0;
        if (send && c.status == 200) accepted.insert(c.what);
    }
    auto m = Metrics();
    EXPECT_EQ(m.authMissing, missing);
    EXPECT_EQ(m.authRefused, refused);
    // Counted by hand, so it changes with the table: another name's token, bad signature, expired,
    // removed key, not a token, and two Authorization fields. The expired probe is a 403 too but
    // is not among these six.
    EXPECT_EQ(m.Requests("poll", 403), 6u);
    EXPECT_EQ(m.Requests("group", 401), 1u);

    // Only the accepted sends reached bob; he reads them all, each
    // acknowledged by his next poll on the same connection.
    DispatcherClient bobClient;
    std::set<std::string> found;
    // With two accepted sends, the first two polls bring a message each and the third finds the
    // mailbox empty and ends the loop. The bound of ten keeps the test finite if a message were
    // handed out again and again.
    for (int i = 0; i < 10; ++i) {
        auto a = bobClient.Send(Req("POST", PollUrl("bob"), "", {Bearer(bob)}));
        ASSERT_EQ(a.status, 200);
        if (a.body.empty()) break;
        // insert() reports false for a body that is already in the set. The labels are distinct,
        // so that can only mean a second delivery of the same message.
        EXPECT_TRUE(found.insert(a.body).second) << "delivered twice: " << a.body;
    }
    // Comparing the whole sets catches both errors: a refused send that was queued all the same,
    // and an accepted one that got lost.
    EXPECT_EQ(found, accepted);
    // No log line holds a token; the refusals are logged with their reason.
    bool loggedRefusal = false;
    for (const std::string& line : LogLines()) {
        EXPECT_EQ(line.find("qor1."), std::string::npos) << line;
        loggedRefusal |= line.find(
                             "refused a poll request for <bob> from 127.0.0.1: 403 bad "
                             "token signature") != std::string::npos;
    }
    EXPECT_TRUE(loggedRefusal);
}

// Checks that neither a poll nor a later request on the same connection gives bob's message to
// somebody else or acknowledges it. The order matters: the foreign attempts come first and must
// leave the message in place for bob's own polls, which then show when it really counts as
// delivered.
TEST_F(DispatcherAuth, MalloryCannotReadOrAcknowledgeBobsMessage) {
    StartDispatcher(AuthSettings());
    const std::string bob = Token("bob");
    const std::string mallory = Token("mallory");
    DispatcherClient sender;
    // Mallory's token is good enough here, because sending needs any valid peer token, not one for
    // the receiving mailbox.
    ASSERT_EQ(sender.Send(Req("POST", PeerUrl("bob"), "secret for bob", {Bearer(mallory)})).status,
              200);

    // The attempt from the report: a poll of bob's mailbox, then another
    // request on the same kept-alive connection; with and without a token.
    for (const std::vector<std::string>& credential :
         {std::vector<std::string>{}, std::vector<std::string>{Bearer(mallory)}}) {
        // A new client for each credential, so the second round starts on a connection with no
        // history from the first.
        DispatcherClient attacker;
        auto poll = attacker.Send(Req("POST", PollUrl("bob"), "", credential));
        EXPECT_EQ(poll.status, credential.empty() ? 401 : 403);
        EXPECT_EQ(poll.body.find("secret"), std::string::npos);
        auto next = attacker.Send(Req("POST", PollUrl("mallory"), "", credential));
        // Zero new connections proves that the second request travelled on the connection of the
        // refused poll. On a fresh connection it could not have acknowledged anything, and the
        // check that follows would show nothing.
        EXPECT_EQ(next.newConnections, 0) << "the connection was not kept alive";
    }
    EXPECT_EQ(Metrics().messagesDelivered, 0u);

    // bob reads it; a request on his connection without his credential does
    // not acknowledge it: it is handed back and comes again.
    DispatcherClient bobClient;
    auto first = bobClient.Send(Req("POST", PollUrl("bob"), "", {Bearer(bob)}));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "secret for bob");
    // This request is valid in itself and gets its 200, yet it carries mallory's token on the
    // connection that holds bob's message. Being on the same connection is not enough to
    // acknowledge; the credential has to be the mailbox owner's.
    auto foreign = bobClient.Send(Req("POST", Url("/msgdispatcher"), "", {Bearer(mallory)}));
    EXPECT_EQ(foreign.status, 200);
    EXPECT_EQ(foreign.newConnections, 0);
    // messagesDelivered counts acknowledged messages, not those handed out: it is still 0 although
    // bob has read the body, and becomes 1 only after his later poll has acknowledged it.
    EXPECT_EQ(Metrics().messagesDelivered, 0u);
    auto again = bobClient.Send(Req("POST", PollUrl("bob"), "", {Bearer(bob)}));
    EXPECT_EQ(again.body, "secret for bob");
    // His own next poll acknowledges it.
    auto empty = bobClient.Send(Req("POST", PollUrl("bob"), "", {Bearer(bob)}));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_EQ(Metrics().messagesDelivered, 1u);
}

// Acknowledgement by message id instead of by the next poll. The id is tried without a token and
// with another name's token, and neither may remove the message; then bob's own token with the
// same id removes it, even from a different connection.
TEST_F(DispatcherAuth, AnExplicitAcknowledgementNeedsTheMailboxOwnersToken) {
    StartDispatcher(AuthSettings());
    const std::string bob = Token("bob");
    const std::string mallory = Token("mallory");
    DispatcherClient sender;
    ASSERT_EQ(sender.Send(Req("POST", PeerUrl("bob"), "secret for bob", {Bearer(mallory)})).status,
              200);
    DispatcherClient bobClient;
    // With "QOR-Ack: 0" a poll acknowledges nothing. That is why bob's second poll below, on this
    // same connection, gets the same message again, where a poll without the field would have
    // confirmed it.
    auto first = bobClient.Send(Req("POST", PollUrl("bob"), "", {Bearer(bob), "QOR-Ack: 0"}));
    ASSERT_EQ(first.status, 200);
    const std::string id = first.Header("QOR-Message-Id");
    ASSERT_FALSE(id.empty());

    // The id is no secret: mallory acknowledging it for bob removes nothing.
    for (const std::vector<std::string>& credential :
         {std::vector<std::string>{"QOR-Ack: " + id},
          std::vector<std::string>{Bearer(mallory), "QOR-Ack: " + id}}) {
        DispatcherClient attacker;
        auto ack = attacker.Send(Req("POST", PollUrl("bob"), "", credential));
        // One entry means the acknowledgement field came alone, without any credential: 401. Two
        // entries mean mallory's token came with it, which is valid but for another name: 403.
        EXPECT_EQ(ack.status, credential.size() == 1 ? 401 : 403);
    }
    EXPECT_EQ(Metrics().messagesDelivered, 0u);

    auto again = bobClient.Send(Req("POST", PollUrl("bob"), "", {Bearer(bob), "QOR-Ack: 0"}));
    EXPECT_EQ(again.body, "secret for bob");
    DispatcherClient bobElsewhere;
    // The id is honoured before the mailbox is looked at for this poll: the answer is already
    // empty and the delivery is counted. It comes from a second connection, so the acknowledgement
    // is tied to the id and bob's token, not to the connection that received the message.
    auto done = bobElsewhere.Send(Req("POST", PollUrl("bob"), "", {Bearer(bob), "QOR-Ack: " + id}));
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "");
    EXPECT_EQ(Metrics().messagesDelivered, 1u);
}

// Starts three nodes: two read the same key file, the third has a key of its own. The same token
// for bob must work on the first two without any exchange between them, and must be refused by the
// third.
TEST_F(DispatcherAuth, TwoNodesSharingTheKeyFileAcceptTheSameTokens) {
    StartDispatcher(AuthSettings());
    auto second = AuthSettings();
    second.logSink = [](const std::string&) {};
    QORMsgDispatcher node2(second);
    ASSERT_TRUE(node2.Start());
    auto foreign = AuthSettings();
    // A single fresh key that none of the fixture's keys match. A token signed with new_ is
    // therefore answered with "unknown key" here, not with a complaint about its signature.
    foreign.authKeyFile = WritePrivate(folder_ + "/other-keys", QORMsgToken::NewSecret() + "\n");
    foreign.logSink = [](const std::string&) {};
    QORMsgDispatcher node3(foreign);
    ASSERT_TRUE(node3.Start());

    const std::string bob = Token("bob");
    // The port is asked for only after Start() has succeeded, when the node is listening.
    const std::string url2 = "http://127.0.0.1:" + std::to_string(node2.Port());
    const std::string url3 = "http://127.0.0.1:" + std::to_string(node3.Port());
    DispatcherClient client;
    // Each round sends to a node and polls that same node, so the "hi" that comes back shows that
    // both routes there accept the token.
    for (const std::string& base : {Base(), url2}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(
            client.Send(Req("POST", base + "/msgreceiver/peer/bob", "hi", {Bearer(bob)})).status,
            200);
        auto a = client.Send(Req("POST", base + "/msgdispatcher/bob", "", {Bearer(bob)}));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "hi");
    }
    auto a = client.Send(Req("POST", url3 + "/msgdispatcher/bob", "", {Bearer(bob)}));
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("unknown key"), std::string::npos) << a.body;
    node2.Stop();
    node3.Stop();
}

// One client and three unchanged tokens go through the whole test; only the key file changes. What
// is accepted after ReloadAuth is thus decided by the keys now loaded, while the dispatcher keeps
// running.
TEST_F(DispatcherAuth, KeysReloadWithoutARestart) {
    StartDispatcher(AuthSettings());
    const QORMsgToken::Key next = QORMsgToken::MakeKey(QORMsgToken::NewSecret());
    const std::string nextToken = QORMsgToken::Make(next, "bob", Now() + 600);
    const std::string oldToken = QORMsgToken::Make(old_, "bob", Now() + 600);
    DispatcherClient client;
    // The key is not in the file yet. The very same token is accepted after the reload, so the
    // earlier refusal is not remembered against it.
    EXPECT_EQ(client.Send(Req("POST", PollUrl("bob"), "", {Bearer(nextToken)})).status, 403);

    // Rotation: the next key added, the old one removed.
    WritePrivate(keyFile_, new_.secret + "\n" + next.secret + "\n");
    std::string error;
    ASSERT_TRUE(dispatcher_->ReloadAuth(&error)) << error;
    EXPECT_EQ(client.Send(Req("POST", PollUrl("bob"), "", {Bearer(nextToken)})).status, 200);
    EXPECT_EQ(client.Send(Req("POST", PollUrl("bob"), "", {Bearer(Token("bob"))})).status, 200);
    // This token has ten minutes left and its signature is correct. Taking its key out of the file
    // and reloading is what ends it, which makes removal of a key the way to revoke its tokens
    // early.
    EXPECT_EQ(client.Send(Req("POST", PollUrl("bob"), "", {Bearer(oldToken)})).status, 403);

    // A refused file leaves the keys in force.
    ::chmod(keyFile_.c_str(), 0644);
    // The reload fails as a whole and reports the file's mode. The request after it shows that the
    // previously loaded keys still verify, so a mistake in the file does not lock clients out of a
    // running dispatcher.
    EXPECT_FALSE(dispatcher_->ReloadAuth(&error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
    EXPECT_EQ(client.Send(Req("POST", PollUrl("bob"), "", {Bearer(nextToken)})).status, 200);
}

// Every row spoils one thing in otherwise good settings, and Start() must return false with a
// message that names that thing. Checking the text keeps a row from passing because of some other
// error.
TEST_F(DispatcherAuth, RefusedAtStartForAnUnsafeOrBadKeyFile) {
    struct Case {
        const char* what;
        // Called with the finished settings. It may change them or the files they point to; the
        // rows that touch files capture the fixture for its folder and key file.
        std::function<void(QORMsgDispatcher::Settings&)> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"readable by others", [this](auto&) { ::chmod(keyFile_.c_str(), 0644); }, "chmod 600"},
        {"missing", [this](auto& s) { s.authKeyFile = folder_ + "/none"; }, "cannot open"},
        {"metrics token readable by others",
         [this](auto& s) {
             s.metricsTokenFile = folder_ + "/metrics";
             // Written directly rather than through WritePrivate, since this file is meant to be
             // readable by others. The explicit chmod after it makes the mode 0644 whatever the
             // process's umask is.
             std::ofstream(s.metricsTokenFile) << "metrics-0123456789\n";
             ::chmod(s.metricsTokenFile.c_str(), 0644);
         },
         "metrics token file"},
        {"client CA without TLS", [](auto& s) { s.tlsClientCa = "/x.pem"; }, "need TLS"},
        {"a trusted proxy that is no address",
         [](auto& s) { s.trustForwardedClientName = "127.0.0.1,nginx"; }, "'nginx'"},
    };
    // The key file is put back to mode 0600 at the start of each round, because the first row
    // leaves it at 0644. Without that, the later rows that use it would be refused for its mode
    // and not for their own fault.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::chmod(keyFile_.c_str(), 0600);
        auto s = AuthSettings();
        c.spoil(s);
        s.logSink = [](const std::string&) {};
        QORMsgDispatcher d(s);
        std::string error;
        EXPECT_FALSE(d.Start(&error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// Without a metrics token file, /metrics is open, as the first test shows. Once one is set, only
// that exact token opens it: a missing token gives 401, and a peer's token, though valid
// elsewhere, gives 403.
TEST_F(DispatcherAuth, MetricsBehindTheirOwnToken) {
    auto s = AuthSettings();
    s.metricsTokenFile = WritePrivate(folder_ + "/metrics", "metrics-0123456789abcdef\n");
    StartDispatcher(s);
    DispatcherClient client;
    EXPECT_EQ(client.Send(Req("GET", Base() + "/metrics", "", {})).status, 401);
    EXPECT_EQ(client.Send(Req("GET", Base() + "/metrics", "", {Bearer(Token("bob"))})).status, 403);
    // Same length as the real token and different only in the last character, so a comparison that
    // looked at a prefix would let it through.
    EXPECT_EQ(client.Send(Req("GET", Base() + "/metrics", "", {Bearer("metrics-0123456789abcdeX")}))
                  .status,
              403);
    auto a = client.Send(Req("GET", Base() + "/metrics", "", {Bearer("metrics-0123456789abcdef")}));
    EXPECT_EQ(a.status, 200);
    // Two is the number of 403 answers above. The first request had no token at all and is counted
    // as missing instead, not as refused.
    EXPECT_NE(a.body.find("qor_dispatcher_auth_refused_total 2"), std::string::npos) << a.body;
    EXPECT_EQ(client.Send(Req("GET", Base() + "/healthz", "", {})).status, 200);
}

// Works in both directions: the admin routes accept nothing but a valid admin token sent in the
// header, and an admin token is refused on the poll, send, probe and metrics routes. Tokens of
// both kinds are signed with the same keys, so the kind within the token is what separates them.
TEST_F(DispatcherAuth, AdminApiTakesAnAdminTokenAndAnAdminTokenNothingElse) {
    auto s = AuthSettings();
    s.metricsTokenFile = WritePrivate(folder_ + "/metrics", "metrics-0123456789abcdef\n");
    StartDispatcher(s);
    const std::string admin = QORMsgToken::Make(new_, "ops", Now() + 600, QORMsgToken::Kind::Admin);
    const std::string oldKeyAdmin =
        QORMsgToken::Make(old_, "ops", Now() + 600, QORMsgToken::Kind::Admin);
    const std::string expired = QORMsgToken::Make(new_, "ops", Now() - 1, QORMsgToken::Kind::Admin);
    const std::string removedKey =
        QORMsgToken::Make(removed_, "ops", Now() + 600, QORMsgToken::Kind::Admin);
    std::string forged = admin;
    // The same change to the signature's first character as in the first test, now on an admin
    // token.
    forged[forged.rfind('.') + 1] = forged[forged.rfind('.') + 1] == 'A' ? 'B' : 'A';
    const std::string bob = Token("bob");
    DispatcherClient sender;
    // Puts one message into bob's mailbox before the table runs. The admin lists then have a "bob"
    // to show, and the queue has a known size of one to compare with at the end.
    ASSERT_EQ(sender.Send(Req("POST", PeerUrl("bob"), "x", {Bearer(bob)})).status, 200);

    struct Case {
        const char* what;
        std::string method;
        std::string path;
        std::vector<std::string> headers;
        long status;
        // Unlike in the first test, an empty string accepts any body here, since find("") succeeds
        // at position 0.
        const char* bodyHas;
    };
    // The query rows expect 400 both with and without a valid header, so the token in the URL is
    // noticed before the credential is judged. In "%54OKEN" the escape stands for 'T': the key is
    // decoded and compared without regard to case.
    const Case cases[] = {
        {"no token", "GET", "/admin/server", {}, 401, "admin token is needed"},
        {"no token, list", "GET", "/admin/mailboxes", {}, 401, "admin token"},
        {"no token, one mailbox", "GET", "/admin/mailboxes/bob", {}, 401, "admin token"},
        {"another scheme", "GET", "/admin/server", {"Authorization: Basic b3BzOng="}, 401, ""},
        {"a peer's token", "GET", "/admin/mailboxes", {Bearer(bob)}, 403, "peer's token"},
        {"the metrics token",
         "GET",
         "/admin/server",
         {Bearer("metrics-0123456789abcdef")},
         403,
         "malformed"},
        {"admin, expired", "GET", "/admin/server", {Bearer(expired)}, 403, "expired"},
        {"admin, forged", "GET", "/admin/server", {Bearer(forged)}, 403, "signature"},
        {"admin, removed key", "GET", "/admin/server", {Bearer(removedKey)}, 403, "unknown key"},
        {"admin, twice",
         "GET",
         "/admin/server",
         {Bearer(admin), Bearer(admin)},
         403,
         "more than one"},
        {"admin", "GET", "/admin/server", {Bearer(admin)}, 200, "\"version\""},
        {"admin, old key", "GET", "/admin/mailboxes", {Bearer(oldKeyAdmin)}, 200, "\"bob\""},
        {"admin, one mailbox", "GET", "/admin/mailboxes/bob", {Bearer(admin)}, 200, "\"bob\""},
        {"admin, paged", "GET", "/admin/mailboxes?limit=1", {Bearer(admin)}, 200, "\"bob\""},
        // A token in the URL counts for nothing, and the client is told so
        // at once, whatever header came with it.
        {"token in the query", "GET", "/admin/mailboxes?token=" + admin, {}, 400, "header"},
        {"access_token in the query",
         "GET",
         "/admin/mailboxes?limit=1&access_token=" + admin,
         {},
         400,
         "Authorization header"},
        {"token key encoded, in capitals",
         "GET",
         "/admin/mailboxes?%54OKEN=" + admin,
         {},
         400,
         "never in the URL"},
        {"token in the query beside the header",
         "GET",
         "/admin/mailboxes?token=" + admin,
         {Bearer(admin)},
         400,
         "Authorization header"},
        // The page is code without figures: served to anyone.
        {"the page", "GET", "/status", {}, 200, "<canvas"},
        // An operator's token read off a screen reads and sends nothing.
        {"admin polls", "POST", "/msgdispatcher/bob", {Bearer(admin)}, 403, "admin API only"},
        {"admin sends", "POST", "/msgreceiver/peer/bob", {Bearer(admin)}, 403, "admin API only"},
        {"admin sends to all",
         "POST",
         "/msgreceiver/group",
         {Bearer(admin)},
         403,
         "admin API only"},
        {"admin probes", "POST", "/msgdispatcher", {Bearer(admin)}, 403, "admin API only"},
        {"admin reads metrics", "GET", "/metrics", {Bearer(admin)}, 403, "wrong metrics token"},
    };
    // One client serves all rows, unlike in the first test. That is fine here because no row polls
    // a mailbox successfully, so no message can be left waiting on the connection for the next
    // request to acknowledge.
    DispatcherClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The POST rows carry a body, so an admin token wrongly accepted for sending would add a
        // message to the queue and show up in the count after the loop.
        const auto a =
            client.Send(Req(c.method, Base() + c.path, c.method == "POST" ? "x" : "", c.headers));
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
        if (c.status == 401) {
            EXPECT_EQ(a.Header("WWW-Authenticate"), "Bearer");
        }
    }
    // Nothing the refused admin requests did reached bob's mailbox.
    EXPECT_EQ(Metrics().queuedMessages, 1u);
    // Several rows put this token into the URL, so a log line that recorded a request's full query
    // would be caught here as well as one that recorded the header.
    for (const auto& line : LogLines()) EXPECT_EQ(line.find(admin), std::string::npos) << line;
}

// Runs with client certificates but without a key file. The admin API has no credential it could
// accept then, and must stay closed to a verified certificate and to a well-formed admin token
// alike.
TEST_F(DispatcherAuth, AdminApiCannotBeOpenedWithCertificatesAlone) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    // Starts from TestSettings, not AuthSettings, so that authKeyFile is not set by this test.
    auto s = TestSettings();
    s.tlsCert = certs.serverCert;
    s.tlsKey = certs.serverKey;
    s.tlsClientCa = certs.caFile;
    s.guessLimits.burst = 1000;
    StartDispatcher(s);
    const std::string base = "https://127.0.0.1:" + std::to_string(dispatcher_->Port());
    const QORTestCertificates::Client generic{certs.clientCert, certs.clientKey};
    const std::string admin = QORMsgToken::Make(new_, "ops", Now() + 600, QORMsgToken::Kind::Admin);
    DispatcherClient client;
    // A verified certificate says who a peer is, not that it may see all.
    auto a =
        client.Send(WithCertificate(Req("GET", base + "/admin/server"), certs.caFile, generic));
    EXPECT_EQ(a.status, 401) << a.body;
    a = client.Send(WithCertificate(Req("GET", base + "/admin/mailboxes", "", {Bearer(admin)}),
                                    certs.caFile, generic));
    EXPECT_EQ(a.status, 403) << a.body;
    // The token is properly made, but this dispatcher has no keys to verify it with. The refusal
    // says so, which tells an operator what has to be configured.
    EXPECT_NE(a.body.find("no key file"), std::string::npos) << a.body;
}

// A chunked body's caps hold before any credential is looked at, over TLS
// as over plain HTTP; and a credential sent in the trailer, after the body,
// counts for nothing.
TEST_F(DispatcherAuth, ChunkedBodyCapsHoldOverTlsBeforeTheCredential) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    auto s = AuthSettings();
    s.tlsCert = certs.serverCert;
    s.tlsKey = certs.serverKey;
    StartDispatcher(s);
    // A complete request up to the last chunk: "3" announces the three bytes "abc", and "0" ends
    // the data. The blank line that would close the trailer is left out, so each case can append a
    // trailer field of its own and then end the message with "\r\n\r\n".
    const std::string head =
        "POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
    {
        // This trailer made the parser throw, which ended the process.
        QORTestTlsConnection c(dispatcher_->Port(), QORTestTlsConnection::Options{});
        ASSERT_TRUE(c.Connected()) << c.Error();
        // A trailer field of 70000 bytes in a request without any credential. The expected 431
        // instead of 401 shows that the size is judged first.
        ASSERT_TRUE(c.Send(head + "X: " + std::string(70000, 't') + "\r\n\r\n"));
        const std::string answer = c.ReadToClose();
        // Compares the full list of statuses, so the connection must carry exactly one answer.
        // "Connection: close" in the head is what lets ReadToClose come to an end.
        EXPECT_EQ(RawConnection::Statuses(answer), std::vector<int>{431}) << answer;
    }
    {
        QORTestTlsConnection c(dispatcher_->Port(), QORTestTlsConnection::Options{});
        ASSERT_TRUE(c.Connected()) << c.Error();
        // A valid token for bob, but placed after the body. The answer is the 401 of a request
        // without a token, not the 403 of a bad one: the field is not considered at all.
        ASSERT_TRUE(c.Send(head + Bearer(Token("bob")) + "\r\n\r\n"));
        const std::string answer = c.ReadToClose();
        EXPECT_EQ(RawConnection::Statuses(answer), std::vector<int>{401}) << answer;
    }
    DispatcherClient client;
    const std::string base = "https://127.0.0.1:" + std::to_string(dispatcher_->Port());
    // The lambda lets the call be completed in place. The client needs caFile to verify the
    // dispatcher's own certificate; the token travels in the normal header this time, so the send
    // succeeds.
    auto sent = client.Send([&] {
        auto c = Req("POST", base + "/msgreceiver/peer/bob", "m", {Bearer(Token("bob"))});
        c.caFile = certs.caFile;
        return c;
    }());
    EXPECT_EQ(sent.status, 200) << sent.body;
    // Only the last request counts. The two chunked bodies had arrived in full before they were
    // refused, and neither was queued.
    EXPECT_EQ(Metrics().messagesQueued, 1u);
    EXPECT_EQ(Metrics().requestsFailedInternal, 0u);
}

// Sends six bad tokens from one address with an allowance of three. The first three get their
// ordinary 403, the others a 429 with the time to wait, and a valid token from the same address is
// served right afterwards.
TEST_F(DispatcherAuth, AnAddressRefusedTooOftenGets429AtOnceAndGoodCredentialsStillPass) {
    auto s = AuthSettings();
    s.guessLimits.burst = 3;
    // The Retry-After value follows from this: one refusal earned back at 0.25 a second takes 1 /
    // 0.25 = 4 seconds. The six requests have to be through within that time, or the fourth would
    // find a new allowance.
    s.guessLimits.refillPerSecond = 0.25;  // one more every 4 s
    StartDispatcher(s);
    DispatcherClient client;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto a =
            client.Send(Req("POST", PollUrl("bob"), "", {Bearer("guess-" + std::to_string(i))}));
        // Checked for all six: a 429 still says what was wrong with the token.
        EXPECT_NE(a.body.find("malformed"), std::string::npos) << a.body;
        if (i < 3) {
            EXPECT_EQ(a.status, 403);
            continue;
        }
        // Beyond the allowance: told when to come back, and closed.
        EXPECT_EQ(a.status, 429);
        EXPECT_EQ(a.Header("Retry-After"), "4");
        EXPECT_EQ(a.Header("Connection"), "close");
        EXPECT_NE(a.body.find("retry after 4 s"), std::string::npos) << a.body;
    }
    // Good credentials are served, whatever the address did.
    EXPECT_EQ(client.Send(Req("POST", PollUrl("bob"), "", {Bearer(Token("bob"))})).status, 200);
    auto m = Metrics();
    // All six bad tokens count as refused, including the slowed ones. authSlowed is the part
    // beyond the allowance: 6 - 3 = 3.
    EXPECT_EQ(m.authRefused, 6u);
    EXPECT_EQ(m.authSlowed, 3u);
    int logged = 0;
    for (const std::string& line : LogLines())
        logged +=
            line.find("refused a poll request for <bob> from 127.0.0.1: 429") != std::string::npos;
    EXPECT_EQ(logged, 3);
}

// Refusals beyond an address's allowance hold no slot of the connection
// cap: a client with a good token is served beside as many bad ones.
TEST_F(DispatcherAuth, BadTokenConnectionsAtTheCapDoNotLockOutAGoodToken) {
    constexpr int kCap = 40;
    auto s = AuthSettings();
    s.maxConnections = kCap;
    // The allowance is a single refusal, and at 0.001 a second the next would take 1000 seconds.
    // Every bad token after the first is therefore beyond it for the whole test.
    s.guessLimits.burst = 1;
    s.guessLimits.refillPerSecond = 0.001;
    StartDispatcher(s);
    {  // The allowance spent (its connection closed with the client).
        DispatcherClient first;
        ASSERT_EQ(first.Send(Req("POST", PollUrl("bob"), "", {Bearer("guess")})).status, 403);
    }
    // kCap connections send a bad token each and keep their end open.
    const std::string guess =
        "POST /msgdispatcher/bob HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer guess\r\n"
        "Content-Length: 0\r\n\r\n";
    // Held through pointers until the test ends, so the clients never close their side. If the
    // connection count falls to zero, it is the dispatcher that has let go.
    std::vector<std::unique_ptr<RawConnection>> guessers;
    for (int i = 0; i < kCap; ++i) {
        guessers.push_back(std::make_unique<RawConnection>(dispatcher_->Port()));
        ASSERT_TRUE(guessers.back()->Send(guess));
    }
    // Waits for the first guess plus the kCap others to be judged. This must come before the check
    // for zero connections, which could otherwise pass before the dispatcher had accepted any of
    // them.
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.authRefused == kCap + 1; }));
    // Answered and closed at once (a held refusal kept its slot for a second).
    EXPECT_TRUE(
        WaitFor([](const auto& m) { return m.connections == 0; }, std::chrono::milliseconds(500)))
        << Metrics().connections << " connections still open";
    // Ten new clients in turn, each with its own connection, while all the guessers still keep
    // their ends open. If those held slots, the cap would already be used up.
    int served = 0;
    for (int i = 0; i < 10; ++i) {
        DispatcherClient good;
        served += good.Send(Req("POST", PollUrl("bob"), "", {Bearer(Token("bob"))})).status == 200;
    }
    EXPECT_EQ(served, 10);
    for (auto& g : guessers) {
        // Read only now, long after the dispatcher closed its side. The answer must still arrive
        // whole, so the early close may not cut it off.
        const std::string answer = g->ReadUntil("\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
    }
}

// Many guesses at once from one address: the allowance's worth get their
// own answer, every other one a 429 at once; the log names a few.
TEST_F(DispatcherAuth, AFloodOfGuessesFromOneAddressIsAnsweredAtOnceAndBounded) {
    constexpr int kGuesses = 200;
    auto s = AuthSettings();
    // Replaces the burst of 1000 that AuthSettings puts in, as this test is about the limits a
    // dispatcher has when nothing is configured.
    s.guessLimits = {};  // the defaults: 10, one more a second
    StartDispatcher(s);
    std::vector<std::unique_ptr<RawConnection>> guessers;
    // All guesses are sent before the first answer is read, so that they reach the dispatcher
    // together instead of one after the other.
    for (int i = 0; i < kGuesses; ++i) {
        guessers.push_back(std::make_unique<RawConnection>(dispatcher_->Port(), 5));
        ASSERT_TRUE(guessers.back()->Send(
            "POST /msgdispatcher/bob HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer guess-" +
            std::to_string(i) + "\r\nContent-Length: 0\r\n\r\n"));
    }
    std::map<int, int> statuses;
    for (auto& g : guessers) {
        const std::string head = g->ReadUntil("\r\n\r\n");
        // In "HTTP/1.1 429 ..." the status starts at offset 9, after the version and a space, and
        // atoi stops at the space behind it. A missing or shorter answer counts as status 0 and
        // makes the sum below fall short of kGuesses.
        const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        statuses[status]++;
        if (status == 429) {
            EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
            EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
        }
    }
    // The allowance grows back by one a second meanwhile: a few more 403s.
    EXPECT_GE(statuses[403], 10);
    // Ten from the start plus two earned back at one a second, so the bound holds if the guesses
    // are judged in under three seconds.
    EXPECT_LE(statuses[403], 12);
    // Every guess must have been answered with one of the two statuses; a connection dropped
    // without an answer breaks the sum.
    EXPECT_EQ(statuses[403] + statuses[429], kGuesses);
    EXPECT_EQ(Metrics().authSlowed, std::uint64_t(statuses[429]));
    // Stopped first, so the count below takes in everything that was logged until the end.
    dispatcher_->Stop();
    int named = 0;
    for (const std::string& line : LogLines())
        named += line.find("refused a poll request for <bob>") != std::string::npos;
    EXPECT_LE(named, 2 * 10);  // 10 a minute each of 403 and 429
}

// Client certificates over HTTPS, alone and together with tokens.
TEST_F(DispatcherAuth, ClientCertificatesNameTheMailboxTheyMayRead) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    // The arguments are a label, the common name, the DNS name (empty for none) and, where given,
    // true for signing by a CA the dispatcher does not trust. MakeClientWithSubject takes the
    // whole subject instead, which allows unusual ones such as two common names.
    const auto bobCert = certs.MakeClient("auth-bob", "bob", "");
    const auto aliceBySan = certs.MakeClient("auth-alice", "alice laptop", "alice");
    const auto bobOtherCa = certs.MakeClient("auth-bob-other", "bob", "bob", true);
    // Its organization's value reads "x,CN=bob"; its one common name is mallory.
    const auto mallory = certs.MakeClientWithSubject("auth-mallory", "/O=x,CN=bob/CN=mallory", "");
    const auto twoNames = certs.MakeClientWithSubject("auth-two-cn", "/CN=mallory/CN=bob", "");
    ASSERT_TRUE(bobCert.Ok() && aliceBySan.Ok() && bobOtherCa.Ok() && mallory.Ok() &&
                twoNames.Ok());
    const QORTestCertificates::Client none;
    const QORTestCertificates::Client generic{certs.clientCert, certs.clientKey};
    const std::string bob = Token("bob");

    struct Case {
        const char* what;
        // A reference to one of the certificates made above, which therefore have to live as long
        // as the table.
        const QORTestCertificates::Client& cert;
        std::vector<std::string> headers;
        const char* path;
        long certsOnly;   // status with --tls-client-ca alone
        long withTokens;  // status with tokens on as well
    };
    // The columns differ only where a token matters. Without tokens configured an Authorization
    // header does not help, so "no certificate, a token" is 403; with them it is 200. No
    // credential at all is 403 against 401, since only then is there a token to ask for. A
    // certificate from another CA is refused even beside a good token.
    const Case cases[] = {
        {"bob's certificate polls bob", bobCert, {}, "/msgdispatcher/bob", 200, 200},
        {"bob's certificate polls alice", bobCert, {}, "/msgdispatcher/alice", 403, 403},
        {"bob's certificate sends", bobCert, {}, "/msgreceiver/peer/alice", 200, 200},
        {"bob's certificate probes", bobCert, {}, "/msgdispatcher", 200, 200},
        {"a DNS name counts", aliceBySan, {}, "/msgdispatcher/alice", 200, 200},
        {"the common name beside it too",
         aliceBySan,
         {},
         "/msgdispatcher/alice%20laptop",
         200,
         200},
        {"a DNS name for another", aliceBySan, {}, "/msgdispatcher/bob", 403, 403},
        {"a certificate for another name", generic, {}, "/msgdispatcher/bob", 403, 403},
        {"CN=bob in another attribute's value", mallory, {}, "/msgdispatcher/bob", 403, 403},
        {"that certificate's own common name", mallory, {}, "/msgdispatcher/mallory", 200, 200},
        {"two common names", twoNames, {}, "/msgdispatcher/bob", 403, 403},
        {"two common names, either one", twoNames, {}, "/msgdispatcher/mallory", 403, 403},
        {"another CA", bobOtherCa, {}, "/msgdispatcher/bob", 403, 403},
        {"another CA, even with bob's token",
         bobOtherCa,
         {Bearer(bob)},
         "/msgdispatcher/bob",
         403,
         403},
        {"no certificate", none, {}, "/msgdispatcher/bob", 403, 401},
        {"no certificate, a token", none, {Bearer(bob)}, "/msgdispatcher/bob", 403, 200},
        {"no certificate probes", none, {}, "/msgdispatcher", 403, 401},
        {"another name's certificate, bob's token",
         generic,
         {Bearer(bob)},
         "/msgdispatcher/bob",
         403,
         200},
        {"healthz", none, {}, "/healthz", 200, 200},
    };
    // Runs the full table twice, against a dispatcher with certificates only and against one that
    // takes tokens as well.
    for (bool tokens : {false, true}) {
        SCOPED_TRACE(tokens ? "with tokens" : "certificates only");
        auto s = TestSettings();
        s.holdMs = 50;
        s.tlsCert = certs.serverCert;
        s.tlsKey = certs.serverKey;
        s.tlsClientCa = certs.caFile;
        if (tokens) s.authKeyFile = keyFile_;
        s.guessLimits.burst = 1000;
        // The second round replaces the first round's dispatcher, which is stopped before that. In
        // the first round there is none yet.
        if (dispatcher_) dispatcher_->Stop();
        StartDispatcher(s);
        const std::string base = "https://127.0.0.1:" + std::to_string(dispatcher_->Port());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A certificate is shown during the TLS handshake and belongs to the connection, so
            // every row needs a connection of its own.
            DispatcherClient client;
            const bool get = std::string(c.path) == "/healthz";
            auto a = client.Send(
                WithCertificate(Req(get ? "GET" : "POST", base + c.path, get ? "" : "x", c.headers),
                                certs.caFile, c.cert));
            ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
            // Only the status is compared, not the body: an earlier row sends "x" to alice, so a
            // later successful poll of her mailbox may bring that message.
            EXPECT_EQ(a.status, tokens ? c.withTokens : c.certsOnly) << a.body;
            // Converted to a string to compare the text; two char pointers would be compared as
            // addresses.
            if (std::string(c.what) == "another CA") {
                EXPECT_NE(a.body.find("not trusted"), std::string::npos) << a.body;
            }
            if (std::string(c.what).find("two common names") == 0) {
                EXPECT_NE(a.body.find("more than one common name"), std::string::npos) << a.body;
            }
        }
    }
}

// Behind a proxy that verifies client certificates: the certificate it
// forwards (QOR-Client-Cert, URL-escaped PEM) counts only on connections
// from the proxy's address, by the same name rule as the dispatcher's own
// TLS clients; a field that cannot be read is refused, never taken for less.
TEST_F(DispatcherAuth, ForwardedClientCertificateIsTakenFromTheTrustedProxyOnly) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    const auto bobCert = certs.MakeClient("fwd-bob", "bob", "");
    const auto aliceBySan = certs.MakeClient("fwd-alice", "alice laptop", "alice");
    const auto mallory = certs.MakeClientWithSubject("fwd-mallory", "/O=x,CN=bob/CN=mallory", "");
    const auto twoNames = certs.MakeClientWithSubject("fwd-two-cn", "/CN=mallory/CN=bob", "");
    const auto bobOtherCa = certs.MakeClient("fwd-bob-other", "bob", "", true);
    ASSERT_TRUE(bobCert.Ok() && aliceBySan.Ok() && mallory.Ok() && twoNames.Ok() &&
                bobOtherCa.Ok());
    // Builds the field as the proxy would send it: the PEM text escaped for a URL, so that its
    // line breaks fit into one header line.
    const auto field = [](const QORTestCertificates::Client& c) {
        return "QOR-Client-Cert: " + QORTestCertificates::UrlEscapedPem(c.cert);
    };
    // Raw material for the damaged fields in the table. The size row pads it by limit - size + 1
    // characters, which makes the value exactly one character longer than the limit. The row cut
    // short ends at the first escaped line break ("%0A") in the second half, so the closing PEM
    // line is missing.
    const std::string bob = QORTestCertificates::UrlEscapedPem(bobCert.cert);
    // An empty text would turn the damaged rows into tests of something else, so the test stops
    // here if the certificate could not be read.
    ASSERT_FALSE(bob.empty());

    auto s = TestSettings();
    s.holdMs = 50;
    s.trustForwardedClientName = "::1, 127.0.0.1";
    s.guessLimits.burst = 1000;
    StartDispatcher(s);
    struct Case {
        const char* what;
        const char* from;
        std::vector<std::string> headers;
        const char* path;
        long status;
        const char* bodyHas;
    };
    const Case cases[] = {
        {"bob's certificate polls bob",
         "127.0.0.1",
         {field(bobCert)},
         "/msgdispatcher/bob",
         200,
         ""},
        {"bob's certificate polls alice",
         "127.0.0.1",
         {field(bobCert)},
         "/msgdispatcher/alice",
         403,
         "another name"},
        {"bob's certificate sends",
         "127.0.0.1",
         {field(bobCert)},
         "/msgreceiver/peer/alice",
         200,
         ""},
        {"a DNS name counts", "127.0.0.1", {field(aliceBySan)}, "/msgdispatcher/alice", 200, ""},
        {"CN=bob in another attribute's value",
         "127.0.0.1",
         {field(mallory)},
         "/msgdispatcher/bob",
         403,
         "another name"},
        {"that certificate's own common name",
         "127.0.0.1",
         {field(mallory)},
         "/msgdispatcher/mallory",
         200,
         ""},
        {"two common names",
         "127.0.0.1",
         {field(twoNames)},
         "/msgdispatcher/bob",
         403,
         "more than one common name"},
        // Without --tls-client-ca the proxy's verification is taken as it is.
        {"another CA, verified by the proxy",
         "127.0.0.1",
         {field(bobOtherCa)},
         "/msgdispatcher/bob",
         200,
         ""},
        {"no field", "127.0.0.1", {}, "/msgdispatcher/bob", 403, "certificate is needed"},
        {"the field twice",
         "127.0.0.1",
         {field(bobCert), field(bobCert)},
         "/msgdispatcher/bob",
         403,
         "more than one field"},
        {"a bad escape",
         "127.0.0.1",
         {"QOR-Client-Cert: " + bob.substr(0, 40) + "%G1"},
         "/msgdispatcher/bob",
         403,
         "bad %-escape"},
        {"an escape cut short",
         "127.0.0.1",
         {"QOR-Client-Cert: " + bob + "%0"},
         "/msgdispatcher/bob",
         403,
         "bad %-escape"},
        {"an escaped NUL",
         "127.0.0.1",
         {"QOR-Client-Cert: " + bob + "%00"},
         "/msgdispatcher/bob",
         403,
         "bad %-escape"},
        {"a name, not a certificate",
         "127.0.0.1",
         {"QOR-Client-Cert: bob"},
         "/msgdispatcher/bob",
         403,
         "not a PEM certificate"},
        {"text before the certificate",
         "127.0.0.1",
         {"QOR-Client-Cert: CN%3Dbob%0A" + bob},
         "/msgdispatcher/bob",
         403,
         "not a PEM certificate"},
        {"the certificate cut short",
         "127.0.0.1",
         {"QOR-Client-Cert: " + bob.substr(0, bob.find("%0A", bob.size() / 2))},
         "/msgdispatcher/bob",
         403,
         "not a readable PEM certificate"},
        {"two certificates",
         "127.0.0.1",
         {"QOR-Client-Cert: " + bob + bob},
         "/msgdispatcher/bob",
         403,
         "more than one certificate"},
        {"larger than the limit",
         "127.0.0.1",
         {"QOR-Client-Cert: " + bob +
          std::string(QORMsgClientCertificate::kForwardedFieldLimit - bob.size() + 1, 'A')},
         "/msgdispatcher/bob",
         403,
         "larger than"},
        // The name alone is no longer trusted, from the proxy either.
        {"the proxy names bob",
         "127.0.0.1",
         {"QOR-Client-Name: bob"},
         "/msgdispatcher/bob",
         403,
         "certificate is needed"},
        {"another address forwards bob's certificate",
         "127.0.0.2",
         {field(bobCert)},
         "/msgdispatcher/bob",
         403,
         "certificate is needed"},
        {"another address probes",
         "127.0.0.2",
         {field(bobCert)},
         "/msgdispatcher",
         403,
         "certificate is needed"},
        {"another address, a bad field",
         "127.0.0.2",
         {"QOR-Client-Cert: %G1"},
         "/msgdispatcher/bob",
         403,
         "certificate is needed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DispatcherClient client;
        auto call = Req("POST", Base() + c.path, "x", c.headers);
        // Binds the client's end to the row's address, which is the address the dispatcher sees
        // the connection come from.
        call.localAddress = c.from;
        auto a = client.Send(call);
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, c.status) << a.body;
        // An empty bodyHas matches any body. That is needed here, since the row that sends to
        // alice leaves an "x" which her later poll brings back.
        EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
    }
    // An operator whose proxy still forwards a name is told, once.
    int told = 0;
    for (const std::string& line : LogLines())
        told += line.find("ignored the QOR-Client-Name field from the trusted proxy 127.0.0.1") !=
                std::string::npos;
    EXPECT_EQ(told, 1);
}

// With its own client CAs, the dispatcher checks a forwarded certificate
// against them too, not only the proxy's word.
TEST_F(DispatcherAuth, ForwardedClientCertificateMustChainToTheClientCaWhenOneIsSet) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    const auto bobCert = certs.MakeClient("fwd-ca-bob", "bob", "");
    // Same common name as the other certificate, so the name rule is met by both and the CA that
    // signed them is the only difference.
    const auto bobOtherCa = certs.MakeClient("fwd-ca-bob-other", "bob", "", true);
    ASSERT_TRUE(bobCert.Ok() && bobOtherCa.Ok());
    auto s = TestSettings();
    s.holdMs = 50;
    s.tlsCert = certs.serverCert;
    s.tlsKey = certs.serverKey;
    s.tlsClientCa = certs.caFile;
    // The proxy's address is trusted to forward a certificate, and a client CA is set as well;
    // both conditions have to hold. In the previous test, without a client CA, a certificate from
    // the other CA was accepted on the proxy's word.
    s.trustForwardedClientName = "127.0.0.1";
    s.guessLimits.burst = 1000;
    StartDispatcher(s);
    const std::string url =
        "https://127.0.0.1:" + std::to_string(dispatcher_->Port()) + "/msgdispatcher/bob";
    const struct {
        const char* what;
        const QORTestCertificates::Client& cert;
        long status;
        const char* bodyHas;
    } cases[] = {
        {"signed by the client CA", bobCert, 200, ""},
        {"signed by another CA", bobOtherCa, 403, "does not verify against --tls-client-ca"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DispatcherClient client;
        auto call = Req("POST", url, "",
                        {"QOR-Client-Cert: " + QORTestCertificates::UrlEscapedPem(c.cert.cert)});
        call.caFile = certs.caFile;  // the proxy itself shows no certificate
        auto a = client.Send(call);
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, c.status) << a.body;
        EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
    }
}

}  // namespace
