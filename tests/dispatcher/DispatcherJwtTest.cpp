// JSON Web Tokens over real HTTP: a table of good and bad tokens of every
// algorithm on the poll route, beside our own tokens; the key sets the
// dispatcher refuses to start with; a key set fetched from a URL whose key
// is rotated out.
#include "tests/dispatcher/DispatcherJwtTest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "dispatcher/auth/QORMsgJwks.h"
#include "dispatcher/auth/QORMsgToken.h"
#include "support/QORTempFolder.h"
#include "tests/dispatcher/DispatcherProcess.h"
#include "tests/dispatcher/DispatcherTestSupport.h"
#include "tests/support/QORDocRecipe.h"
#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestHttpServer.h"

namespace {

using qor_jwt_test::Now;

// The same two constants go into the claims and into the dispatcher's settings, so a token built
// with them agrees on issuer and audience unless a row writes other values.
constexpr const char* kIssuer = "https://id.example.test";
constexpr const char* kAudience = "qor-dispatcher";

// Returns the path it was given, so that a call can stand directly on the right of a settings
// field.
std::string WritePrivate(const std::string& path, const std::string& text) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // text is in the file before the mode is changed and before a dispatcher reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
    return path;
}

// Claims that pass every check, for `name`, with `extra` members.
std::string Claims(const std::string& name, const std::string& extra = {}) {
    return "{\"sub\":\"" + name + "\",\"iss\":\"" + kIssuer + "\",\"aud\":\"" + kAudience +
           "\",\"exp\":" + std::to_string(Now() + 600) + ",\"iat\":" + std::to_string(Now() - 5) +
           (extra.empty() ? "" : "," + extra) + "}";
}

// Builds one signing order for jwt_tool.py. `claims` must be a complete JSON object and goes in
// unquoted; `more` is the text of further members, such as "key":"rsa2.pem" to sign with another
// key than the kid suggests.
std::string Spec(const std::string& alg, const std::string& kid, const std::string& claims,
                 const std::string& more = {}) {
    // An empty `kid` is still written, as an empty string; the rows for tokens without a kid rely
    // on that form.
    return "{\"alg\":\"" + alg + "\",\"kid\":\"" + kid + "\",\"claims\":" + claims +
           (more.empty() ? "" : "," + more) + "}";
}

class DispatcherJwt : public DispatcherTest {
  protected:
    // Runs once before the first test of the suite, because making the keys starts an outside
    // program. The tests share the folder, and each gets fresh tokens signed with the same keys.
    static void SetUpTestSuite() {
        keys_ = std::make_unique<QORTempFolder>("qor-jwt-keys");
        ASSERT_TRUE(qor_jwt_test::MakeKeys(keys_->Path()));
    }
    // Removes the folder object when the suite ends and does not leave it to the destruction of
    // static objects at program exit.
    static void TearDownTestSuite() { keys_.reset(); }

    // Valid only between the suite's set-up and tear-down, since it dereferences `keys_`.
    static std::string Key(const std::string& file) { return keys_->Path() + "/" + file; }

    // Turns on both kinds of token at once: JSON Web Tokens, checked with the key set and the HMAC
    // secret file, and the dispatcher's own tokens, checked with a key file written anew into the
    // test's folder at each call. Tests change the returned copy before they start a dispatcher
    // with it.
    QORMsgDispatcher::Settings JwtSettings() {
        auto s = TestSettings();
        // No test here queues a message for a poll made with these settings, so an accepted poll
        // is held this long before its 200. A short hold keeps the table quick.
        s.holdMs = 50;
        s.guessLimits.burst = 1000;  // the table is refused many times from one address
        s.authJwks = Key("jwks.json");
        s.authJwtSecretFile = Key("secret");
        s.authJwtIssuer = kIssuer;
        s.authJwtAudience = kAudience;
        // The row whose `exp` is the present second passes because of these 2 seconds. The rows
        // that must fail on time are 60 seconds off, far outside the leeway.
        s.authJwtLeewayMs = 2000;
        s.authKeyFile = WritePrivate(folder_.Path() + "/keys", ourKey_.secret + "\n");
        return s;
    }

    // The name goes into the URL as given, so the caller does any percent-encoding. The answer
    // comes back whole, for tests that also look at the body.
    DispatcherClient::Answer Poll(const std::string& encodedName, const std::string& token) {
        DispatcherClient::Call c;
        c.url = PollUrl(encodedName);
        c.headers = {"Authorization: Bearer " + token};
        return client_.Send(c);
    }

