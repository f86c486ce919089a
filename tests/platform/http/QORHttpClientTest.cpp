// QORHttpClient against the real test server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpRequestFields.h"
#include "platform/http/QORHttpSettings.h"
#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestHttpServer.h"
#include "tests/support/QORTestPosix.h"

using namespace std::chrono_literals;

namespace {

// What one Post gave, copied out before the client's buffer is reused.
struct Outcome {
    // The start value is not 0, so an Outcome that was not filled in cannot pass for a successful
    // post.
    int result = 12345;
    int status = -1;
    // Tells a null answer pointer from an empty answer, which both leave the string empty. Failed
    // posts must give null, while a 204 gives a non-null pointer to nothing.
    bool answerNull = true;
    int length = -1;
    std::string answer;
};

// Takes pointer and size separately so that a test can pass pairs that do not match, such as a
// real pointer with size 0. The bytes are copied before returning because the client's next Post
// reuses the buffer.
Outcome PostOn(QORHttpClient& client, const std::string& url, const char* data,
               unsigned long long size) {
    Outcome o;
    o.status = 0;
    char* answer = nullptr;
    int length = 0;
    o.result =
        client.Post(url.c_str(), 1, data, size, QORHttpFormat_Raw, &o.status, &answer, &length);
    o.answerNull = answer == nullptr;
    o.length = length;
    // The cast is reached only for a positive length; a negative one turned into size_t would ask
    // for a huge copy.
    if (answer && length > 0) o.answer.assign(answer, static_cast<size_t>(length));
    return o;
}

// An empty body goes out as a null pointer with size 0, so tests that name no body also exercise
// that form of Post.
Outcome PostOn(QORHttpClient& client, const std::string& url, const std::string& body = {}) {
    return PostOn(client, url, body.empty() ? nullptr : body.data(), body.size());
}

// A loopback port with nothing listening: a server's, once it stopped.
uint16_t ClosedPort() {
    QORTestHttpServer server;
    if (!server.Start()) return 0;
    // Read while the server still runs, as the number is needed after the stop. A server that
    // could not start gives 0 instead.
    const uint16_t port = server.Port();
    server.Stop();
    return port;
}

// Short time-outs keep failing cases fast; tests that need others set them.
QORHttpSettings FastSettings() {
    QORHttpSettings s;
    s.connectTimeoutMs = 2000;
    s.timeoutMs = 5000;
    return s;
}

// The settings, the cancel state and the proxy variables belong to the whole process, not to one
// client. SetUp therefore brings them to a known state for each test, and TearDown undoes the
// cancel and the settings.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Whatever proxy the machine has, test traffic stays on loopback.
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // A cancel stays in force until it is reset, so one left over from another test would make
        // the posts here fail with QORHttpError_Cancelled.
        QORHttpClient::ResetCancel();
        ASSERT_TRUE(QORHttpSettings::Set(FastSettings()));
        ASSERT_TRUE(server_.Start()) << server_.LastError();
    }
    void TearDown() override {
        QORHttpClient::ResetCancel();
        server_.Stop();
        QORHttpSettings::Reset();
    }
    // The path must bring its own leading slash; nothing is inserted between it and the base URL.
    std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }

    QORTestHttpServer server_;
};

// An echo: the answer is the request's body.
QORTestHttpAnswer Echo(const QORTestHttpRequest& r) { return QORTestHttpAnswer::Ok(r.body); }

}  // namespace

// Status 200 becomes result 0 and the others come back as their own number, 201 and 204 included.
// Failures with no usable answer are negative, so one int covers all three outcomes.
TEST_F(HttpClientTest, MapsStatusesToResults) {
    struct Case {
        int status;
        int result;
    } const cases[] = {{200, 0},   {201, 201}, {204, 204}, {302, 302}, {400, 400},
                       {404, 404}, {413, 413}, {500, 500}, {503, 503}};
    QORHttpClient client(nullptr, 1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = "/status/" + std::to_string(c.status);
        // HTTP allows no body with a 204, so that case expects an empty answer.
        const std::string body = c.status == 204 ? "" : "body of " + std::to_string(c.status);
        // The 302 names a location that must not be followed.
        server_.SetAnswer(
            path, QORTestHttpAnswer::Status(c.status, body).Header("Location", "/followed"));
        const Outcome o = PostOn(client, Url(path), "x");
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.status, c.status);
        // A whole answer arrived, so the pointer is set even for error statuses and for the empty
        // body of the 204.
        EXPECT_FALSE(o.answerNull);
        EXPECT_EQ(o.answer, body);
    }
    // All the answers carried a Location, yet none was followed, the 302 included; the redirect is
    // left to the caller as result 302.
    EXPECT_TRUE(server_.RequestsTo("/followed").empty());
}

TEST_F(HttpClientTest, RefusedConnectionIsNegativeWithNothingHandedOut) {
    QORHttpClient client(nullptr, 1, 1);
    const Outcome o =
        PostOn(client, "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", "data");
    EXPECT_EQ(o.result, QORHttpError_Refused);
    // No HTTP answer was received, so there is no status to report and it stays 0.
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.answerNull);
    EXPECT_EQ(o.length, 0);
}

