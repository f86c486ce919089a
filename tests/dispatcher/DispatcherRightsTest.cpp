// Rights to send over real HTTP, over both stores: a table of rights and
// targets (group sends, exact names, patterns with '*'), in our tokens and
// in JSON Web Tokens; what a refusal is counted and logged as; tokens
// without rights with and without --auth-require-rights; the token command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

#include "dispatcher/auth/QORMsgToken.h"
#include "dispatcher/server/QORMsgLogText.h"
#include "dispatcher/server/QORMsgRefusalLog.h"
#include "dispatcher/store/QORMsgStore.h"
#include "support/QORChildProcess.h"
#include "support/QORTempFolder.h"
#include "tests/dispatcher/DispatcherJwtTest.h"
#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

using qor_jwt_test::Now;

// The temporary stream is destroyed at the end of this statement, which flushes and closes the
// file before chmod runs. An existing file is truncated, so a second call replaces the text.
// Returning the path lets callers write a file and fill in a setting in one expression.
std::string WritePrivate(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

// Tokens are made in the test process with `key_`, while the dispatcher reads the same secret from
// a file. The two must hold the same text, or each request would fail on its token before rights
// come into play.
class DispatcherRights : public DispatcherStoreTest {
  protected:
    // Writes both secret files into `folder_` as a side effect, so the settings can only be used
    // while the fixture lives. The hold is short because several tests poll just to make a name a
    // member, and such a poll waits out the whole hold.
    QORMsgDispatcher::Settings RightsSettings() {
        auto s = TestSettings();
        s.holdMs = 50;
        s.guessLimits.burst = 1000;
        s.authKeyFile = WritePrivate(folder_.Path() + "/keys", key_.secret + "\n");
        s.authJwtSecretFile = WritePrivate(folder_.Path() + "/secret", secret_ + "\n");
        // This name must match the "qor" key in the claims that the JSON Web Token test builds.
        s.authJwtRightsClaim = "qor";
        return s;
    }
    // A token for `name` that may send as `rights` says ("-": no rights).
    std::string Token(const std::string& name, const std::string& rights) const {
        // "-" and "" are different cases. "-" makes a token that carries no rights at all, which
        // may send anywhere unless rights are required. "" is parsed into rights that are present
        // but name nobody, so every send is refused.
        if (rights == "-") return QORMsgToken::Make(key_, name, Now() + 600);
        return QORMsgToken::Make(key_, name, Now() + 600, QORMsgToken::Kind::Peer,
                                 QORMsgRights::Parse(rights, nullptr));
    }
    // Used for polls as well as sends: the URL decides which it is, and a poll leaves the body
    // empty. Each call carries its own token, so one client can speak for many names.
    DispatcherClient::Answer Post(const std::string& url, const std::string& token,
                                  const std::string& body = {}) {
        DispatcherClient::Call c;
        c.url = url;
        c.body = body;
        c.headers = {"Authorization: Bearer " + token};
        return client_.Send(c);
    }
    // The target's URL: "group", or a peer name (percent-encoded as needed).
    std::string Target(const std::string& target) const {
        // The parentheses keep the group send apart from a peer that is itself named "group",
        // which the table also tries.
        return target == "(group)" ? GroupUrl() : PeerUrl(target);
    }

    QORTempFolder folder_{"qor-rights"};
    QORMsgToken::Key key_ = QORMsgToken::MakeKey(std::string(40, 'r'));
    std::string secret_ = std::string(40, 's');
    DispatcherClient client_;
};

// Each row makes a fresh token for alice and sends once. The status shows whether the rights
// matched, and the text of a 403 shows that it was refused for its target and not for another
// reason.
TEST_P(DispatcherRights, ASendGoesOnlyWhereTheTokensRightsReach) {
    struct Case {
        std::string rights;  // "-": a token without rights
        std::string target;  // "(group)", or a peer name as written in the URL
        long status;
    };
    const std::vector<Case> cases = {
        {"group,bob,ops/*", "(group)", 200},
        {"group,bob,ops/*", "bob", 200},
        {"group,bob,ops/*", "carol", 403},
        {"group,bob,ops/*", "bobby", 403},
        {"group,bob,ops/*", "ops%2Falice", 200},
        {"group,bob,ops/*", "ops%2Fa%2Fb", 200},
        {"group,bob,ops/*", "ops", 403},
        {"group,bob,ops/*", "opsx%2Fa", 403},
        {"bob", "(group)", 403},
        {"*", "anyone", 200},
        {"*", "(group)", 403},    // every peer is not the group
        {"group", "group", 403},  // the group right is not a peer named "group"
        {"grou*", "group", 200},
        {"*-admin", "ops-admin", 200},
        {"*-admin", "ops-admins", 403},
        {"a*b*c", "axxbyyc", 200},
        {"a*b*c", "axxcyyb", 403},
        {"", "bob", 403},  // may receive only
        {"", "(group)", 403},
        {"-", "carol", 200},  // no rights: anywhere, as before
        {"-", "(group)", 200},
    };
    StartDispatcher(RightsSettings());
    // A member, so that a group send has somewhere to go.
    ASSERT_EQ(Post(PollUrl("member"), Token("member", "-")).status, 200);
    // Counted from the table itself, so rows can be added without touching the metric check below.
    // The rows as they stand give 11 refusals.
    std::uint64_t refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("rights '" + c.rights + "' to " + c.target);
        const auto a = Post(Target(c.target), Token("alice", c.rights), "hello");
        ASSERT_TRUE(a.Ok());
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 403) {
            ++refused;
            EXPECT_NE(a.body.find("not allowed to send to"), std::string::npos) << a.body;
        }
    }
    EXPECT_EQ(Metrics().sendsBeyondRights, refused);
    // Refusals are not guesses: nothing was held back.
    EXPECT_EQ(Metrics().authSlowed, 0u);
}

