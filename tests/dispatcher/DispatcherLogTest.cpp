// DispatcherLogTest.cpp - the dispatcher's log: every line stamped with an
// RFC 3339 time, the client's address on a connection's lines, JSON on
// request, a held poll logged when it arrives and when it is answered, and
// what outside text and floods of refusals can do to it.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "dispatcher/auth/QORMsgToken.h"
#include "dispatcher/server/QORMsgLogLine.h"
#include "dispatcher/server/QORMsgLogText.h"
#include "dispatcher/server/QORMsgRefusalLog.h"
#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/dispatcher/DispatcherTestSupport.h"

namespace {

TEST(DispatcherLogText, EscapesControlBytesAndBadUtf8AndCutsLongFields) {
    struct Case {
        const char* what;
        std::string in;
        std::string field;
    };
    const Case cases[] = {
        {"plain", "bob", "bob"},
        {"a new line cannot start a line", "a\nb", "a\\x0ab"},
        {"nor a carriage return, tab, DEL or NUL", std::string("\r\t\x7f\0", 4),
         "\\x0d\\x09\\x7f\\x00"},
        {"a backslash is escaped, so escapes read back", "a\\x0a", "a\\x5cx0a"},
        {"quotes pass (JSON escapes them)", "\"}{", "\"}{"},
        {"UTF-8 passes", "zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80",
         "zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a stray byte",
         "a\xff"
         "b",
         "a\\xff"
         "b"},
        {"a sequence cut short", "a\xc3", "a\\xc3"},
        {"an overlong form", "\xc0\xaf", "\\xc0\\xaf"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"at the cap: whole", std::string(200, 'x'), std::string(200, 'x')},
        {"past the cap: cut, the length told", std::string(15000, 'x'),
         std::string(200, 'x') + "\xe2\x80\xa6(15000 bytes)"},
        {"a character is not split at the cap", std::string(199, 'x') + "\xc3\xab",
         std::string(199, 'x') + "\xe2\x80\xa6(201 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QORMsgLogText::Field(c.in), c.field);
    }
    // Any bytes at all: one line of valid UTF-8 (Boost.JSON checks it), of
    // bounded length.
    std::mt19937 random(25);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(random() % 400, '\0');
        for (char& b : bytes) b = static_cast<char>(random() % 256);
        const std::string field = QORMsgLogText::Field(bytes);
        EXPECT_EQ(field.find_first_of("\r\n"), std::string::npos);
        EXPECT_LE(field.size(), 4 * QORMsgLogText::kShownBytes + 24);
        boost::system::error_code ec;
        boost::json::parse(QORMsgLogLine(field).Format(true, {}), ec);
        ASSERT_FALSE(ec) << ec.message() << " for input " << i;
    }
    // The guard of a whole line keeps the escapes of its fields as they are.
    EXPECT_EQ(QORMsgLogText::Guard("<a\\x0ab> \n\xff"), "<a\\x0ab> \\x0a\\xff");
    EXPECT_EQ(QORMsgLogText::Guard(std::string(300, 'y')), std::string(300, 'y'));
}

TEST(DispatcherLogLine, TextAndJsonCarryTimeClientAndAnEscapedMessage) {
    // 2026-03-04T05:06:07.089Z
    const QORMsgLogLine::Clock::time_point at{std::chrono::milliseconds(1772600767089)};
    EXPECT_EQ(QORMsgLogLine::Timestamp(at), "2026-03-04T05:06:07.089Z");

    // A new line that reached the text anyway is escaped in both forms:
    // a line stays one line.
    QORMsgLogLine line("poll for <a \"b\"\n> held");
    line.Client("[::1]:5310").Connection(7).Number("held_ms", 25);
    EXPECT_EQ(line.Format(false, at),
              "2026-03-04T05:06:07.089Z [::1]:5310 connection 7: poll for <a \"b\"\\x0a> held");
    EXPECT_EQ(line.Format(true, at),
              "{\"time\":\"2026-03-04T05:06:07.089Z\",\"client\":\"[::1]:5310\",\"connection\":7,"
              "\"message\":\"poll for <a \\\"b\\\"\\\\x0a> held\",\"held_ms\":25}");
    EXPECT_EQ(QORMsgLogLine("plain").Format(true, at),
              "{\"time\":\"2026-03-04T05:06:07.089Z\",\"message\":\"plain\"}");

    EXPECT_EQ(QORMsgLogLine::Count(1, "message", "messages"), "1 message");
    EXPECT_EQ(QORMsgLogLine::Count(0, "mailbox", "mailboxes"), "0 mailboxes");
}

class DispatcherLog : public DispatcherTest {};

TEST_F(DispatcherLog, AHeldPollIsLoggedWhenItArrivesAndWhenAnsweredWithItsClient) {
    auto s = TestSettings();
    s.verbose = true;
    s.logJson = true;
    s.holdMs = 5000;
    StartDispatcher(s);

    DispatcherClient poller;
    DispatcherClient::Answer polled;
    std::thread poll([&] { polled = poller.Post(PollUrl("bob")); });
    // The send must wait for the hold: a message already queued could answer the poll without one.
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 1; }));
    // Sets the floor for the held_ms check below; the 5000 ms hold is far longer, so the send ends
    // it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    DispatcherClient sender;
    ASSERT_EQ(sender.Post(PeerUrl("bob"), "hi").status, 200);
    // The thread writes polled, so it is read only after the join.
    poll.join();
    ASSERT_EQ(polled.body, "hi");

    const std::regex stamped(R"(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",.*\}$)");
    const std::regex client(R"("client":"127\.0\.0\.1:\d+","connection":\d+,)");
    bool sawHeld = false;
    bool sawAnswer = false;
    for (const std::string& line : LogLines()) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        if (line.find("poll for <bob> held") != std::string::npos) {
            sawHeld = true;
            EXPECT_TRUE(std::regex_search(line, client)) << line;
        }
        if (line.find("/msgdispatcher/bob -> 200 (2 bytes) after ") != std::string::npos) {
            sawAnswer = true;
            EXPECT_TRUE(std::regex_search(line, client)) << line;
            const std::smatch held = [&] {
                std::smatch m;
                std::regex_search(line, m, std::regex(R"("held_ms":(\d+))"));
                return m;
            }();
            // A match gives two entries, the whole and the digits; a failed search gives none, so
            // this guards held[1].
            ASSERT_EQ(held.size(), 2u) << line;
            EXPECT_GE(std::stoul(held[1]), 50u) << line;
        }
    }
    EXPECT_TRUE(sawHeld);
    EXPECT_TRUE(sawAnswer);
}

