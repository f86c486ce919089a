// QORHttpClient::PostRetried against the test server on loopback: which
// failures are sent again, with one idempotency key, within the budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpRetry.h"
#include "platform/http/QORHttpSettings.h"
#include "tests/support/QORTestHttpServer.h"
#include "tests/support/QORTestPosix.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {

// Scripts the answers of a loopback server, sends through one client, and judges the retries by
// the requests the server recorded. Tests queue or set answers under this path, call Send, then
// compare its result with the keys that arrived. Settings and the cancel state belong to the
// process, not to the client, so the fixture sets them before each test and puts them back after.
// The last test replaces the scripted server with a bare socket to control when the listener goes
// away.
constexpr char kPath[] = "/send";
constexpr char kKeyField[] = "QOR-Send-Id";

// The status is already 200 when the body stops after 3 of its 9 bytes, so a client judging by
// status alone would take this for success.
QORTestHttpAnswer Broken() {
    QORTestHttpAnswer a = QORTestHttpAnswer::Status(200, "cut short");
    a.cutBodyAfter = 3;
    return a;
}
// The request has been taken but no status comes back, so the sender cannot tell whether it was
// stored.
QORTestHttpAnswer Dropped() {
    QORTestHttpAnswer a;
    a.closeWithoutAnswer = true;
    return a;
}
// The table below also has a 503 with another text and no Retry-After, which must not be sent
// again.
QORTestHttpAnswer Transient503() {
    return QORTestHttpAnswer::Status(503, "mailbox store unavailable\n").Header("Retry-After", "1");
}

class HttpRetryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
        // Cancelling is process-wide: a CancelAll left over from another test would reach the
        // sends of this one.
        QORHttpClient::ResetCancel();
        QORHttpSettings s;
        s.connectTimeoutMs = 2000;
        s.timeoutMs = 5000;
        // Shorter than the whole budget of 5000 ms, so one hanging try leaves time for another.
        s.attemptTimeoutMs = 2000;
        ASSERT_TRUE(QORHttpSettings::Set(s));
        ASSERT_TRUE(server_.Start()) << server_.LastError();
    }
    // Runs even when an assertion in SetUp failed, so the server may not have started by then.
    void TearDown() override {
        QORHttpClient::ResetCancel();
        server_.Stop();
        QORHttpSettings::Reset();
    }
    // Returns 0 for success, the HTTP status for an error answer such as 503, or a QORHttpError
    // value when no usable answer came.
    int Send(const std::string& url, std::string* failure = nullptr) {
        const std::string body = "chunk";
        int status = 0;
        char* answer = nullptr;
        int length = 0;
        const int result = client_.PostRetried(url.c_str(), kKeyField, body.data(), body.size(),
                                               &status, &answer, &length);
        if (failure) *failure = client_.GetFailureText();
        return result;
    }
    // One entry per recorded request, so the size is also the number of tries that reached the
    // server.
    std::vector<std::string> Keys() const {
        std::vector<std::string> keys;
        for (const QORTestHttpRequest& r : server_.Requests()) keys.push_back(r.Header(kKeyField));
        return keys;
    }

    QORTestHttpServer server_;
    QORHttpClient client_{nullptr, 1, 1};
};

TEST_F(HttpRetryTest, FailuresThatMayNotHaveArrivedAreSentAgainWithTheSameKey) {
    struct Case {
        const char* what;
        QORTestHttpAnswer first;
        // True expects two requests and result 0; false expects one request and the first answer's
        // own status as the result.
        bool again;
    };
    const std::vector<Case> cases{
        {"answer cut short", Broken(), true},
        {"connection dropped unanswered", Dropped(), true},
        {"502 from a gateway", QORTestHttpAnswer::Status(502, "bad gateway"), true},
        {"504 from a gateway", QORTestHttpAnswer::Status(504, "gateway time-out"), true},
        {"503 that says it passes", Transient503(), true},
        {"503 mailbox full", QORTestHttpAnswer::Status(503, "mailbox full\n"), false},
        {"500", QORTestHttpAnswer::Status(500, "no"), false},
        {"400", QORTestHttpAnswer::Status(400, "bad"), false},
    };
    const std::regex key("[0-9a-f]{32}");
    std::vector<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.ClearRequests();
        server_.QueueAnswer(kPath, c.first);
        server_.QueueAnswer(kPath, QORTestHttpAnswer::Ok());
        const int result = Send(server_.BaseUrl() + kPath);
        const std::vector<std::string> keys = Keys();
        // Fatal, because keys[0] is read below.
        ASSERT_EQ(keys.size(), c.again ? 2u : 1u);
        EXPECT_EQ(result, c.again ? 0 : c.first.status);
        EXPECT_TRUE(std::regex_match(keys[0], key)) << keys[0];
        EXPECT_EQ(keys.back(), keys[0]);
        seen.push_back(keys[0]);
        // Without this, the unused 200 would stay queued and be served as the next case's first
        // answer. ClearRequests then drops the record of this extra send.
        if (!c.again) Send(server_.BaseUrl() + kPath);  // takes the queued 200
    }
    // A fresh key per send.
    std::sort(seen.begin(), seen.end());
    // unique only finds equal neighbours, hence the sort before it.
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

TEST_F(HttpRetryTest, ATryThatTimesOutIsSentAgainWithinTheBudget) {
    QORHttpSettings s = QORHttpSettings::Get();
    // The first answer takes 1500 ms, so its try is given up at 200 ms; the 5000 ms budget from
    // SetUp still covers a second.
    s.attemptTimeoutMs = 200;
    ASSERT_TRUE(QORHttpSettings::Set(s));
    server_.QueueAnswer(kPath, QORTestHttpAnswer::Ok().Delay(1500ms));
    server_.QueueAnswer(kPath, QORTestHttpAnswer::Ok());
    EXPECT_EQ(Send(server_.BaseUrl() + kPath), 0);
    const std::vector<std::string> keys = Keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1], keys[0]);
}