// The signing script and the dispatcher read the secret from different files, so both are written
// from `secret_`. The tokens differ only in their rights claim, so a different status for the same
// target comes from that claim.
TEST_P(DispatcherRights, JsonWebTokensCarryRightsInTheirClaim) {
    QORTempFolder keys("qor-rights-jwt");
    // HS256 with the dispatcher's secret, signed by jwt_tool.py.
    WritePrivate(keys.Path() + "/secret", secret_ + "\n");
    const std::string exp = std::to_string(Now() + 600);
    // The tests below use these by index: 0 has a proper list of rights, 1 has no rights claim,
    // and 2 gives "send" as a plain string where a list belongs.
    const auto tokens = qor_jwt_test::Tokens(
        keys.Path(), {"{\"alg\":\"HS256\",\"claims\":{\"sub\":\"alice\",\"exp\":" + exp +
                          ",\"qor\":{\"send\":[\"group\",\"bob\",\"ops/*\"]}}}",
                      "{\"alg\":\"HS256\",\"claims\":{\"sub\":\"alice\",\"exp\":" + exp + "}}",
                      "{\"alg\":\"HS256\",\"claims\":{\"sub\":\"alice\",\"exp\":" + exp +
                          ",\"qor\":{\"send\":\"bob\"}}}"});
    StartDispatcher(RightsSettings());
    ASSERT_EQ(Post(PollUrl("member"), Token("member", "-")).status, 200);
    EXPECT_EQ(Post(PeerUrl("bob"), tokens[0], "m").status, 200);
    EXPECT_EQ(Post(PeerUrl("ops%2Fx"), tokens[0], "m").status, 200);
    EXPECT_EQ(Post(GroupUrl(), tokens[0], "m").status, 200);
    // The same target is tried with two tokens: token 0 has a list without carol and is refused,
    // token 1 has no claim and passes.
    EXPECT_EQ(Post(PeerUrl("carol"), tokens[0], "m").status, 403);
    EXPECT_EQ(Post(PeerUrl("carol"), tokens[1], "m").status, 200);  // no claim: no rights
    // The malformed claim names bob, the very peer addressed, and is still refused. Taking it as
    // an absent claim would let the token send anywhere, so the two cases must stay distinct.
    const auto malformed = Post(PeerUrl("bob"), tokens[2], "m");
    EXPECT_EQ(malformed.status, 403);
    EXPECT_NE(malformed.body.find("malformed rights"), std::string::npos) << malformed.body;
    // bob got what alice may send him.
    const auto got = Post(PollUrl("bob"), Token("bob", "-"));
    EXPECT_EQ(got.body, "m");
}