TEST_F(HttpClientTest, BodiesRoundTripByteForByte) {
    std::string allBytes;
    // Each byte value appears, NUL and those above 127 too, so a body measured by strlen or
    // changed as text would not come back equal.
    for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
    const struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty", ""},
        {"one NUL", std::string(1, '\0')},
        {"all byte values", allBytes + allBytes},
        {"1 MiB", QORTestHttpAnswer::Pattern(1 << 20)},
    };
    server_.SetHandler("/echo", Echo);
    QORHttpClient client(nullptr, 1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count of one below is meant per case, so the record of the former case has to go
        // first.
        server_.ClearRequests();
        // A non-null pointer with size 0 must send nothing of what it points at.
        const char* data = c.body.empty() ? "ignored" : c.body.data();
        const Outcome o = PostOn(client, Url("/echo"), data, c.body.size());
        ASSERT_EQ(o.result, 0);
        EXPECT_EQ(o.length, static_cast<int>(c.body.size()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print bodies of up to 1 MiB.
        EXPECT_TRUE(o.answer == c.body);
        ASSERT_EQ(server_.RequestCount(), 1u);
        const QORTestHttpRequest r = server_.Requests()[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_TRUE(r.body == c.body);
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
        // With an Expect field the client would wait for the server's go-ahead before sending the
        // body. Even the 1 MiB case must go out without that pause.
        EXPECT_FALSE(r.HasHeader("Expect"));
    }
}

TEST_F(HttpClientTest, NullBodyWithZeroSizePostsEmptyBody) {
    QORHttpClient client(nullptr, 1, 1);
    server_.SetDefaultAnswer(QORTestHttpAnswer::Ok("answer"));
    const Outcome o = PostOn(client, Url("/poll"), nullptr, 0);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.answer, "answer");
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_EQ(server_.Requests()[0].body, "");
    // The empty post still announces its length as 0, so the server need not wait for a body.
    EXPECT_EQ(server_.Requests()[0].Header("Content-Length"), "0");
}

TEST_F(HttpClientTest, BadArgumentsFailWithoutSending) {
    QORHttpClient client(nullptr, 1, 1);
    const std::string url = Url("/x");
    int status = 7;
    // The three outputs start with values that are not empty, so the checks after the first call
    // show that Post itself cleared them. The odd pointer is only compared, not read through.
    char* answer = reinterpret_cast<char*>(&status);
    int length = 7;
    // A null URL.
    EXPECT_EQ(client.Post(nullptr, 1, "a", 1, QORHttpFormat_Raw, &status, &answer, &length),
              QORHttpError_BadArgument);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(status, 0);
    // Null data that claims bytes.
    EXPECT_EQ(client.Post(url.c_str(), 1, nullptr, 5, QORHttpFormat_Raw, &status, &answer, &length),
              QORHttpError_BadArgument);
    // A negative int length, sign-extended as the callers pass lengths.
    const int negative = -1;
    // Widened this way, -1 becomes 18446744073709551615, a size no buffer can have, and Post must
    // refuse it before reading "abc" at all.
    EXPECT_EQ(client.Post(url.c_str(), 1, "abc",
                          static_cast<unsigned long long>(static_cast<long long>(negative)),
                          QORHttpFormat_Raw, &status, &answer, &length),
              QORHttpError_BadArgument);
    // An unknown format, and schemes other than http and https.
    EXPECT_EQ(client.Post(url.c_str(), 1, "a", 1, static_cast<tagTypeFormat>(3), &status, &answer,
                          &length),
              QORHttpError_BadArgument);
    // A file URL must not be opened, and text without a scheme must not be completed into an http
    // URL; both end as bad arguments.
    EXPECT_EQ(PostOn(client, "file:///etc/passwd").result, QORHttpError_BadArgument);
    EXPECT_EQ(PostOn(client, "not a url").result, QORHttpError_BadArgument);
    EXPECT_EQ(server_.RequestCount(), 0u);
    // The client still works afterwards.
    EXPECT_EQ(PostOn(client, url, "ok").result, 0);
}

TEST_F(HttpClientTest, ManyPostsReuseOneConnection) {
    QORHttpClient client(nullptr, 1, 1);
    server_.SetHandler("/echo", Echo);
    constexpr int kPosts = 8;
    for (int i = 0; i < kPosts; ++i) {
        const std::string body = "post " + std::to_string(i);
        // Reading each answer back before the next post also proves that a reused connection does
        // not mix up answers.
        ASSERT_EQ(PostOn(client, Url("/echo"), body).answer, body);
    }
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), static_cast<size_t>(kPosts));
    // Eight posts with one connection id mean that the connection was kept open between them.
    for (const auto& r : requests) EXPECT_EQ(r.connectionId, requests[0].connectionId);
    EXPECT_EQ(server_.ConnectionCount(), 1u);

    // A second client has a connection of its own. (WinHTTP under wine
    // keeps one pool for the whole process and may lend it the first
    // client's idle connection.)
    QORHttpClient other(nullptr, 1, 1);
    ASSERT_EQ(PostOn(other, Url("/echo"), "other").result, 0);
#if !defined(_WIN32)
    // Each client holds its own connection, so the id must differ from the first client's, even
    // though that connection is idle by now.
    EXPECT_NE(server_.Requests().back().connectionId, requests[0].connectionId);
#endif
}

