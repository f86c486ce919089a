// Checks the test server itself with an independent client (libcurl used
// directly), so that the client's tests stand on a server known to behave.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestHttpServer.h"

using namespace std::chrono_literals;

namespace {

struct RawResult {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

// libcurl may hand over a body in several pieces, so each call appends. Returning any count other
// than size * n would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// One POST through a fresh libcurl handle; caFile empty for plain HTTP.
RawResult RawPost(const std::string& url, const std::string& body, const std::string& caFile = "") {
    RawResult r;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer without copying the data, so body must stay alive until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    // Without an explicit size libcurl would measure the body with strlen, and "x\0y" would go out
    // as one byte instead of three.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    // Bounds a request that never gets its answer, so a failing test ends after ten seconds
    // instead of hanging.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    // Bypasses any proxy set in the environment, which could otherwise answer in the server's
    // place.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    r.code = curl_easy_perform(h);
    // Stays 0 when no response arrived, so a failed transfer can't pass for an HTTP status.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_cleanup(h);
    return r;
}

}  // namespace

TEST(TestServer, AnswersByPathQueueThenFixedThenDefaultAndRecords) {
    QORTestHttpServer server;
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetAnswer("/a", QORTestHttpAnswer::Status(201, "fixed"));
    server.QueueAnswer("/a", QORTestHttpAnswer::Status(202, "first"));
    server.SetDefaultAnswer(QORTestHttpAnswer::Status(404, "none"));

    // The first request uses up the queued 202, the second finds the queue empty and gets the
    // fixed 201 despite its query string, and /b matches neither, so it gets the default 404.
    const RawResult one = RawPost(server.BaseUrl() + "/a", std::string("x\0y", 3));
    const RawResult two = RawPost(server.BaseUrl() + "/a?q=1", "");
    const RawResult three = RawPost(server.BaseUrl() + "/b", "z");
    EXPECT_EQ(one.status, 202);
    EXPECT_EQ(one.body, "first");
    EXPECT_EQ(two.status, 201);
    EXPECT_EQ(two.body, "fixed");
    EXPECT_EQ(three.status, 404);

    // Must be an ASSERT, because the lines below index three recorded requests.
    ASSERT_TRUE(server.WaitForRequests(3, 5s));
    const auto requests = server.Requests();
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, std::string("x\0y", 3));
    EXPECT_EQ(requests[1].target, "/a?q=1");
    EXPECT_EQ(requests[1].path, "/a");
    EXPECT_EQ(requests[2].index, 2u);
    EXPECT_EQ(server.RequestsTo("/a").size(), 2u);
}

TEST(TestServer, HeldRequestAnswersOnlyAfterRelease) {
    QORTestHttpServer server;
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetAnswer("/poll", QORTestHttpAnswer::Ok("late").Hold());
    // RawPost blocks until it is answered, so it needs its own thread. Declared after server,
    // pending is destroyed first, and its destructor waits for that thread, which uses server by
    // reference.
    auto pending =
        std::async(std::launch::async, [&] { return RawPost(server.BaseUrl() + "/poll", ""); });
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
    // A timeout is the expected result here: the request has been recorded, yet its answer is
    // still held back.
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(server.HeldCount(), 1u);
    EXPECT_EQ(server.ReleaseHeld(), 1u);
    const RawResult r = pending.get();
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "late");
}

TEST(TestServer, StopEndsHeldRequestsAtOnce) {
    QORTestHttpServer server;
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetDefaultAnswer(QORTestHttpAnswer::Ok().Hold());
    auto pending =
        std::async(std::launch::async, [&] { return RawPost(server.BaseUrl() + "/x", ""); });
    ASSERT_TRUE(server.WaitForRequests(1, 5s));
    server.Stop();
    // Five seconds is less than RawPost's ten-second limit, so a ready result comes from Stop and
    // not from the client giving up.
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_NE(pending.get().code, CURLE_OK);
}

TEST(TestServer, CutShortAndGeneratedBodies) {
    QORTestHttpServer server;
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetAnswer("/big", QORTestHttpAnswer::Ok().Generated(300000));
    server.SetAnswer("/cut", QORTestHttpAnswer::Ok(std::string(1000, 'c')).CutBodyAfter(10));
    server.SetAnswer("/drop", QORTestHttpAnswer::Ok().CloseWithoutAnswer());
    server.SetAnswer("/drip", QORTestHttpAnswer::Ok("abcdef").Drip(2, 5ms));
    EXPECT_EQ(RawPost(server.BaseUrl() + "/big", "").body, QORTestHttpAnswer::Pattern(300000));
    // libcurl reports this code when fewer bytes arrive than were announced, so the server has to
    // announce more than the 10 it sends.
    EXPECT_EQ(RawPost(server.BaseUrl() + "/cut", "").code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(RawPost(server.BaseUrl() + "/drop", "").code, CURLE_GOT_NOTHING);
    EXPECT_EQ(RawPost(server.BaseUrl() + "/drip", "").body, "abcdef");
}

TEST(TestServer, ServesHttpsWithTheTestCa) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    QORTestHttpServer server(QORTestHttpServer::Options::Tls(certs.serverCert, certs.serverKey));
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetDefaultAnswer(QORTestHttpAnswer::Ok("secure"));
    const RawResult ok = RawPost(server.BaseUrl() + "/s", "hi", certs.caFile);
    EXPECT_EQ(ok.code, CURLE_OK);
    EXPECT_EQ(ok.body, "secure");
    EXPECT_EQ(RawPost(server.BaseUrlLocalhost() + "/s", "hi", certs.caFile).code, CURLE_OK);
    // RawPost leaves libcurl's certificate checks on, so the same server must be refused when the
    // client trusts only the other CA.
    EXPECT_NE(RawPost(server.BaseUrl() + "/s", "hi", certs.otherCaFile).code, CURLE_OK);
}