TEST_P(DispatcherRights, RequiredRightsRefuseTokensWithoutThemAndLogOncePerSender) {
    auto s = RightsSettings();
    s.authRequireRights = true;
    StartDispatcher(s);
    // The line break in the name tests the log: written raw, it would end the log line early and
    // let the sender's name begin a line of its own.
    const std::string plain = Token("eve\nforged line", "-");
    // Three refusals from one sender must give three counts in the metric but a single log line,
    // so the metric is the figure to rely on for totals.
    for (int i = 0; i < 3; ++i) {
        const auto a = Post(PeerUrl("bob"), plain, "m");
        EXPECT_EQ(a.status, 403) << a.body;
        EXPECT_NE(a.body.find("requires tokens with rights"), std::string::npos) << a.body;
    }
    EXPECT_EQ(Post(PeerUrl("bob"), Token("alice", "bob"), "m").status, 200);
    // Polls need no rights.
    EXPECT_EQ(Post(PollUrl("eve%0Aforged%20line"), plain).status, 200);
    EXPECT_EQ(Metrics().sendsBeyondRights, 3u);
    std::size_t lines = 0;
    for (const std::string& line : LogLines()) {
        if (line.find("send from <eve") == std::string::npos) continue;
        ++lines;
        // The doubled backslash in this literal stands for one backslash in the log, so the line
        // break must appear there as the four characters \x0a.
        EXPECT_NE(line.find("<eve\\x0aforged line>"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u);  // the once-a-minute limiter held the other two back
}

// Beyond the per-sender limiter, the lines of every sender together are
// held to the refusal log's few a minute; and the 403 says a long
// receiver's name cut, as the log does.
TEST_P(DispatcherRights, RefusalsBeyondRightsAreLimitedInAllAndCutLongNames) {
    StartDispatcher(RightsSettings());
    // Every sender here has its own name and is refused once, so the per-sender limiter holds
    // nothing back. Any missing line is due to the limit on all senders together, which the five
    // extra senders overrun.
    const std::size_t senders = QORMsgRefusalLog::kNamedPerWindow + 5;
    for (std::size_t i = 0; i < senders; ++i) {
        const auto a = Post(PeerUrl("carol"), Token("s" + std::to_string(i), "bob"), "m");
        EXPECT_EQ(a.status, 403) << a.body;
    }
    // The name is far longer than the cut, so an answer that repeated it in full would break the
    // size check below. The 100 bytes added there leave room for the words around the name.
    const std::string longName(8000, 'n');
    const auto a = Post(PeerUrl(longName), Token("alice", "bob"), "m");
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_NE(a.body.find("not allowed to send to nnn"), std::string::npos) << a.body;
    EXPECT_LT(a.body.size(), QORMsgLogText::kShownBytes + 100) << a.body;
    // The extra one is alice's send to the long name. It is counted like the others, though the
    // log's allowance is already used up.
    EXPECT_EQ(Metrics().sendsBeyondRights, senders + 1);
    std::size_t lines = 0;
    for (const std::string& line : LogLines()) {
        if (line.find(" send from <") == std::string::npos) continue;
        ++lines;
        EXPECT_NE(line.find(": 403 beyond its rights"), std::string::npos) << line;
    }
    // This equality expects all the refusals to fall in one window of the log's limiter; a run
    // that crossed into a new window could log more.
    EXPECT_EQ(lines, QORMsgRefusalLog::kNamedPerWindow);
}

TEST_P(DispatcherRights, TheAdminApiCountsAMailboxsSendersByName) {
    StartDispatcher(RightsSettings());
    // Bob has to poll before the group send, since a group send reaches only names that are
    // members by then.
    ASSERT_EQ(Post(PollUrl("bob"), Token("bob", "-")).status, 200);  // a member
    // Alice ends with three messages: two sent to bob directly, with different tokens, and one
    // through the group. The count goes by the name in the token, not by the token. Mallory's
    // refused send must leave no trace in the list.
    EXPECT_EQ(Post(PeerUrl("bob"), Token("alice", "-"), "secret body 1").status, 200);
    EXPECT_EQ(Post(PeerUrl("bob"), Token("alice", "bob"), "secret body 2").status, 200);
    EXPECT_EQ(Post(GroupUrl(), Token("alice", "group"), "secret body 3").status, 200);
    EXPECT_EQ(Post(PeerUrl("bob"), Token("carol", "-"), "secret body 4").status, 200);
    EXPECT_EQ(Post(PeerUrl("bob"), Token("mallory", "carol"), "refused").status, 403);
    // Many names sending to one mailbox: the first ones by name, the rest together.
    const std::size_t many = QORMsgStore::kMaxSendersCounted + 5;
    // Numbering from 100 gives every name the start "s1", which the count at the end of the test
    // searches for. That holds while `many` is at most 100; the next name would be "s200" and
    // would be missed.
    for (std::size_t i = 0; i < many; ++i)
        ASSERT_EQ(Post(PeerUrl("dave"), Token("s" + std::to_string(100 + i), "-"), "x").status,
                  200);

    // The admin routes are asked with a token of kind Admin, made from the same key as the peer
    // tokens.
    auto admin = [&](const std::string& name) {
        DispatcherClient::Call c;
        c.method = "GET";
        c.url = Url("/admin/mailboxes/" + name);
        c.headers = {"Authorization: Bearer " +
                     QORMsgToken::Make(key_, "ops", Now() + 600, QORMsgToken::Kind::Admin)};
        return client_.Send(c);
    };
    const auto bob = admin("bob");
    ASSERT_EQ(bob.status, 200) << bob.body;
    // This compares raw JSON text, so the order of the names, the order of the fields and the lack
    // of spaces all matter.
    EXPECT_NE(bob.body.find("\"senders\":[{\"name\":\"alice\",\"messages\":3},"
                            "{\"name\":\"carol\",\"messages\":1}]"),
              std::string::npos)
        << bob.body;
    EXPECT_NE(bob.body.find("\"senders_other_messages\":0"), std::string::npos) << bob.body;
    // The four accepted messages share this beginning, so one search shows that the answer gives
    // counts without any message text.
    EXPECT_EQ(bob.body.find("secret body"), std::string::npos) << bob.body;
    EXPECT_EQ(bob.body.find("mallory"), std::string::npos) << bob.body;

    const auto dave = admin("dave");
    ASSERT_EQ(dave.status, 200) << dave.body;
    // The five names beyond the limit sent one message each, which makes the sum 5.
    EXPECT_NE(dave.body.find("\"senders_other_messages\":5"), std::string::npos) << dave.body;
    std::size_t named = 0;
    for (std::size_t at = dave.body.find("{\"name\":\"s1"); at != std::string::npos;
         at = dave.body.find("{\"name\":\"s1", at + 1))
        ++named;
    EXPECT_EQ(named, QORMsgStore::kMaxSendersCounted) << dave.body;
}

QOR_DISPATCHER_STORES(DispatcherRights);

// Runs the real program as a child process, then checks its output with the library, using the key
// that was written to the key file.
TEST(DispatcherRightsProgram, TheTokenCommandWritesRightsIntoAQor1rToken) {
    QORTempFolder folder("qor-rights-cmd");
    const QORMsgToken::Key key = QORMsgToken::MakeKey(std::string(40, 'c'));
    const std::string keys = WritePrivate(folder.Path() + "/keys", key.secret + "\n");
    std::string out, err;
    ASSERT_EQ(QORChildProcess::Run({QOR_DISPATCHER_PROGRAM, "token", "bob", "--may-send",
                                    "group,alice,ops/*", "--auth-key-file", keys},
                                   std::chrono::seconds(10), &out, &err),
              0)
        << out << err;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // An rfind that may start only at position 0 is a test for "begins with".
    EXPECT_EQ(out.rfind("qor1r.", 0), 0u) << out;
    const auto verified = QORMsgToken::Verify(out, {key}, Now());
    ASSERT_TRUE(verified) << QORMsgToken::Describe(verified.error);
    EXPECT_EQ(verified.name, "bob");
    ASSERT_TRUE(verified.rights);
    // The rights must come back as the text given on the command line, in the same order and with
    // the pattern intact.
    EXPECT_EQ(verified.rights->Text(), "group,alice,ops/*");

    // Tokens without --may-send keep the qor1 form every peer knows.
    out.clear();
    ASSERT_EQ(
        QORChildProcess::Run({QOR_DISPATCHER_PROGRAM, "token", "bob", "--auth-key-file", keys},
                             std::chrono::seconds(10), &out, &err),
        0);
    EXPECT_EQ(out.rfind("qor1.", 0), 0u) << out;

    // The first command has an empty entry between two commas; the second asks for rights on an
    // admin token. Both must end with exit status 2 rather than print a token.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"token", "bob", "--may-send", "a,,b"},
          std::vector<std::string>{"token", "--admin", "--may-send", "bob"}}) {
        std::vector<std::string> argv{QOR_DISPATCHER_PROGRAM};
        argv.insert(argv.end(), bad.begin(), bad.end());
        argv.insert(argv.end(), {"--auth-key-file", keys});
        out.clear();
        EXPECT_EQ(QORChildProcess::Run(argv, std::chrono::seconds(10), &out, &err), 2) << out;
    }
}

}  // namespace