TEST_F(HttpClientTest, PostWithFieldsCarriesTheCallersLinesAndReadsTheAnswersFields) {
    server_.SetAnswer("/fields", QORTestHttpAnswer::Ok("ok")
                                     .Header("x-id", "  42 ")
                                     .Header("X-CASE", "Value Kept")
                                     .Header("X-Other", "not asked for"));
    QORHttpClient client(nullptr, 1, 1);
    QORHttpRequestFields fields;
    fields.send = {"X-One: 1", "X-Two: two words"};
    fields.read = {"X-Id", "x-case", "X-Missing"};
    // Four stale entries against three names to read: Post has to replace the list, not append to
    // it or fill just the first entries.
    fields.received = {"stale", "stale", "stale", "one too many"};
    char* answer = nullptr;
    int length = 0;
    // The status pointer is null here, which Post accepts; the result already tells a 200 from
    // other statuses.
    ASSERT_EQ(client.Post(Url("/fields").c_str(), "b", 1, fields, nullptr, &answer, &length), 0)
        << client.GetFailureText();
    EXPECT_EQ(std::string(answer, static_cast<size_t>(length)), "ok");
    // Values come in the order of the names in read, with the blanks around them removed. Names
    // match whatever their case, a field the answer lacks gives an empty string, and X-Other is
    // left out because it was not asked for.
    EXPECT_EQ(fields.received, (std::vector<std::string>{"42", "Value Kept", ""}));
    const QORTestHttpRequest sent = server_.RequestsTo("/fields").back();
    EXPECT_EQ(sent.Header("X-One"), "1");
    EXPECT_EQ(sent.Header("X-Two"), "two words");

    // The client keeps nothing of a caller's fields, and adds no field of
    // anyone's protocol by itself.
    ASSERT_EQ(PostOn(client, Url("/fields"), "b").result, 0);
    // The second post uses the same client without fields, so a header list kept from the first
    // would show up here.
    const QORTestHttpRequest plain = server_.RequestsTo("/fields").back();
    for (const char* name : {"X-One", "X-Two", "QOR-Ack", "QOR-Ack-Only"})
        EXPECT_FALSE(plain.HasHeader(name)) << name;

    // An answer that does not arrive whole hands back no field.
    server_.SetAnswer("/fields",
                      QORTestHttpAnswer::Ok("cut short").Header("X-Id", "43").CutBodyAfter(2));
    // The header with X-Id: 43 did arrive, but only 2 of the 9 body bytes followed. The fields
    // object is also the one filled above, so Post must clear the old 42 as well as hold back the
    // 43.
    EXPECT_EQ(client.Post(Url("/fields").c_str(), nullptr, 0, fields, nullptr, nullptr, nullptr),
              QORHttpError_Broken);
    EXPECT_EQ(fields.received, (std::vector<std::string>{"", "", ""}));
}

// Names and values go into the request as given, so anything that could end a line or blur the
// name is refused instead of being repaired. One bad line refuses the whole request, even after a
// good one.
TEST_F(HttpClientTest, PostWithFieldsRefusesWhatCouldNotGoInAHeaderAsItIs) {
    struct Case {
        const char* what;
        std::vector<std::string> send;
        std::vector<std::string> read;
    };
    // The NUL case gives its length, 8, because a string built from the plain literal would stop
    // at the NUL and turn into a valid line.
    const Case cases[] = {
        {"a CR LF that starts a field of its own", {"X-A: b\r\nX-Injected: 1"}, {}},
        {"a bare LF", {"X-A: b\nX-Injected: 1"}, {}},
        {"a bare CR", {"X-A: b\rX-Injected: 1"}, {}},
        {"a NUL", {std::string("X-A: b\0c", 8)}, {}},
        {"no colon", {"X-A b"}, {}},
        {"no name", {": b"}, {}},
        {"a blank in the name", {"X A: b"}, {}},
        {"a good line, then a bad one", {"X-A: b", "X-B\r\n: c"}, {}},
        {"an empty name to read", {}, {""}},
        {"a name to read that is no token", {}, {"X-Id: 1"}},
    };
    QORHttpClient client(nullptr, 1, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QORHttpRequestFields fields;
        fields.send = c.send;
        fields.read = c.read;
        EXPECT_EQ(client.Post(Url("/refused").c_str(), "x", 1, fields, nullptr, nullptr, nullptr),
                  QORHttpError_BadArgument);
        // The caller also gets a text for the refusal, although no request was made.
        EXPECT_NE(std::string(client.GetFailureText()), "");
    }
    EXPECT_TRUE(server_.RequestsTo("/refused").empty());
}

TEST_F(HttpClientTest, PostWithFieldsTimeOutBoundsThatRequestOnly) {
    QORHttpSettings s = FastSettings();
    s.timeoutMs = 30000;
    ASSERT_TRUE(QORHttpSettings::Set(s));
    server_.SetAnswer("/slow", QORTestHttpAnswer::Ok("late").Delay(2s));
    QORHttpClient client(nullptr, 1, 1);
    QORHttpRequestFields fields;
    // The server waits 2 s and the settings allow 30 s, so only this limit of 200 ms can end the
    // request.
    fields.timeoutMs = 200;
    EXPECT_EQ(client.Post(Url("/slow").c_str(), nullptr, 0, fields, nullptr, nullptr, nullptr),
              QORHttpError_Timeout);
    // The next request has the settings' time-out again.
    server_.SetAnswer("/slow", QORTestHttpAnswer::Ok("late").Delay(400ms));
    // The answer now takes 400 ms, longer than the former request's 200 ms. It arrives only if
    // that limit was not kept in the client.
    EXPECT_EQ(PostOn(client, Url("/slow")).answer, "late");
}

