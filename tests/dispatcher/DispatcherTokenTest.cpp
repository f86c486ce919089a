// The pieces of authorization without a server: tokens, key files, the
// guess limiter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dispatcher/auth/QORMsgGuessLimiter.h"
#include "dispatcher/auth/QORMsgKeyFile.h"
#include "dispatcher/auth/QORMsgToken.h"
#include "support/QORBase64Url.h"

namespace {

using Error = QORMsgToken::Error;

// The two secrets differ in their last three characters, so a key id or signature that used just
// the start of the secret would mix them up.
const QORMsgToken::Key kKey = QORMsgToken::MakeKey("0123456789abcdef0123456789abcdef-one");
const QORMsgToken::Key kOther = QORMsgToken::MakeKey("0123456789abcdef0123456789abcdef-two");
// Passed to Verify as the time, so no result here depends on the machine's clock. The expiries
// written out in the table below, such as 1900000000, lie after it, so those rows cannot be
// refused for being out of date.
constexpr std::int64_t kNow = 1'800'000'000;

// The token with field `index` (0..4) replaced.
std::string WithField(const std::string& token, int index, const std::string& value) {
    // Splits at the dots, swaps one field and joins again. The signature is left as it was, so a
    // changed field no longer matches it. Empty fields survive the split, and at() throws if the
    // token has too few fields.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
        fields.push_back(token.substr(start, dot - start));
    // The last field has no dot after it, so the loop ends without having taken it.
    fields.push_back(token.substr(start));
    fields.at(static_cast<std::size_t>(index)) = value;
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "." : "") + fields[i];
    return out;
}

TEST(DispatcherToken, RoundTripsAnyNameAndIsHeaderSafe) {
    // UTF-8, a quote, a slash, a percent sign and a line break: none of these may reach the token
    // as they are, since a raw CR LF would end a header line.
    for (const std::string name : {"bob", "zo\xc3\xab o'neil/ops team %2F", "a\r\nb", "x"}) {
        SCOPED_TRACE(name);
        const std::string token = QORMsgToken::Make(kKey, name, kNow + 60);
        for (char c : token) {
            // The base64url alphabet plus the dot between fields. The cast is needed because
            // isalnum is undefined for negative char values.
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
                << token;
        }
        // The signing key is listed second, so Verify has to pick the key by its id and not just
        // try the first.
        const auto r = QORMsgToken::Verify(token, {kOther, kKey}, kNow);
        ASSERT_TRUE(r) << QORMsgToken::Describe(r.error);
        EXPECT_EQ(r.name, name);
        EXPECT_EQ(r.expiry, kNow + 60);
        EXPECT_EQ(r.kind, QORMsgToken::Kind::Peer);
    }
}

TEST(DispatcherToken, TheKindIsSignedSoNoTokenChangesIt) {
    const std::string admin = QORMsgToken::Make(kKey, "ops", kNow + 60, QORMsgToken::Kind::Admin);
    const auto r = QORMsgToken::Verify(admin, {kKey}, kNow);
    ASSERT_TRUE(r) << QORMsgToken::Describe(r.error);
    EXPECT_EQ(r.kind, QORMsgToken::Kind::Admin);
    EXPECT_EQ(r.name, "ops");
    // rfind with position 0 can match at the start alone, which makes this a test of the prefix.
    EXPECT_EQ(admin.rfind("qor1admin.", 0), 0u) << admin;

    // A peer's token turned into an admin one, and back, under the old
    // signature.
    const std::string peer = QORMsgToken::Make(kKey, "bob", kNow + 60);
    // BadSignature and not Version: both first fields are known ones, so what refuses the token is
    // that the signature covers this field too.
    EXPECT_EQ(QORMsgToken::Verify(WithField(peer, 0, "qor1admin"), {kKey}, kNow).error,
              Error::BadSignature);
    EXPECT_EQ(QORMsgToken::Verify(WithField(admin, 0, "qor1"), {kKey}, kNow).error,
              Error::BadSignature);
}

