// The settings as the environment gives them. The environment is read once
// per process, so CTest runs each case in a process of its own with its
// variables (tests/platform/http/CMakeLists.txt); QOR_HTTP_ENV_CASE names the case,
// and a case run without it is skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpSettings.h"
#include "tests/support/QORTestHttpServer.h"

using namespace std::chrono_literals;

namespace {

bool RunningCase(const char* name) {
    const char* c = std::getenv("QOR_HTTP_ENV_CASE");
    return c && std::string(c) == name;
}

int PostTo(const std::string& url, int* length = nullptr) {
    QORHttpClient client(nullptr, 1, 1);
    int status = 0, n = 0;
    char* answer = nullptr;
    const int r = client.Post(url.c_str(), 1, "x", 1, QORHttpFormat_Raw, &status, &answer, &n);
    if (length) *length = n;
    return r;
}

}  // namespace

TEST(HttpClientEnvironment, DefaultsWhenUnset) {
    if (!RunningCase("defaults")) GTEST_SKIP() << "run by CTest with its environment";
    const QORHttpSettings s = QORHttpSettings::Get();
    EXPECT_EQ(QORHttpSettings::Error(), "");
    EXPECT_EQ(s.caFile, "");
    EXPECT_EQ(s.clientCert, "");
    EXPECT_EQ(s.clientKey, "");
    EXPECT_EQ(s.connectTimeoutMs, 10000);
    EXPECT_EQ(s.timeoutMs, 90000);
    EXPECT_GT(s.timeoutMs, 25000);  // above the dispatcher's long-poll hold
    EXPECT_EQ(s.maxAnswerBytes, 64ll << 20);
}

TEST(HttpClientEnvironment, ValuesAreReadAndUsed) {
    if (!RunningCase("valid")) GTEST_SKIP() << "run by CTest with its environment";
    const QORHttpSettings s = QORHttpSettings::Get();
    EXPECT_EQ(QORHttpSettings::Error(), "");
    EXPECT_EQ(s.caFile, "/nonexistent/ca.pem");
    EXPECT_EQ(s.clientCert, "/nonexistent/client.pem");
    EXPECT_EQ(s.clientKey, "/nonexistent/client.key");
    EXPECT_EQ(s.connectTimeoutMs, 1500);
    EXPECT_EQ(s.timeoutMs, 2500);
    EXPECT_EQ(s.maxAnswerBytes, 10);

    // The cap from the environment is the one Posts obey.
    QORTestHttpServer server;
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetAnswer("/ten", QORTestHttpAnswer::Ok("0123456789"));
    server.SetAnswer("/eleven", QORTestHttpAnswer::Ok("0123456789A"));
    int length = -1;
    EXPECT_EQ(PostTo(server.BaseUrl() + "/ten", &length), 0);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(PostTo(server.BaseUrl() + "/eleven"), QORHttpError_TooLarge);
}

TEST(HttpClientEnvironment, InvalidValueFailsEveryPostUntilSet) {
    const char* c = std::getenv("QOR_HTTP_ENV_CASE");
    if (!c || std::string(c).rfind("invalid:", 0) != 0)
        GTEST_SKIP() << "run by CTest with its environment";
    const std::string variable = std::string(c).substr(8);
    EXPECT_NE(QORHttpSettings::Error().find(variable), std::string::npos)
        << QORHttpSettings::Error();

    QORTestHttpServer server;
    ASSERT_TRUE(server.Start()) << server.LastError();
    EXPECT_EQ(PostTo(server.BaseUrl() + "/x"), QORHttpError_Settings);
    EXPECT_EQ(server.RequestCount(), 0u);

    ASSERT_TRUE(QORHttpSettings::Set(QORHttpSettings{}));
    EXPECT_EQ(QORHttpSettings::Error(), "");
    EXPECT_EQ(PostTo(server.BaseUrl() + "/x"), 0);

    // Reset goes back to the environment, fault included.
    QORHttpSettings::Reset();
    EXPECT_EQ(PostTo(server.BaseUrl() + "/x"), QORHttpError_Settings);
}

TEST(HttpClientEnvironment, TokenFromTheAuthorizationFile) {
    if (!RunningCase("token")) GTEST_SKIP() << "run by CTest with its environment";
    EXPECT_EQ(QORHttpSettings::Error(), "");
    // The blanks and the line end around the token in the file do not count.
    EXPECT_EQ(QORHttpSettings::Get().bearerToken, "qor1.from-the-file");
    QORTestHttpServer server;
    ASSERT_TRUE(server.Start()) << server.LastError();
    server.SetAnswer("/x", QORTestHttpAnswer::Ok("ok"));
    EXPECT_EQ(PostTo(server.BaseUrl() + "/x"), 0);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer qor1.from-the-file");
}