TEST_F(HttpClientTest, ReconnectsAfterServerClosedTheConnection) {
    QORHttpClient client(nullptr, 1, 1);
    // The queued answer is used up by the first post, and the standing one set below serves the
    // second. The server closes the connection after the first.
    server_.QueueAnswer("/x", QORTestHttpAnswer::Ok("closing").CloseAfter());
    server_.SetAnswer("/x", QORTestHttpAnswer::Ok("fresh"));
    EXPECT_EQ(PostOn(client, Url("/x")).answer, "closing");
    // The closed connection is replaced inside Post, and the caller sees no error from it.
    EXPECT_EQ(PostOn(client, Url("/x")).answer, "fresh");
    EXPECT_EQ(server_.ConnectionCount(), 2u);
}

TEST_F(HttpClientTest, AnswerOverTheCapFailsAndHandsOutNothing) {
    QORHttpSettings s = FastSettings();
    // The cap is inclusive: an answer of 1000 bytes passes and one of 1001 fails.
    s.maxAnswerBytes = 1000;
    ASSERT_TRUE(QORHttpSettings::Set(s));
    server_.SetAnswer("/at-cap", QORTestHttpAnswer::Ok().Generated(1000));
    server_.SetAnswer("/over-cap", QORTestHttpAnswer::Ok().Generated(1001));
    // Without a Content-Length the cap must hold while the body streams in.
    server_.SetAnswer("/over-cap-unannounced",
                      QORTestHttpAnswer::Ok().Generated(200000).NoContentLength());
    QORHttpClient client(nullptr, 1, 1);

    const Outcome atCap = PostOn(client, Url("/at-cap"));
    EXPECT_EQ(atCap.result, 0);
    EXPECT_EQ(atCap.answer, QORTestHttpAnswer::Pattern(1000));
    for (const char* path : {"/over-cap", "/over-cap-unannounced"}) {
        SCOPED_TRACE(path);
        const Outcome o = PostOn(client, Url(path));
        EXPECT_EQ(o.result, QORHttpError_TooLarge);
        // The status line came before the cap was hit, so the status is still reported although
        // the result is an error and no bytes are handed out.
        EXPECT_EQ(o.status, 200);
        EXPECT_TRUE(o.answerNull);
        EXPECT_EQ(o.length, 0);
    }
}

// Three ways to lose an answer: 100 of 5000 announced bytes, headers with no body, and a
// connection closed without a word. All of them give the same error, and a partial body is not
// handed out.
TEST_F(HttpClientTest, BrokenAnswersFail) {
    server_.SetAnswer("/cut", QORTestHttpAnswer::Ok(std::string(5000, 'c')).CutBodyAfter(100));
    server_.SetAnswer("/cut-headers-only", QORTestHttpAnswer::Ok("never sent").CutBodyAfter(0));
    server_.SetAnswer("/drop", QORTestHttpAnswer::Ok().CloseWithoutAnswer());
    QORHttpClient client(nullptr, 1, 1);
    for (const char* path : {"/cut", "/cut-headers-only", "/drop"}) {
        SCOPED_TRACE(path);
        const Outcome o = PostOn(client, Url(path), "x");
        EXPECT_EQ(o.result, QORHttpError_Broken);
        EXPECT_TRUE(o.answerNull);
        EXPECT_EQ(o.length, 0);
    }
    // A slow drip that completes is a whole answer.
    server_.SetAnswer("/drip", QORTestHttpAnswer::Ok("drip-drop").Drip(2, 10ms));
    EXPECT_EQ(PostOn(client, Url("/drip")).answer, "drip-drop");
}

TEST_F(HttpClientTest, WholeRequestTimeOutFires) {
    QORHttpSettings s = FastSettings();
    // Both answers would need about 5 s, the second as 100 bytes at one per 50 ms. A limit that
    // looked only at idle time would let that drip run to its end.
    s.timeoutMs = 300;
    ASSERT_TRUE(QORHttpSettings::Set(s));
    server_.SetAnswer("/late", QORTestHttpAnswer::Ok("late").Delay(5s));
    // A drip that keeps bytes coming still ends at the whole-request time-out.
    server_.SetAnswer("/drip", QORTestHttpAnswer::Ok(std::string(100, 'd')).Drip(1, 50ms));
    QORHttpClient client(nullptr, 1, 1);
    for (const char* path : {"/late", "/drip"}) {
        SCOPED_TRACE(path);
        const Outcome o = PostOn(client, Url(path));
        EXPECT_EQ(o.result, QORHttpError_Timeout);
        EXPECT_TRUE(o.answerNull);
    }
}