TEST(DispatcherToken, EveryAlterationIsRefusedWithItsReason) {
    const std::string good = QORMsgToken::Make(kKey, "bob", kNow + 60);
    std::string flippedSignature = good;
    const std::size_t sig = good.rfind('.') + 1;
    // Swaps in another letter of the alphabet, so the token stays well formed and fails on the
    // signature. The first character is used because the last one of unpadded base64 may hold
    // unused bits, and changing those could give Malformed instead.
    flippedSignature[sig] = flippedSignature[sig] == 'A' ? 'B' : 'A';
    // A later expiry or another name under the old signature.
    const std::string longer = WithField(good, 2, std::to_string(kNow + 999999));
    const std::string renamed = WithField(good, 3, QORBase64Url::Encode("mallory"));
    const std::string signedByOther = QORMsgToken::Make(kOther, "bob", kNow + 60);
    // Both keys are given to Verify for this token, so the id is found and the check under
    // kOther's secret is what fails. With kKey alone the answer would be UnknownKey.
    const std::string otherIdSameSignature = WithField(good, 1, kOther.id);

    struct Case {
        const char* what;
        std::string token;
        std::vector<QORMsgToken::Key> keys;
        std::int64_t now;
        Error error;
    };
    // The altered rows keep the old signature, so a Malformed or Version result also shows that
    // this check is reported ahead of the signature. A token is good while now < expiry: at kNow +
    // 60 it has already expired. "Ym9i" is "bob" and "Ym9j" is "boc"; "Ym9" holds 18 bits, 16 for
    // "bo" and a leftover 01 that must be 00. Thirty nines do not fit in 64 bits. The NUL row
    // gives the length 3, or the string would stop at "b".
    const Case cases[] = {
        {"good", good, {kKey}, kNow, Error::None},
        {"signature altered", flippedSignature, {kKey}, kNow, Error::BadSignature},
        {"expiry moved", longer, {kKey}, kNow, Error::BadSignature},
        {"name changed", renamed, {kKey}, kNow, Error::BadSignature},
        {"key id swapped", otherIdSameSignature, {kKey, kOther}, kNow, Error::BadSignature},
        {"key removed", signedByOther, {kKey}, kNow, Error::UnknownKey},
        {"no keys at all", good, {}, kNow, Error::UnknownKey},
        {"at its expiry", good, {kKey}, kNow + 60, Error::Expired},
        {"after it", good, {kKey}, kNow + 61, Error::Expired},
        {"another version", WithField(good, 0, "qor2"), {kKey}, kNow, Error::Version},
        {"empty", "", {kKey}, kNow, Error::Malformed},
        {"four fields", good.substr(0, good.rfind('.')), {kKey}, kNow, Error::Malformed},
        {"six fields", good + ".x", {kKey}, kNow, Error::Malformed},
        {"padding", good + "=", {kKey}, kNow, Error::Malformed},
        {"standard base64", WithField(good, 3, "Ym9i+"), {kKey}, kNow, Error::Malformed},
        {"a name one letter off", WithField(good, 3, "Ym9j"), {kKey}, kNow, Error::BadSignature},
        {"non-canonical bits", WithField(good, 3, "Ym9"), {kKey}, kNow, Error::Malformed},
        {"empty name", WithField(good, 3, ""), {kKey}, kNow, Error::Malformed},
        {"NUL in name",
         WithField(good, 3, QORBase64Url::Encode(std::string("b\0b", 3))),
         {kKey},
         kNow,
         Error::Malformed},
        {"expiry with a sign", WithField(good, 2, "+1900000000"), {kKey}, kNow, Error::Malformed},
        {"expiry with a leading zero",
         WithField(good, 2, "01900000000"),
         {kKey},
         kNow,
         Error::Malformed},
        {"expiry too long",
         WithField(good, 2, std::string(30, '9')),
         {kKey},
         kNow,
         Error::Malformed},
        {"short key id", WithField(good, 1, "abc"), {kKey}, kNow, Error::Malformed},
        {"blank inside", WithField(good, 3, "Ym9 i"), {kKey}, kNow, Error::Malformed},
        {"too long",
         good + std::string(QORMsgToken::kMaxTokenBytes, 'A'),
         {kKey},
         kNow,
         Error::Malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = QORMsgToken::Verify(c.token, c.keys, c.now);
        EXPECT_EQ(r.error, c.error) << QORMsgToken::Describe(r.error);
        // A refused token yields no name, even an expired one whose signature is right, so a
        // caller cannot act on it by mistake.
        if (c.error != Error::None) {
            EXPECT_TRUE(r.name.empty());
        }
    }
}

TEST(DispatcherToken, KeyIdsDependOnTheSecretOnly) {
    EXPECT_EQ(QORMsgToken::KeyId(kKey.secret), kKey.id);
    EXPECT_NE(kKey.id, kOther.id);
    EXPECT_EQ(kKey.id.size(), 8u);
    // The id travels in the token as field 1, so it must not show the start of the secret ("0123"
    // here).
    EXPECT_EQ(kKey.id.find(kKey.secret.substr(0, 4)), std::string::npos);
    const std::string a = QORMsgToken::NewSecret();
    const std::string b = QORMsgToken::NewSecret();
    EXPECT_GE(a.size(), QORMsgToken::kMinKeyBytes);
    EXPECT_NE(a, b);
}

class DispatcherKeyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // Process id and test name together keep tests that run at the same time out of each
        // other's directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("qor-keyfile-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string path = (dir_ / name).string();
        // The temporary stream is flushed and closed at the end of this statement, before the mode
        // is set and the path is handed out. Binary mode keeps the line ends exactly as given.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(DispatcherKeyFile, KeysInFileOrderCommentsAndBlanksSkipped) {
    const std::string a(40, 'a'), b(32, 'b');
    std::string error;
    // Covers a CR LF line end, an empty line and blanks around a key; none of them may become part
    // of a secret, or its id would differ from KeyId(b).
    auto keys = QORMsgKeyFile::Read(
        Write("keys", "# old key, remove after the 1st\r\n" + a + "\r\n\n   " + b + "  \n"),
        &error);
    ASSERT_TRUE(keys) << error;
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].secret, a);
    EXPECT_EQ((*keys)[1].secret, b);
    EXPECT_EQ((*keys)[1].id, QORMsgToken::KeyId(b));
}