    // Static, so the keys outlast the single tests; `folder_` below belongs to one test's fixture
    // object and is new for each.
    static std::unique_ptr<QORTempFolder> keys_;
    QORTempFolder folder_{"qor-jwt"};
    // Made from a fixed text, so the key written to the key file and the key that signs our own
    // token are the same within a test.
    QORMsgToken::Key ourKey_ = QORMsgToken::MakeKey(std::string(40, 'k'));
    DispatcherClient client_;
};

// A static member that is not inline needs this definition outside the class. It starts as null
// and is filled by SetUpTestSuite.
std::unique_ptr<QORTempFolder> DispatcherJwt::keys_;

// Works in three steps: build the table, have all described tokens signed by one run of the tool,
// then start one dispatcher and poll it once for each row. The dispatcher's state carries over
// from row to row.
TEST_F(DispatcherJwt, TokensOfEveryKindAreCheckedOnThePollRoute) {
    struct Case {
        const char* what;
        std::string spec;      // for jwt_tool.py; empty: `token` as it stands
        std::string pollName;  // as written in the URL
        long status;
        std::string reason;  // in the refusal's body
        // Last and with a default, so that the rows to be signed can leave it out; the rows added
        // later fill it in themselves.
        std::string token = {};
    };
    const std::string later = std::to_string(Now() + 60);
    const std::string past = std::to_string(Now() - 60);
    // Issuer and audience without `sub` and `exp`, for rows that must leave out or spoil a claim
    // that Claims() would set correctly.
    const std::string base =
        "\"iss\":\"" + std::string(kIssuer) + "\",\"aud\":\"" + kAudience + "\"";
    // Order matters at the top: cases[0] (RS256 for alice) and cases[8] (the token for bob) are
    // picked by index below. Put new rows after those, or change the indexes too.
    std::vector<Case> cases = {
        {"RS256", Spec("RS256", "rsa1", Claims("alice")), "alice", 200, ""},
        {"RS256 with the second RSA key",
         Spec("RS256", "rsa2", Claims("alice"), "\"key\":\"rsa2.pem\""), "alice", 200, ""},
        {"ES256 (raw r||s)", Spec("ES256", "ec1", Claims("alice")), "alice", 200, ""},
        {"EdDSA", Spec("EdDSA", "ed1", Claims("alice")), "alice", 200, ""},
        {"EdDSA without kid: the one Ed25519 key", Spec("EdDSA", "", Claims("alice")), "alice", 200,
         ""},
        {"HS256 with the secret file", Spec("HS256", "", Claims("alice")), "alice", 200, ""},
        {"aud as an array holding ours",
         Spec("ES256", "ec1",
              "{\"sub\":\"alice\",\"iss\":\"" + std::string(kIssuer) + "\",\"aud\":[\"other\",\"" +
                  kAudience + "\"],\"exp\":" + later + "}"),
         "alice", 200, ""},
        {"expired within the leeway",
         Spec("ES256", "ec1",
              "{\"sub\":\"alice\"," + base + ",\"exp\":" + std::to_string(Now()) + "}"),
         "alice", 200, ""},
        {"for another name", Spec("RS256", "rsa1", Claims("bob")), "alice", 403,
         "token for another name"},
        {"expired", Spec("ES256", "ec1", "{\"sub\":\"alice\"," + base + ",\"exp\":" + past + "}"),
         "alice", 403, "expired"},
        {"not valid yet (nbf)", Spec("ES256", "ec1", Claims("alice", "\"nbf\":" + later)), "alice",
         403, "not valid yet"},
        {"issued in the future (iat)",
         Spec("ES256", "ec1",
              "{\"sub\":\"alice\"," + base + ",\"exp\":" + std::to_string(Now() + 600) +
                  ",\"iat\":" + later + "}"),
         "alice", 403, "not valid yet"},
        {"without exp", Spec("ES256", "ec1", "{\"sub\":\"alice\"," + base + "}"), "alice", 403,
         "without exp"},
        {"wrong issuer",
         Spec("RS256", "rsa1",
              "{\"sub\":\"alice\",\"iss\":\"https://evil.test\",\"aud\":\"" +
                  std::string(kAudience) + "\",\"exp\":" + later + "}"),
         "alice", 403, "another issuer"},
        {"no issuer",
         Spec("RS256", "rsa1",
              "{\"sub\":\"alice\",\"aud\":\"" + std::string(kAudience) + "\",\"exp\":" + later +
                  "}"),
         "alice", 403, "another issuer"},
        {"wrong audience",
         Spec("RS256", "rsa1",
              "{\"sub\":\"alice\",\"iss\":\"" + std::string(kIssuer) +
                  "\",\"aud\":[\"other\"],\"exp\":" + later + "}"),
         "alice", 403, "another audience"},
        {"alg none", Spec("none", "", Claims("alice")), "alice", 403, "alg none"},
        {"alg None", Spec("None", "rsa1", Claims("alice")), "alice", 403, "alg none"},
        {"HS256 signed with the RSA public key",
         Spec("HS256", "rsa1", Claims("alice"), "\"key\":\"rsa-public.pem\",\"hmac_key\":true"),
         "alice", 403, "bad JSON Web Token signature"},
        {"RS256 without kid, two RSA keys", Spec("RS256", "", Claims("alice")), "alice", 403,
         "several keys fit"},
        {"kid not in the set", Spec("RS256", "gone", Claims("alice")), "alice", 403,
         "key not in the key set"},
        {"kid of an encryption key (skipped)",
         Spec("RS256", "enc1", Claims("alice"), "\"key\":\"rsa2.pem\""), "alice", 403,
         "key not in the key set"},
        {"kid of a key of another algorithm", Spec("RS256", "ec1", Claims("alice")), "alice", 403,
         "another algorithm"},
        {"signed by a key not its kid's",
         Spec("RS256", "rsa1", Claims("alice"), "\"key\":\"rsa2.pem\""), "alice", 403,
         "bad JSON Web Token signature"},
        {"RS384 is not accepted", Spec("RS384", "rsa1", Claims("alice")), "alice", 403,
         "algorithm not accepted"},
        {"critical header",
         Spec("ES256", "ec1", Claims("alice"), "\"header\":{\"crit\":[\"exp\"]}"), "alice", 403,
         "malformed"},
        {"a name that is a number",
         Spec("ES256", "ec1", "{\"sub\":7," + base + ",\"exp\":" + later + "}"), "7", 403,
         "usable peer name"},
        {"an empty name", Spec("ES256", "ec1", Claims("")), "x", 403, "usable peer name"},
        // Names with bytes a URL must encode match the decoded poll name only.
        {"name with blank, slash, percent, UTF-8", Spec("EdDSA", "ed1", Claims("ops/a b%\\u00e9")),
         "ops%2Fa%20b%25%C3%A9", 200, ""},
        {"the same, encoded twice in the URL", Spec("EdDSA", "ed1", Claims("ops/a b%\\u00e9")),
         "ops%252Fa%2520b%2525%25C3%25A9", 403, "another name"},
        {"a name holding an escape, polled decoded", Spec("EdDSA", "ed1", Claims("a%20b")), "a%20b",
         403, "another name"},
        {"a name holding an escape, polled as it is", Spec("EdDSA", "ed1", Claims("a%20b")),
         "a%2520b", 200, ""},
    };
    // Collected before the hand-made rows are added, since those have an empty spec, which would
    // break the JSON list given to the tool.
    std::vector<std::string> specs;
    for (const Case& c : cases) specs.push_back(c.spec);
    const auto tokens = qor_jwt_test::Tokens(keys_->Path(), specs);
    // Row i gets token i. Tokens() resizes its result to the number of specs, so the index stays
    // in range even when the tool fails; the missing tokens are then empty.
    for (std::size_t i = 0; i < cases.size(); ++i) cases[i].token = tokens[i];

    // Tampering and our own tokens, beside.
    {
        // These two refer into `cases`, and the first push_back below may move its rows. `swapped`
        // is therefore built as a string of its own before that, and neither reference is used
        // afterwards.
        const std::string& good = cases[0].token;  // RS256 for alice
        const std::string& forBob = cases[8].token;
        // Gives the position just after the n-th dot: for "hh.cc.ss", 1 gives 3 and 2 gives 6. In
        // an empty token `find` returns npos, and npos + 1 is 0, so the substr calls below still
        // stay in range.
        const auto dot = [](const std::string& t, int n) {
            std::size_t p = 0;
            for (int i = 0; i < n; ++i) p = t.find('.', p) + 1;
            return p;
        };
        // alice's header and signature around bob's claims.
        const std::string swapped = good.substr(0, dot(good, 1)) +
                                    forBob.substr(dot(forBob, 1), dot(forBob, 2) - dot(forBob, 1)) +
                                    good.substr(dot(good, 2));
        // Polled as bob, the name in the swapped claims, so that the name check cannot be what
        // refuses it and the signature has to.
        cases.push_back({"claims swapped after signing", "", "bob", 403,
                         "bad JSON Web Token signature", swapped});
        // Signed with the key that JwtSettings() writes to the key file, to show that the
        // dispatcher's own tokens still work while a key set is in use.
        cases.push_back({"our own token, beside", "", "alice", 200, "",
                         QORMsgToken::Make(ourKey_, "alice", Now() + 600)});
        // An empty token makes the loop below send no Authorization header at all. That is a 401,
        // where a token that was sent and refused is a 403.
        cases.push_back({"no token", "", "alice", 401, "a token is needed", ""});
    }

    StartDispatcher(JwtSettings());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DispatcherClient::Call call;
        call.url = PollUrl(c.pollName);
        if (!c.token.empty()) call.headers = {"Authorization: Bearer " + c.token};
        const auto a = client_.Send(call);
        ASSERT_TRUE(a.Ok());
        EXPECT_EQ(a.status, c.status) << a.body;
        // The reason is searched for as a part of the body, so a row needs just its telling words.
        // Accepted rows leave it empty and are checked by status alone.
        if (!c.reason.empty()) {
            EXPECT_NE(a.body.find(c.reason), std::string::npos) << a.body;
        }
    }
    // A JSON Web Token names a peer; it never opens the admin API.
    DispatcherClient::Call admin;
    // Uses the token of the first row, which the poll route has just accepted, so the refusal here
    // comes from the route and not from a faulty token.
    admin.method = "GET";
    admin.url = Url("/admin/server");
    admin.headers = {"Authorization: Bearer " + cases[0].token};
    const auto a = client_.Send(admin);
    EXPECT_EQ(a.status, 403) << a.body;
}