TEST_F(HttpClientTest, AnswerStaysReadableUntilTheNextPost) {
    QORHttpClient client(nullptr, 1, 1);
    // The length 12 counts the NUL inside the text: 5 bytes, the NUL and 6 more. Callers must go
    // by the returned length, not by the first NUL.
    server_.QueueAnswer("/x", QORTestHttpAnswer::Ok(std::string("first\0answer", 12)));
    server_.QueueAnswer("/x", QORTestHttpAnswer::Ok("second"));
    int status = 0, length = 0;
    char* answer = nullptr;
    ASSERT_EQ(
        client.Post(Url("/x").c_str(), 1, nullptr, 0, QORHttpFormat_Raw, &status, &answer, &length),
        0);
    ASSERT_NE(answer, nullptr);
    // Another client's Post does not touch this client's answer.
    QORHttpClient other(nullptr, 1, 1);
    ASSERT_EQ(PostOn(other, Url("/y"), "z").result, 0);
    EXPECT_EQ(std::string(answer, static_cast<size_t>(length)), std::string("first\0answer", 12));
    // One byte past the stated length is a NUL, so text answers can be used as C strings; the
    // length does not count it.
    EXPECT_EQ(answer[length], '\0');
    EXPECT_EQ(PostOn(client, Url("/x")).answer, "second");
}