// A name made to forge lines: a new line followed by a line of its own, a
// carriage return, a quote that would end a JSON string, a backslash, and
// kilobytes more.
const std::string kForger =
    "x\n2026-01-01T00:00:00.000Z 127.0.0.1:1 connection 1: forged\r\"}{\"forged\":true,\"m\":\"\\" +
    std::string(2500, 'y');  // a token holds at most about 2900 bytes of name

// `name` as a path segment: every byte but the unreserved ones as %XX.
std::string PathSegment(const std::string& name) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string RawPost(const std::string& path, const std::string& headers = {},
                    const std::string& body = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether `line` could pass for more than one line, or (JSON) for anything
// but one object of the dispatcher's own fields.
void ExpectOneHonestLine(const std::string& line, bool json) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    if (!json) return;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);  // also checks the UTF-8
    ASSERT_FALSE(ec) << ec.message() << ": " << line;
    ASSERT_TRUE(v.is_object()) << line;
    static const std::set<std::string> kFields{"time", "client", "connection", "message",
                                               "held_ms"};
    for (const auto& field : v.as_object()) {
        EXPECT_EQ(kFields.count(std::string(field.key())), 1u) << line;
    }
}

class DispatcherLogFlood : public DispatcherTest {
  protected:
    void SetUp() override {
        folder_ = std::string(::testing::TempDir()) + "qor-log-" + std::to_string(::getpid());
        std::filesystem::create_directories(folder_);
        keyFile_ = folder_ + "/keys";
        std::ofstream(keyFile_, std::ios::trunc) << key_.secret << "\n";
        ::chmod(keyFile_.c_str(), 0600);
    }
    void TearDown() override {
        DispatcherTest::TearDown();
        std::filesystem::remove_all(folder_);
    }
    std::string Token(const std::string& name) const {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return QORMsgToken::Make(
            key_, name, std::chrono::duration_cast<std::chrono::seconds>(now).count() + 600);
    }
    void ClearLog() {
        std::lock_guard<std::mutex> lock(logMutex_);
        log_.clear();
    }