TEST_F(HttpRetryTest, ATransientRefusalIsToldOnlyOnceTheBudgetIsSpent) {
    QORHttpSettings s = QORHttpSettings::Get();
    s.timeoutMs = 400;
    ASSERT_TRUE(QORHttpSettings::Set(s));
    // A standing answer, not a queued one: each try gets the 503, so only the budget can end the
    // send.
    server_.SetAnswer(kPath, Transient503());
    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    EXPECT_EQ(Send(server_.BaseUrl() + kPath, &failure), 503);
    const auto spent = std::chrono::steady_clock::now() - start;
    // With those waits, tries start at about 0, 50, 150 and 350 ms within the 400 ms budget.
    // Asking for three leaves room for a slow machine. The one second in Retry-After is not waited
    // out.
    EXPECT_GE(server_.RequestCount(), 3u);  // 50, 100, 200 ms apart
    EXPECT_NE(failure.find("mailbox store unavailable"), std::string::npos) << failure;
    EXPECT_NE(failure.find(" tries in "), std::string::npos) << failure;
    EXPECT_LT(spent, 5s);  // bounded by the budget, not by the tries
}

TEST_F(HttpRetryTest, ARefusedConnectionIsToldAtOnceUnlessAnEarlierTryMayHaveArrived) {
    QORTestHttpServer gone;
    ASSERT_TRUE(gone.Start());
    // Starting and stopping a server yields a port that was just free; the URL has to be taken
    // while it still runs.
    const std::string url = gone.BaseUrl() + kPath;
    gone.Stop();
    EXPECT_EQ(Send(url), QORHttpError_Refused);
    // The policy's side of it: a refusal after a lost answer is tried again.
    EXPECT_FALSE(QORHttpRetry::Again(QORHttpError_Refused, false, false));
    // The last argument says that an earlier try may have arrived. It turns a refusal into a
    // retry, but not a TLS failure or a cancel.
    EXPECT_TRUE(QORHttpRetry::Again(QORHttpError_Refused, false, true));
    EXPECT_FALSE(QORHttpRetry::Again(QORHttpError_Tls, false, true));
    EXPECT_FALSE(QORHttpRetry::Again(QORHttpError_Cancelled, false, true));
}

TEST_F(HttpRetryTest, PostSendsNoKeyAndACancelEndsTheTries) {
    server_.SetAnswer(kPath, Transient503());
    char* answer = nullptr;
    int length = 0;
    int status = 0;
    EXPECT_EQ(client_.Post((server_.BaseUrl() + kPath).c_str(), 1, "x", 1, QORHttpFormat_Raw,
                           &status, &answer, &length),
              503);
    // The same 503 would make PostRetried try again; Post leaves it at one request.
    ASSERT_EQ(server_.RequestCount(), 1u);
    EXPECT_FALSE(server_.Requests()[0].HasHeader(kKeyField));

    std::thread cancel([] {
        std::this_thread::sleep_for(300ms);
        QORHttpClient::CancelAll();
    });
    // The server only answers 503 and the budget is 5000 ms, so the cancel at 300 ms is what ends
    // this send.
    EXPECT_EQ(Send(server_.BaseUrl() + kPath), QORHttpError_Cancelled);
    cancel.join();
}

#if !defined(_WIN32)
// A server that answers one request on a kept-alive connection, reads the
// next, and dies before answering it: its listener gone first, so the
// transport's own reconnect is refused. The request may have been stored,
// so the send is not told "failed" after that one refusal: it is tried
// again, with its key, until the budget is spent.
TEST_F(HttpRetryTest, ARefusalAfterARequestOnAKeptConnectionIsTriedAgain) {
    QORHttpSettings s = QORHttpSettings::Get();
    s.timeoutMs = 600;
    ASSERT_TRUE(QORHttpSettings::Set(s));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The port was left at 0 for the system to choose; this reads back the one it picked.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + kPath;
    int requests = 0;
    std::thread server([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        std::string in;
        char buf[4096];
        // Each request of this test is a head and the 5-byte body "chunk".
        auto readRequest = [&] {
            // A request may arrive in several pieces, so reading goes on until the body shows up,
            // for at most 100 reads.
            for (int i = 0; i < 100 && in.find("chunk") == std::string::npos; ++i) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) return false;
                in.append(buf, static_cast<std::size_t>(n));
            }
            // Drops the request just read, or its "chunk" would count as the second one.
            in.erase(0, in.find("chunk") + 5);
            ++requests;
            return true;
        };
        // The zero length ends the answer without closing, which lets the client keep the
        // connection for its next send.
        static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        if (readRequest()) ::send(c, kOk.data(), kOk.size(), MSG_NOSIGNAL);
        // The listener must close before the connection: otherwise a reconnect could still be
        // accepted into the backlog instead of being refused.
        if (readRequest()) ::close(listener);
        ::close(c);
    });
    EXPECT_EQ(Send(url), 0);
    std::string failure;
    EXPECT_EQ(Send(url, &failure), QORHttpError_Refused);
    // Joining first makes the counter safe to read here. Two requests over the single accept show
    // that the second send reused the connection.
    server.join();
    EXPECT_EQ(requests, 2);
    EXPECT_NE(failure.find(" tries in "), std::string::npos) << failure;
}
#endif

}  // namespace