TEST_F(DispatcherJwt, TheNameClaimCanBeAnother) {
    // The token carries two names: `sub` is user-1234 and `preferred_username` is alice. Which of
    // them counts depends on the setting changed below.
    const auto tokens = qor_jwt_test::Tokens(
        keys_->Path(),
        {Spec("ES256", "ec1", Claims("user-1234", "\"preferred_username\":\"alice\""))});
    auto s = JwtSettings();
    s.authJwtNameClaim = "preferred_username";
    StartDispatcher(s);
    EXPECT_EQ(Poll("alice", tokens[0]).status, 200);
    // With the other claim in force `sub` no longer names the peer, so the same token is refused
    // under the name it would otherwise have had.
    EXPECT_EQ(Poll("user-1234", tokens[0]).status, 403);
}

TEST_F(DispatcherJwt, BadKeySetsStopTheStart) {
    struct Case {
        const char* what;
        std::string jwks;
        std::string error;
    };
    // Each set should fail for its own reason only. "AAAA" is 3 bytes in base64url, too short for
    // Ed25519, while the 43 characters in the last row make the right 32 bytes, so that just the
    // repeated kid is left to refuse. In the kid row the JSON escape \n becomes a real line feed,
    // which the error must show as \x0a.
    const std::vector<Case> cases = {
        {"not JSON", "{\"keys\": [", "not JSON"},
        {"no keys array", "{\"key\": []}", "\"keys\" array"},
        {"no usable key",
         "{\"keys\": [{\"kty\":\"EC\",\"crv\":\"P-384\",\"x\":\"AA\",\"y\":\"AA\"}]}",
         "no usable key"},
        {"a symmetric key", "{\"keys\": [{\"kty\":\"oct\",\"k\":\"c2VjcmV0\"}]}", "symmetric"},
        {"a kid with a line end, shown escaped",
         "{\"keys\": [{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"kid\":\"a\\nb\",\"x\":\"AAAA\"}]}",
         "(kid a\\x0ab)"},
        {"an Ed25519 key of the wrong size",
         "{\"keys\": [{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"x\":\"AAAA\"}]}", "32 bytes"},
        {"an RSA key too small",
         "{\"keys\": [{\"kty\":\"RSA\",\"n\":\"" + std::string(170, 'A') + "w\",\"e\":\"AQAB\"}]}",
         "bits"},
        {"two keys of one kid",
         "{\"keys\": [{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"kid\":\"a\",\"x\":\"" +
             std::string(43, 'A') +
             "\"},{\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"kid\":\"a\",\"x\":\"" +
             std::string(43, 'A') + "\"}]}",
         "not unique"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder_.Path() + "/bad.json";
        // The rows reuse one path, so the old text must be truncated. The temporary stream closes
        // at the end of the statement, before Start reads the file.
        std::ofstream(path, std::ios::trunc) << c.jwks;
        // Plain test settings plus the key set, without the secret, issuer or key file of
        // JwtSettings(), so that nothing but the set can explain the refusal.
        auto s = TestSettings();
        s.authJwks = path;
        // Built here and not through StartDispatcher, because the start has to fail and its error
        // text is what the row checks.
        QORMsgDispatcher d(s);
        std::string error;
        EXPECT_FALSE(d.Start(&error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        d.Stop();
    }
}

// The keys of jwks.json whose kids are listed, as a key set's text.
std::string KeySetOf(const std::string& jwksFile, const std::vector<std::string>& kids) {
    std::ifstream in(jwksFile);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing throws on text that is not JSON, and `at` throws when a member is missing, so each
    // key in the file must have a kid.
    const boost::json::value all = boost::json::parse(text.str());
    boost::json::array keys;
    for (const auto& k : all.at("keys").as_array()) {
        // The result keeps the file's order, not that of `kids`. A kid that is not in the file is
        // left out without an error.
        for (const std::string& kid : kids) {
            if (k.at("kid").as_string() == kid) keys.push_back(k);
        }
    }
    return boost::json::serialize(boost::json::object{{"keys", keys}});
}

TEST_F(DispatcherJwt, AKeySetFromAUrlIsRefreshedAndAKeyRotatedOutIsRefused) {
    QORTestHttpServer provider;
    ASSERT_TRUE(provider.Start());
    const std::string jwks = Key("jwks.json");
    // Must be in place before the dispatcher starts, since a key set that cannot be fetched stops
    // the start.
    provider.SetAnswer("/.well-known/jwks.json",
                       QORTestHttpAnswer::Ok(KeySetOf(jwks, {"rsa1", "ec1"})));
    // Both tokens are signed once and used to the end, so when the first one's status turns from
    // 200 to 403, the key set is what changed and not the token.
    const auto tokens = qor_jwt_test::Tokens(
        keys_->Path(),
        {Spec("RS256", "rsa1", Claims("alice")), Spec("ES256", "ec1", Claims("alice"))});
    auto s = JwtSettings();
    // Drops the file set by JwtSettings(), which also holds rsa1, so that the keys come from the
    // URL.
    s.authJwks.clear();
    s.authJwksUrl = provider.BaseUrl() + "/.well-known/jwks.json";
    // Refreshes every 100 ms, so a changed answer is picked up many times over within the 10
    // seconds that `logged` waits.
    s.authJwksRefreshMs = 100;
    StartDispatcher(s);
    EXPECT_EQ(Poll("alice", tokens[0]).status, 200);
    EXPECT_EQ(Poll("alice", tokens[1]).status, 200);

    // Waits for a text in the dispatcher's log, looking every 20 ms for up to 10 seconds. It reads
    // the lines from the beginning each time, so a text logged before the call counts as well.
    auto logged = [&](const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            for (const std::string& line : LogLines()) {
                if (line.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };
    // The provider rotates rsa1 out.
    provider.SetAnswer("/.well-known/jwks.json", QORTestHttpAnswer::Ok(KeySetOf(jwks, {"ec1"})));
    // Waiting for this line makes sure the new set is in force before the next poll; without it
    // the poll could still meet the old keys.
    ASSERT_TRUE(logged("refreshed: 1 keys (ec1)"));
    const auto rotated = Poll("alice", tokens[0]);
    EXPECT_EQ(rotated.status, 403);
    EXPECT_NE(rotated.body.find("key not in the key set"), std::string::npos) << rotated.body;
    EXPECT_EQ(Poll("alice", tokens[1]).status, 200);

    // A provider that fails, or answers nonsense, changes nothing.
    provider.SetAnswer("/.well-known/jwks.json", QORTestHttpAnswer::Status(500, "down"));
    ASSERT_TRUE(logged("answered 500"));
    // Valid JSON whose "keys" is a number where an array is needed, so the fetch succeeds and the
    // content is what fails.
    provider.SetAnswer("/.well-known/jwks.json", QORTestHttpAnswer::Ok("{\"keys\": 7}"));
    ASSERT_TRUE(logged("the last good key set stays in force"));
    EXPECT_EQ(Poll("alice", tokens[1]).status, 200);
    // Tells which set is in force: ec1 still works and rsa1 is still refused, so it is the rotated
    // set and not the one from the start.
    EXPECT_EQ(Poll("alice", tokens[0]).status, 403);
}

TEST_F(DispatcherJwt, AKeySetUrlThatCannotBeFetchedStopsTheStart) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    QORTestHttpServer plain;
    ASSERT_TRUE(plain.Start());
    // One good set stands behind the working addresses, so the rows differ in how it is fetched
    // and not in what it holds.
    const std::string set = KeySetOf(Key("jwks.json"), {"ec1"});
    plain.SetAnswer("/jwks", QORTestHttpAnswer::Ok(set));
    plain.SetAnswer("/missing", QORTestHttpAnswer::Status(404));
    // Points to the path that works: if the redirect were followed, the dispatcher would start and
    // the row would fail.
    plain.SetAnswer("/moved", QORTestHttpAnswer::Status(302).Header("Location", "/jwks"));
    QORTestHttpAnswer huge = QORTestHttpAnswer::Ok();
    // One byte over the limit, the smallest body that has to be refused. The server generates it,
    // so the test holds no such string.
    huge.generatedBodySize = QORMsgJwks::kMaxBytes + 1;
    plain.SetAnswer("/huge", huge);
    QORTestHttpServer tls(QORTestHttpServer::Options::Tls(certs.serverCert, certs.serverKey));
    ASSERT_TRUE(tls.Start());
    tls.SetAnswer("/jwks", QORTestHttpAnswer::Ok(set));
    // A second TLS server, whose certificate is for another host. Its row gives the right CA file,
    // so the host name is left as the reason to refuse.
    QORTestHttpServer wrongHost(
        QORTestHttpServer::Options::Tls(certs.wrongHostCert, certs.wrongHostKey));
    ASSERT_TRUE(wrongHost.Start());
    wrongHost.SetAnswer("/jwks", QORTestHttpAnswer::Ok(set));

    struct Case {
        const char* what;
        std::string url;
        std::string caFile;
        std::string error;  // "": starts
    };
    // Three rows fetch the same localhost address and differ only in the CA file: the right one
    // starts, another CA and an empty setting (the system's CAs) both fail verification. The last
    // two rows are refused for the form of the URL, so no server stands behind them.
    const std::vector<Case> cases = {
        {"http", plain.BaseUrl() + "/jwks", "", ""},
        {"https, its CA given", tls.BaseUrlLocalhost() + "/jwks", certs.caFile, ""},
        {"https by address", tls.BaseUrl() + "/jwks", certs.caFile, ""},
        {"404", plain.BaseUrl() + "/missing", "", "answered 404"},
        {"a redirect is not followed", plain.BaseUrl() + "/moved", "", "answered 302"},
        {"too large", plain.BaseUrl() + "/huge", "", "body limit"},
        {"https, a CA it does not know", tls.BaseUrlLocalhost() + "/jwks", certs.otherCaFile,
         "certificate verify failed"},
        {"https, the system's CAs", tls.BaseUrlLocalhost() + "/jwks", "",
         "certificate verify failed"},
        {"https, a certificate for another host", wrongHost.BaseUrlLocalhost() + "/jwks",
         certs.caFile, "certificate verify failed"},
        {"not a URL", "ftp://127.0.0.1/jwks", "", "http:// or https://"},
        {"user info", "http://me:pw@127.0.0.1/jwks", "", "no user name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = TestSettings();
        s.authJwksUrl = c.url;
        s.authJwksCaFile = c.caFile;
        QORMsgDispatcher d(s);
        std::string error;
        const bool started = d.Start(&error);
        // An empty `error` in the row means that the start must succeed, so one comparison covers
        // both outcomes and prints the error if they differ.
        EXPECT_EQ(started, c.error.empty()) << error;
        if (!c.error.empty()) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
        // Runs after a refused start as well as a good one, and before the next row builds its own
        // dispatcher.
        d.Stop();
    }
}

// The worked example of docs/dispatcher.md (Authorization, JSON Web Tokens
// from a provider), its command line run as the page has it but for the key
// set's URL, which becomes a loopback server of the test's own (plain HTTP:
// no test reaches another host), and the reader's other flags ("..."),
// which are a short hold.
TEST(DispatcherJwtProgram, TheWorkedExampleWithAProvidersKeySet) {
    // This test does not use the fixture, so it makes its own keys folder and does not depend on
    // the suite's set-up.
    QORTempFolder keys("qor-jwt-example");
    ASSERT_TRUE(qor_jwt_test::MakeKeys(keys.Path()));
    QORTestHttpServer provider;
    ASSERT_TRUE(provider.Start());
    provider.SetAnswer("/.well-known/jwks.json", QORTestHttpAnswer::Ok(KeySetOf(
                                                     keys.Path() + "/jwks.json", {"rsa1", "ec1"})));
    const std::string exp = std::to_string(Now() + 600);
    // The token names its owner twice, `sub` 5f1c0a and `preferred_username` bob, and lists under
    // "qor" where he may send: the group, alice, and names that begin with ops/. The checks at the
    // end try each of these.
    const auto tokens = qor_jwt_test::Tokens(
        keys.Path(),
        {"{\"alg\":\"RS256\",\"kid\":\"rsa1\",\"claims\":{\"iss\":\"https://id.example.com/\","
         "\"aud\":\"qor-dispatcher\",\"sub\":\"5f1c0a\",\"preferred_username\":\"bob\","
         "\"exp\":" +
         exp + ",\"qor\":{\"send\":[\"group\",\"alice\",\"ops/*\"]}}}"});
    std::string error;
    // The command is read from the page itself, so a change to the example there is tested here.
    // An empty block means that it was not found, and `error` says why.
    const std::string block =
        QORDocRecipe::Block("dispatcher.md", "dispatcher-jwks-url", "sh", &error);
    ASSERT_FALSE(block.empty()) << error;
    const std::vector<std::string> lines = QORDocRecipe::CommandLines(block);
    ASSERT_EQ(lines.size(), 1u) << block;
    // Swaps the provider's address for the loopback server and the page's "..." for a real flag.
    // An empty result is a failure, explained in `error`.
    const std::string line =
        QORDocRecipe::Substitute(lines[0],
                                 {{"https://id.example.com/.well-known/jwks.json",
                                   provider.BaseUrl() + "/.well-known/jwks.json"},
                                  {"...", "--hold-ms 50"}},
                                 &error);
    ASSERT_FALSE(line.empty()) << error;
    std::vector<std::string> args = QORDocRecipe::Words(line);
    // Checked before front() and erase(), which need at least one word. The program's name is then
    // dropped, because DispatcherProcess is given the arguments alone.
    ASSERT_FALSE(args.empty());
    ASSERT_EQ(args.front(), "qor-msgdispatcher");
    args.erase(args.begin());
    DispatcherProcess d(args);
    ASSERT_NE(d.Port(), 0) << d.Log();
    const std::string base = "http://127.0.0.1:" + std::to_string(d.Port());
    DispatcherClient client;
    // Serves polls and sends alike, with the same token and a one-byte body, and returns just the
    // status.
    auto post = [&](const std::string& path) {
        DispatcherClient::Call c;
        c.url = base + path;
        c.body = "m";
        c.headers = {"Authorization: Bearer " + tokens[0]};
        return client.Send(c).status;
    };
    // The poll is accepted under bob, the name from `preferred_username`; the next line shows that
    // the value of `sub` does not serve as a name.
    EXPECT_EQ(post("/msgdispatcher/bob"), 200);
    EXPECT_EQ(post("/msgdispatcher/5f1c0a"), 403);
    EXPECT_EQ(post("/msgreceiver/peer/alice"), 200);
    EXPECT_EQ(post("/msgreceiver/peer/ops%2Fdb"), 200);
    EXPECT_EQ(post("/msgreceiver/group"), 200);
    EXPECT_EQ(post("/msgreceiver/peer/carol"), 403);
    // The log must name the two keys in the served set, which shows that they came from the
    // loopback server's answer.
    EXPECT_NE(d.Log().find("auth jwt-keys (2: rsa1, ec1)"), std::string::npos) << d.Log();
}

}  // namespace