    std::string folder_;
    std::string keyFile_;
    const QORMsgToken::Key key_ = QORMsgToken::MakeKey(QORMsgToken::NewSecret());
};

// Each kind of refusal, many times over with a name made to forge lines:
// a few lines a minute of each kind, the rest counted, and no line forged.
TEST_F(DispatcherLogFlood, RefusalsLogAFewLinesAMinuteAndNoNameForgesOne) {
    constexpr int kFlood = 60;
    constexpr std::uint32_t kCap = 4;
    const std::string forgerPath = PathSegment(kForger);
    struct Kind {
        const char* line;     // what each of its named lines holds
        const char* summary;  // the start of the line that tells the rest
        int made = 0;         // refusals of this kind the flood made
    };
    Kind kinds[] = {
        {"refused a peer send to <", "refused sends: "},
        {": 401 ", "requests refused with 401: "},
        {": 403 ", "requests refused with 403: "},
        {"refused a connection: ", "connections refused beyond the cap: "},
        {"refused a poll for <", "polls refused: too many mailboxes: "},
        {"two pollers use the name <", "polls answered 409: two pollers use a name: "},
    };
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        if (dispatcher_) dispatcher_->Stop();
        ClearLog();
        for (Kind& k : kinds) k.made = 0;
        auto s = TestSettings();
        s.logJson = json;
        s.authKeyFile = keyFile_;
        s.guessLimits.burst = 1e9;  // the guess limiter's own answers are not under test here
        s.mailboxMaxMessages = 1;
        s.maxMailboxes = 3;
        s.maxConnections = kCap;
        s.holdMs = 10000;
        s.readTimeoutMs = 20000;
        StartDispatcher(s);
        const std::uint16_t port = dispatcher_->Port();
        const std::string auth = "Authorization: Bearer " + Token(kForger) + "\r\n";

        {  // Sends to a full mailbox, pipelined on one connection.
            RawConnection c(port);
            std::string requests;
            for (int i = 0; i <= kFlood; ++i)
                requests += RawPost("/msgreceiver/peer/" + forgerPath, auth, "m");
            requests += RawPost("/msgdispatcher", "Connection: close\r\n" + auth);
            ASSERT_TRUE(c.Send(requests));
            const auto got = RawConnection::Statuses(c.ReadToClose());
            ASSERT_EQ(got.size(), std::size_t(kFlood + 2));
            for (int st : got) kinds[0].made += st == 503;
        }
        {  // 401: polls without a token; 403: polls of a name not the token's.
            DispatcherClient client;
            for (int i = 0; i < kFlood; ++i) {
                kinds[1].made += client.Post(PollUrl(forgerPath)).status == 401;
                DispatcherClient::Call call;
                call.url = PollUrl(forgerPath + "z");
                call.headers = {"Authorization: Bearer " + Token(kForger)};
                kinds[2].made += client.Send(call).status == 403;
            }
        }
        {  // Connections beyond the cap, while kCap others read slow heads.
            std::vector<std::unique_ptr<RawConnection>> holders;
            for (std::uint32_t i = 0; i < kCap; ++i) {
                holders.push_back(std::make_unique<RawConnection>(port));
                ASSERT_TRUE(holders.back()->Send("POST /msgdispatcher/" + forgerPath));
            }
            ASSERT_TRUE(WaitFor([&](const auto& m) { return m.connections == kCap; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // heads begun
            for (int i = 0; i < kFlood; ++i) {
                RawConnection c(port);
                c.Send(RawPost("/msgdispatcher/" + forgerPath, auth));
                const std::string answer = c.ReadToClose();
                kinds[3].made += answer.rfind("HTTP/1.1 503", 0) == 0;
            }
        }
        ASSERT_TRUE(WaitFor([](const auto& m) { return m.connections == 0; }));
        // Two pollers: the older of two polls for one name gets 409. A
        // name of its own each time, so that the once-a-name limit of
        // these lines does not hide the flood.
        for (int i = 0; i < kFlood; ++i) {
            ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 0; }));
            const std::string path = "/msgdispatcher/" + forgerPath + std::to_string(i);
            const std::string own =
                "Authorization: Bearer " + Token(kForger + std::to_string(i)) + "\r\n";
            RawConnection older(port), newer(port);
            ASSERT_TRUE(older.Send(RawPost(path, own)));
            ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 1; }))
                << older.ReadUntil("\r\n\r\n");
            ASSERT_TRUE(newer.Send(RawPost(path, own)));
            kinds[5].made += older.ReadUntil("\r\n").rfind("HTTP/1.1 409", 0) == 0;
        }
        ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 0; }));
        {  // New names once every mailbox holds a message.
            DispatcherClient client;
            for (const char* name : {"fill1", "fill2"}) {
                DispatcherClient::Call call;
                call.url = PeerUrl(name);
                call.body = "m";
                call.headers = {"Authorization: Bearer " + Token(kForger)};
                ASSERT_EQ(client.Send(call).status, 200) << name;
            }
            for (int i = 0; i < kFlood; ++i) {
                DispatcherClient::Call call;
                call.url = PollUrl(forgerPath + "p" + std::to_string(i));
                call.headers = {"Authorization: Bearer " +
                                Token(kForger + "p" + std::to_string(i))};
                const auto a = client.Send(call);
                kinds[4].made +=
                    a.status == 503 && a.body.find("too many mailboxes") != std::string::npos;
            }
        }
        // The lines held back are told at the latest when it stops.
        dispatcher_->Stop();

        const std::vector<std::string> lines = LogLines();
        std::size_t bytes = 0;
        for (const std::string& line : lines) {
            bytes += line.size() + 1;
            ExpectOneHonestLine(line, json);
            EXPECT_LT(line.size(), 1024u) << line.substr(0, 300);
        }
        for (const Kind& k : kinds) {
            SCOPED_TRACE(k.line);
            EXPECT_EQ(k.made, kFlood);
            std::uint64_t named = 0, told = 0;
            const std::regex more(R"(\((\d+) more since the last line\))");
            for (const std::string& line : lines) {
                const bool summary = line.find(k.summary) != std::string::npos;
                if (!summary && line.find(k.line) == std::string::npos) continue;
                named += !summary;
                std::smatch m;
                if (summary) {
                    ASSERT_TRUE(std::regex_search(
                        line, m, std::regex(std::string(k.summary) + R"((\d+) more)")))
                        << line;
                    told += std::stoull(m[1]);
                } else if (std::regex_search(line, m, more)) {
                    told += std::stoull(m[1]);
                }
            }
            EXPECT_EQ(named, QORMsgRefusalLog::kNamedPerWindow);
            EXPECT_EQ(named + told, std::uint64_t(k.made));
        }
        // A few lines per kind of at most a few hundred bytes, whatever the flood.
        EXPECT_LT(bytes, 48u * 1024) << lines.size() << " lines";
        bool sawEscaped = false;
        for (const std::string& line : lines) {
            sawEscaped |=
                line.find(json ? "x\\\\x0a2026-01-01" : "x\\x0a2026-01-01") != std::string::npos &&
                line.find("\xe2\x80\xa6(") != std::string::npos;
        }
        EXPECT_TRUE(sawEscaped) << "the forger's name is shown escaped and cut";
    }
}

// Verbose lines are one per request by design: each carries the name cut
// and escaped.
TEST_F(DispatcherLogFlood, VerboseLinesCarryNamesCutAndEscaped) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        if (dispatcher_) dispatcher_->Stop();
        ClearLog();
        auto s = TestSettings();
        s.verbose = true;
        s.logJson = json;
        s.holdMs = 1;
        StartDispatcher(s);
        DispatcherClient client;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(client.Post(PollUrl(PathSegment(kForger))).status, 200);
        dispatcher_->Stop();
        int held = 0;
        for (const std::string& line : LogLines()) {
            ExpectOneHonestLine(line, json);
            EXPECT_LT(line.size(), 1024u) << line.substr(0, 300);
            held += line.find("held, for up to 1 ms") != std::string::npos;
        }
        EXPECT_EQ(held, 3);
    }
}

}  // namespace