TEST_F(DispatcherKeyFile, RefusedWithTheReason) {
    const std::string key(32, 'k');
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        const char* says;
    };
    const Case cases[] = {
        {"readable by the group", key + "\n", 0640, "chmod 600"},
        {"readable by anyone", key + "\n", 0644, "mode 0644"},
        {"writable by others", key + "\n", 0602, "chmod 600"},
        {"empty", "", 0600, "no key"},
        {"comments only", "# nothing\n\n", 0600, "no key"},
        {"short key", key + "\n" + std::string(31, 's') + "\n", 0600, "line 2"},
        {"two words", "id " + key + "\n", 0600, "line 1"},
        {"control byte", key + "\x01\n", 0600, "visible ASCII"},
        {"the same key twice", key + "\n#\n" + key + "\n", 0600, "the same key as line 1"},
        {"too large", std::string(QORMsgKeyFile::kMaxFileBytes + 1, '#'), 0600, "larger"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(QORMsgKeyFile::Read(Write("keys", c.text, c.mode), &error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(QORMsgKeyFile::Read((dir_ / "missing").string(), &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_FALSE(QORMsgKeyFile::Read(dir_.string(), &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // The second argument names the file's purpose, and the message must carry it so that an
    // operator knows which file is meant.
    EXPECT_FALSE(QORMsgKeyFile::ReadSecret(Write("m", "short\n"), "metrics token file", &error));
    EXPECT_NE(error.find("metrics token file"), std::string::npos) << error;
    // 18 characters are enough here, though Read refuses a key of 31. The blanks around the secret
    // are trimmed.
    auto secret = QORMsgKeyFile::ReadSecret(Write("m", " metrics-0123456789\n"), "m", &error);
    ASSERT_TRUE(secret) << error;
    EXPECT_EQ(*secret, "metrics-0123456789");
}

TEST(DispatcherGuessLimiter, AnAddressPastItsAllowanceIsToldWhenToComeBack) {
    QORMsgGuessLimiter::Limits limits;
    limits.burst = 3;
    limits.refillPerSecond = 0.5;
    QORMsgGuessLimiter limiter(limits);
    // Times are handed in, so the test moves the clock without sleeping.
    const auto t0 = QORMsgGuessLimiter::Clock::time_point() + std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.OnRefused("10.0.0.1", t0).count(), 0) << i;
    // Two seconds until one more refusal is its own, however many come.
    EXPECT_EQ(limiter.OnRefused("10.0.0.1", t0).count(), 2);
    // The same wait again: a refusal past the allowance adds no debt. One unit at 0.5 per second
    // takes 2 seconds.
    EXPECT_EQ(limiter.OnRefused("10.0.0.1", t0).count(), 2);
    // Another address is not held up by the first one's refusals.
    EXPECT_EQ(limiter.OnRefused("10.0.0.2", t0).count(), 0);
    // The allowance grows back with time; a part of one rounds up.
    EXPECT_EQ(limiter.OnRefused("10.0.0.1", t0 + std::chrono::milliseconds(1500)).count(), 1);
    // After 1.5 seconds 0.75 had grown back, and the missing 0.25 takes half a second, told as 1.
    // That call took nothing, so at 2 seconds a full unit is there; this call spends it and the
    // next must wait 2 again.
    EXPECT_EQ(limiter.OnRefused("10.0.0.1", t0 + std::chrono::seconds(2)).count(), 0);
    EXPECT_EQ(limiter.OnRefused("10.0.0.1", t0 + std::chrono::seconds(2)).count(), 2);
    // No refill: the longest wait.
    limits.refillPerSecond = 0;
    QORMsgGuessLimiter never(limits);
    for (int i = 0; i < 3; ++i) never.OnRefused("10.0.0.1", t0);
    // With a rate of 0 the wait has no finite value, so the cap is returned.
    EXPECT_EQ(never.OnRefused("10.0.0.1", t0), QORMsgGuessLimiter::kMaxRetryAfter);
}

TEST(DispatcherGuessLimiter, TableStaysBoundedAndForgetsTheOldest) {
    QORMsgGuessLimiter::Limits limits;
    limits.maxAddresses = 8;
    limits.burst = 1;
    QORMsgGuessLimiter limiter(limits);
    const auto t0 = QORMsgGuessLimiter::Clock::time_point() + std::chrono::hours(1);
    EXPECT_EQ(limiter.OnRefused("first", t0).count(), 0);
    EXPECT_GT(limiter.OnRefused("first", t0).count(), 0);
    // All at t0, so no allowance grows back: the 0 for "first" at the end can come just from its
    // entry having been dropped.
    for (int i = 0; i < 100; ++i) limiter.OnRefused("a" + std::to_string(i), t0);
    EXPECT_EQ(limiter.Size(), 8u);
    // "first" was pushed out, so it starts afresh.
    EXPECT_EQ(limiter.OnRefused("first", t0).count(), 0);
}

TEST(DispatcherGuessLimiter, KeysIPv6PerSlash64AndMappedIPv4AsIPv4) {
    namespace ip = boost::asio::ip;
    // The first four groups are the /64. Hosts can usually pick the rest freely, so counting whole
    // addresses would give one client a fresh allowance for each address it takes.
    EXPECT_EQ(QORMsgGuessLimiter::Key(ip::make_address("2001:db8:1:2:aaaa::1")),
              QORMsgGuessLimiter::Key(ip::make_address("2001:db8:1:2:bbbb::2")));
    EXPECT_NE(QORMsgGuessLimiter::Key(ip::make_address("2001:db8:1:2::1")),
              QORMsgGuessLimiter::Key(ip::make_address("2001:db8:1:3::1")));
    // An IPv4 client seen through an IPv6 socket has this mapped form; one key for both forms
    // keeps it to one allowance.
    EXPECT_EQ(QORMsgGuessLimiter::Key(ip::make_address("::ffff:192.0.2.7")), "192.0.2.7");
}

}  // namespace