// An answer's block taken over holds exactly its bytes and a NUL, outlives
// later Posts, and whatever way the body came (its length announced, not
// announced, in pieces), the next answer is whole in a block of its own.
TEST_F(HttpClientTest, TakenAnswerIsTheCallersAndTheNextAnswerIsWhole) {
    // At 307200 bytes the answer is larger than one 64 KiB piece: the third case delivers it in
    // five, the last of 44 KiB.
    const std::string big = QORTestHttpAnswer::Pattern(300 * 1024);
    const struct Case {
        const char* name;
        QORTestHttpAnswer answer;
    } cases[] = {
        {"announced", QORTestHttpAnswer::Ok(big)},
        {"not announced",
         [&] {
             QORTestHttpAnswer a = QORTestHttpAnswer::Ok(big);
             a.noContentLength = true;
             return a;
         }()},
        {"in pieces", QORTestHttpAnswer::Ok(big).Drip(64 * 1024, std::chrono::milliseconds(1))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QORHttpClient client(nullptr, 1, 1);
        // Three answers are queued for the three posts below: the large one to take over, a short
        // one to follow it, and an empty one.
        server_.QueueAnswer("/x", c.answer);
        server_.QueueAnswer("/x", QORTestHttpAnswer::Ok("second"));
        server_.QueueAnswer("/x", QORTestHttpAnswer::Ok(""));
        int status = 0, length = 0;
        char* answer = nullptr;
        ASSERT_EQ(client.Post(Url("/x").c_str(), 1, nullptr, 0, QORHttpFormat_Raw, &status, &answer,
                              &length),
                  0);
        // Only the very pointer handed out is handed over.
        EXPECT_EQ(client.TakeAnswer(answer + 1), nullptr);
        EXPECT_EQ(client.TakeAnswer(nullptr), nullptr);
        // From here on the test owns the block, and the client must neither reuse nor free it.
        // Taking it a second time gives null, so ownership passes once.
        char* taken = client.TakeAnswer(answer);
        ASSERT_EQ(taken, answer);
        EXPECT_EQ(client.TakeAnswer(answer), nullptr);  // once

        ASSERT_EQ(client.Post(Url("/x").c_str(), 1, nullptr, 0, QORHttpFormat_Raw, &status, &answer,
                              &length),
                  0);
        EXPECT_EQ(std::string(answer, static_cast<size_t>(length)), "second");
        // Compared while the taken block is still allocated, as after the free its address could
        // rightly come back for a new one.
        EXPECT_NE(answer, taken);
        ASSERT_EQ(length, 6);
        EXPECT_EQ(answer[length], '\0');
        // The taken block is untouched by the Post that followed it.
        EXPECT_TRUE(std::string(taken, big.size()) == big);
        EXPECT_EQ(taken[big.size()], '\0');
        // Released with std::free, which is how a caller has to give back a block from TakeAnswer.
        std::free(taken);

        // An empty answer has no block to hand over.
        ASSERT_EQ(client.Post(Url("/x").c_str(), 1, nullptr, 0, QORHttpFormat_Raw, &status, &answer,
                              &length),
                  0);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(client.TakeAnswer(answer), nullptr);
    }
}

TEST_F(HttpClientTest, CancelEndsRequestInFlightAndLaterPostsUntilReset) {
    server_.SetAnswer("/long-poll", QORTestHttpAnswer::Ok("too late").Delay(10s));
    QORHttpClient client(nullptr, 1, 1);
    auto inFlight =
        std::async(std::launch::async, [&] { return PostOn(client, Url("/long-poll")); });
    // Cancelling before the request is under way would test only the refusal of new posts, so wait
    // until the server has seen it.
    ASSERT_TRUE(server_.WaitForRequests(1, 5s));

    const auto start = std::chrono::steady_clock::now();
    QORHttpClient::CancelAll();
    ASSERT_EQ(inFlight.wait_for(5s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    // The limit is also well under the 5 s time-out of the settings, so a late time-out cannot
    // pass for the cancel.
    EXPECT_LT(took, 1s);  // against a 10 s delay: the cancel ended it, not the server
    const Outcome o = inFlight.get();
    EXPECT_EQ(o.result, QORHttpError_Cancelled);
    EXPECT_TRUE(o.answerNull);

    // Later Posts fail at once and send nothing.
    EXPECT_TRUE(QORHttpClient::IsCancelled());
    // Created after CancelAll, yet its post fails too: the state is shared by all clients and is
    // not a mark on those that existed at the time.
    QORHttpClient fresh(nullptr, 1, 1);
    EXPECT_EQ(PostOn(fresh, Url("/quick"), "x").result, QORHttpError_Cancelled);
    EXPECT_EQ(PostOn(client, Url("/quick"), "x").result, QORHttpError_Cancelled);
    // Still only the long poll; the two cancelled posts did not reach the server.
    EXPECT_EQ(server_.RequestCount(), 1u);

    QORHttpClient::ResetCancel();
    EXPECT_EQ(PostOn(client, Url("/quick"), "x").result, 0);
    EXPECT_EQ(PostOn(fresh, Url("/quick"), "x").result, 0);
}

TEST_F(HttpClientTest, CancelEndsEveryClientInFlight) {
    // The answers are held back, so the posts do not finish by themselves. Should the cancel miss
    // one, the settings' time-out would end it with another result.
    server_.SetDefaultAnswer(QORTestHttpAnswer::Ok().Hold());
    constexpr int kClients = 4;
    std::vector<std::future<int>> posts;
    for (int i = 0; i < kClients; ++i)
        posts.push_back(std::async(std::launch::async, [&] {
            // A client serves one request at a time through its own buffer, so each thread gets
            // its own.
            QORHttpClient client(nullptr, 1, 1);
            return PostOn(client, Url("/held")).result;
        }));
    // All four must be in flight before the cancel, or some would merely be refused at the start.
    ASSERT_TRUE(server_.WaitForRequests(kClients, 5s));
    QORHttpClient::CancelAll();
    for (auto& p : posts) {
        ASSERT_EQ(p.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(p.get(), QORHttpError_Cancelled);
    }
}

TEST_F(HttpClientTest, CancelStillEndsRequestWhenResetFollowsAtOnce) {
    server_.SetDefaultAnswer(QORTestHttpAnswer::Ok().Hold());
    QORHttpClient client(nullptr, 1, 1);
    auto inFlight =
        std::async(std::launch::async, [&] { return PostOn(client, Url("/held")).result; });
    ASSERT_TRUE(server_.WaitForRequests(1, 5s));
    QORHttpClient::CancelAll();
    // The reset may come before the waiting request has looked at the cancel state. That request
    // has to end all the same, so it cannot rely on a flag that is already cleared.
    QORHttpClient::ResetCancel();
    ASSERT_EQ(inFlight.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(inFlight.get(), QORHttpError_Cancelled);
    // The reset stands: the next Post runs.
    server_.SetAnswer("/after", QORTestHttpAnswer::Ok("after"));
    EXPECT_EQ(PostOn(client, Url("/after")).answer, "after");
}

TEST_F(HttpClientTest, ClientsOnManyThreadsAtOnce) {
    server_.SetHandler("/echo", Echo);
    constexpr int kThreads = 4, kPosts = 5;
    // The threads only count their successes here, and the one check follows the joins.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            QORHttpClient client(nullptr, 1, 1);
            for (int i = 0; i < kPosts; ++i) {
                // The text names thread and round, such as "2/3", so an answer handed to the wrong
                // client would not compare equal.
                const std::string body = std::to_string(t) + "/" + std::to_string(i);
                const Outcome o = PostOn(client, Url("/echo"), body);
                if (o.result == 0 && o.answer == body) ++good;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kPosts);
}

TEST_F(HttpClientTest, ProxyFromEnvironmentAndFromConstructor) {
    // The test server plays the proxy: a proxied plain-HTTP request arrives
    // with the absolute URL as its target, and nothing goes to that URL.
    const std::string target = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/via-proxy";
    server_.SetDefaultAnswer(QORTestHttpAnswer::Ok("proxied"));
    // The proxy by another name than the target's host: wine's WinHTTP
    // sends the short target when the two names are the same.
    const std::string proxy = server_.BaseUrlLocalhost();

    QORHttpClient fromConstructor(proxy.c_str(), 1, 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // The two no_proxy variables name the target's host and would exempt it from proxying, so they
    // are gone before this post.
    EXPECT_EQ(PostOn(fromConstructor, target, "a").answer, "proxied");

    ::setenv("http_proxy", proxy.c_str(), 1);
    // With a null proxy argument the client falls back to http_proxy, which is set before the
    // client is created.
    QORHttpClient fromEnvironment(nullptr, 1, 1);
    // The outcome is kept and checked after the environment is restored, so a failed check cannot
    // leave the proxy variable behind.
    const Outcome o = PostOn(fromEnvironment, target, "b");
    ::unsetenv("http_proxy");
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    EXPECT_EQ(o.answer, "proxied");

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, target);
    EXPECT_EQ(requests[1].target, target);
    EXPECT_EQ(requests[1].body, "b");
}

#if !defined(_WIN32)
// The Windows build has no TLS test server of its own: its HTTPS cases are
// in QORHttpClientTlsPartnerTest.cpp, against servers run natively.
namespace {

// HTTPS cases: a TLS server per test, with the certificate the test picks.
class HttpClientTlsTest : public ::testing::Test {
  protected:
    // Starts no server, since each test picks its certificate and starts its own. The trust
    // settings come from Trust and must be set before the first post.
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        QORHttpClient::ResetCancel();
        ASSERT_TRUE(certs_.Ok()) << certs_.Error();
    }
    void TearDown() override { QORHttpSettings::Reset(); }

    // Trust `caFile`, with an optional client certificate.
    static void Trust(const std::string& caFile, const std::string& cert = {},
                      const std::string& key = {}) {
        QORHttpSettings s = FastSettings();
        s.caFile = caFile;
        s.clientCert = cert;
        s.clientKey = key;
        // A failed ASSERT leaves only this helper; the test that called it runs on and is marked
        // as failed.
        ASSERT_TRUE(QORHttpSettings::Set(s));
    }

    const QORTestCertificates& certs_ = QORTestCertificates::Shared();
};

}  // namespace

TEST_F(HttpClientTlsTest, AcceptedWithTheRightCaUnderEitherName) {
    QORTestHttpServer server(QORTestHttpServer::Options::Tls(certs_.serverCert, certs_.serverKey));
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetHandler("/echo", Echo);
    Trust(certs_.caFile);
    QORHttpClient client(nullptr, 1, 1);
    // The length 12 includes the NUL in the middle, so the encrypted path is held to the same
    // byte-for-byte rule as plain HTTP.
    const std::string body("secret\0bytes", 12);
    EXPECT_EQ(PostOn(client, server.BaseUrl() + "/echo", body).answer, body);
    EXPECT_EQ(PostOn(client, server.BaseUrl() + "/echo", "again").answer, "again");
    EXPECT_EQ(server.ConnectionCount(), 1u);  // TLS connections are kept alive too
    QORHttpClient byName(nullptr, 1, 1);
    // The same certificate has to be accepted for the localhost name as well, here on a new client
    // with no connection to reuse.
    EXPECT_EQ(PostOn(byName, server.BaseUrlLocalhost() + "/echo", "named").result, 0);
}

TEST_F(HttpClientTlsTest, RefusedWithAWrongCaAWrongHostOrNoCa) {
    QORTestHttpServer server(QORTestHttpServer::Options::Tls(certs_.serverCert, certs_.serverKey));
    QORTestHttpServer wrongHost(
        QORTestHttpServer::Options::Tls(certs_.wrongHostCert, certs_.wrongHostKey));
    ASSERT_TRUE(server.Start()) << server.LastError();
    ASSERT_TRUE(wrongHost.Start()) << wrongHost.LastError();

    Trust(certs_.otherCaFile);
    // One client is used through all the changes of trust below, so each Trust call must take
    // effect on its next post.
    QORHttpClient client(nullptr, 1, 1);
    const Outcome wrongCa = PostOn(client, server.BaseUrl() + "/x", "x");
    EXPECT_EQ(wrongCa.result, QORHttpError_Tls);
    EXPECT_TRUE(wrongCa.answerNull);

    Trust(certs_.caFile);
    // The CA is the right one this time, so only the host name in the certificate can cause the
    // refusal.
    EXPECT_EQ(PostOn(client, wrongHost.BaseUrl() + "/x", "x").result, QORHttpError_Tls);

    // The system bundle does not know the test CA.
    Trust("");
    EXPECT_EQ(PostOn(client, server.BaseUrl() + "/x", "x").result, QORHttpError_Tls);

    // A CA file that does not exist is a TLS failure, never "trust anything".
    Trust(certs_.dir + "/missing.pem");
    EXPECT_EQ(PostOn(client, server.BaseUrl() + "/x", "x").result, QORHttpError_Tls);

    // The failures came during the handshake, so no request, and none of its body, reached either
    // server.
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(wrongHost.RequestCount(), 0u);
}

TEST_F(HttpClientTlsTest, ClientCertificateForServersThatAskForIt) {
    // The third argument names the CA for client certificates and makes the server demand one.
    QORTestHttpServer server(
        QORTestHttpServer::Options::Tls(certs_.serverCert, certs_.serverKey, certs_.caFile));
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetDefaultAnswer(QORTestHttpAnswer::Ok("known client"));

    Trust(certs_.caFile);
    QORHttpClient anonymous(nullptr, 1, 1);
    // Only the sign is checked: any negative result will do for a client that shows no
    // certificate.
    EXPECT_LT(PostOn(anonymous, server.BaseUrl() + "/x", "x").result, 0);

    Trust(certs_.caFile, certs_.clientCert, certs_.clientKey);
    // A new client makes a handshake of its own, in which it can present the certificate just set.
    QORHttpClient known(nullptr, 1, 1);
    EXPECT_EQ(PostOn(known, server.BaseUrl() + "/x", "x").answer, "known client");
}
#endif

TEST(HttpClientSettings, SetRefusesInvalidValuesAndKeepsTheOld) {
    QORHttpSettings good;
    // 1234 serves as the mark of the accepted settings; finding it after each refusal shows that
    // Set changed nothing, not even in part.
    good.timeoutMs = 1234;
    ASSERT_TRUE(QORHttpSettings::Set(good));
    // Each case spoils one field of otherwise default settings, so the refusal can be put down to
    // that field. The cap case is 2147483648, one more than an int length can express.
    struct Case {
        const char* name;
        void (*spoil)(QORHttpSettings&);
    } const cases[] = {
        {"zero connect time-out", [](QORHttpSettings& s) { s.connectTimeoutMs = 0; }},
        {"negative time-out", [](QORHttpSettings& s) { s.timeoutMs = -1; }},
        {"negative cap", [](QORHttpSettings& s) { s.maxAnswerBytes = -1; }},
        {"cap above INT32_MAX", [](QORHttpSettings& s) { s.maxAnswerBytes = 2147483648ll; }},
        // A token must not be able to end the field and add others.
        {"line end in the token", [](QORHttpSettings& s) { s.bearerToken = "a\r\nX-Evil: 1"; }},
        {"blank in the token", [](QORHttpSettings& s) { s.bearerToken = "a b"; }},
        {"token too long", [](QORHttpSettings& s) { s.bearerToken = std::string(4097, 'a'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QORHttpSettings bad;
        c.spoil(bad);
        std::string error;
        EXPECT_FALSE(QORHttpSettings::Set(bad, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(QORHttpSettings::Get().timeoutMs, 1234);
    }
    QORHttpSettings largest;
    // The upper bound itself is accepted; only values above it are refused.
    largest.maxAnswerBytes = QORHttpSettings::kLargestMaxAnswerBytes;
    EXPECT_TRUE(QORHttpSettings::Set(largest));
    // This test does not use the fixture, so it has to put the process-wide settings back itself.
    QORHttpSettings::Reset();
}

// A renewed token file is read before the next request: written beside and
// renamed over (what a renewal job does), written in place, gone or half
// written (the last good token goes on).
TEST_F(HttpClientTest, TokenFileIsReadAgainWhenItChanges) {
    server_.SetAnswer("/p", QORTestHttpAnswer::Ok("ok"));
    // The clock value in the name keeps runs apart, so a token file left by an aborted run is not
    // picked up.
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) /
        ("qor-token-file-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    const std::string file = (folder / "token").string();
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next post looks at it.
    auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    write(file, "qor1.first\n");
    QORHttpSettings s = FastSettings();
    // An empty string means success. The line end in the file must not become part of the token,
    // as a token with one would be refused by Set.
    ASSERT_EQ(QORHttpSettings::ReadTokenFile(file, &s.bearerToken), "");
    // Both are set: the token is what the first request sends, and the file name is what lets the
    // client notice later changes.
    s.bearerTokenFile = file;
    ASSERT_TRUE(QORHttpSettings::Set(s));
    QORHttpClient client(nullptr, 1, 1);

    std::vector<std::string> sent;
    // Records the Authorization value as the server saw it, one entry per post, for the single
    // comparison at the end.
    auto post = [&] {
        ASSERT_EQ(PostOn(client, Url("/p")).result, 0);
        sent.push_back(server_.Requests().back().Header("Authorization"));
    };
    post();
    write((folder / "token.new").string(), "qor1.second-renamed\n");
    std::filesystem::rename(folder / "token.new", file);
    post();
    // A second post with the file unchanged: the renewed token has to stay in use and not fall
    // back to the one in the settings.
    post();
    write(file, "qor1.third-in-place");
    post();
    // With the file gone, the next post still succeeds and carries the third token.
    std::filesystem::remove(file);
    post();
    write(file, "");  // a writer that has not written yet
    post();
    // After a missing and then an empty file, a good one is picked up again, so neither failure
    // ends the watching.
    write(file, "qor1.fourth");
    post();
    EXPECT_EQ(sent,
              (std::vector<std::string>{"Bearer qor1.first", "Bearer qor1.second-renamed",
                                        "Bearer qor1.second-renamed", "Bearer qor1.third-in-place",
                                        "Bearer qor1.third-in-place", "Bearer qor1.third-in-place",
                                        "Bearer qor1.fourth"}));
    std::filesystem::remove_all(folder);
}

TEST_F(HttpClientTest, BearerTokenFromTheSettingsGoesWithEveryRequest) {
    server_.SetAnswer("/p", QORTestHttpAnswer::Ok("ok"));
    // The same client makes all five posts, so changes of the token have to reach it through the
    // settings alone.
    QORHttpClient client(nullptr, 1, 1);
    ASSERT_EQ(PostOn(client, Url("/p")).result, 0);

    QORHttpSettings s = FastSettings();
    s.bearerToken = "qor1.first";
    ASSERT_TRUE(QORHttpSettings::Set(s));
    ASSERT_EQ(PostOn(client, Url("/p")).result, 0);
    ASSERT_EQ(PostOn(client, Url("/p")).result, 0);
    s.bearerToken = "qor1.second";
    ASSERT_TRUE(QORHttpSettings::Set(s));
    ASSERT_EQ(PostOn(client, Url("/p"), "body").result, 0);
    // An empty token means no Authorization field at all, not a field with an empty value.
    s.bearerToken.clear();
    ASSERT_TRUE(QORHttpSettings::Set(s));
    ASSERT_EQ(PostOn(client, Url("/p")).result, 0);

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_FALSE(requests[0].HasHeader("Authorization"));
    EXPECT_EQ(requests[1].Header("Authorization"), "Bearer qor1.first");
    EXPECT_EQ(requests[2].Header("Authorization"), "Bearer qor1.first");
    EXPECT_EQ(requests[3].Header("Authorization"), "Bearer qor1.second");
    // The token's field is added beside the usual ones, and the content type and the body stay as
    // they were without it.
    EXPECT_EQ(requests[3].Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(requests[3].body, "body");
    EXPECT_FALSE(requests[4].HasHeader("Authorization"));
    EXPECT_EQ(requests[4].Header("Content-Type"), "application/octet-stream");
}
