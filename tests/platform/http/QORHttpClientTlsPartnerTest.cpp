// QORHttpClient over HTTPS in the Windows build (WinHTTP), against the TLS
// servers that scripts/windows.sh runs natively (qor_test_tls_partner; the
// Windows build has no TLS server of its own). The same cases as the
// in-process HttpClientTlsTest of QORHttpClientTest.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpSettings.h"
#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestPosix.h"

namespace {

struct Outcome {
    int result = 12345;
    bool answerNull = true;
    std::string answer;
};

Outcome PostOn(QORHttpClient& client, const std::string& url, const std::string& body) {
    Outcome o;
    int status = 0;
    char* answer = nullptr;
    int length = 0;
    o.result = client.Post(url.c_str(), 1, body.data(), body.size(), QORHttpFormat_Raw, &status,
                           &answer, &length);
    o.answerNull = answer == nullptr;
    if (answer && length > 0) o.answer.assign(answer, static_cast<size_t>(length));
    return o;
}

std::string Partner(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Connections and requests each partner server has seen so far.
struct Counts {
    unsigned long long connections = 0;
    unsigned long long requests = 0;
};
enum PartnerServer { kServer = 0, kWrongHost = 1, kClientCa = 2 };

std::vector<Counts> ReadCounts() {
    QORHttpSettings plain;
    EXPECT_TRUE(QORHttpSettings::Set(plain));
    QORHttpClient client(nullptr, 1, 1);
    const Outcome o = PostOn(client, Partner("QOR_TEST_TLS_COUNTS") + "/counts", "");
    EXPECT_EQ(o.result, 0);
    std::istringstream in(o.answer);
    std::vector<Counts> counts(3);
    for (Counts& c : counts) in >> c.connections >> c.requests;
    return counts;
}

class HttpClientTlsPartnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        QORHttpClient::ResetCancel();
        if (Partner("QOR_TEST_TLS_SERVER").empty())
            GTEST_SKIP() << "no TLS partner: scripts/windows.sh runs qor_test_tls_partner";
        ASSERT_TRUE(certs_.Ok()) << certs_.Error();
    }
    void TearDown() override { QORHttpSettings::Reset(); }

    static void Trust(const std::string& caFile, const std::string& cert = {},
                      const std::string& key = {}) {
        QORHttpSettings s;
        s.connectTimeoutMs = 2000;
        s.timeoutMs = 5000;
        s.caFile = caFile;
        s.clientCert = cert;
        s.clientKey = key;
        ASSERT_TRUE(QORHttpSettings::Set(s));
    }

    const QORTestCertificates& certs_ = QORTestCertificates::Shared();
};

}  // namespace

TEST_F(HttpClientTlsPartnerTest, AcceptedWithTheRightCaUnderEitherName) {
    const Counts before = ReadCounts()[kServer];
    Trust(certs_.caFile);
    QORHttpClient client(nullptr, 1, 1);
    const std::string body("secret\0bytes", 12);
    EXPECT_EQ(PostOn(client, Partner("QOR_TEST_TLS_SERVER") + "/echo", body).answer, body);
    EXPECT_EQ(PostOn(client, Partner("QOR_TEST_TLS_SERVER") + "/echo", "again").answer, "again");
    QORHttpClient byName(nullptr, 1, 1);
    EXPECT_EQ(PostOn(byName, Partner("QOR_TEST_TLS_SERVER_LOCALHOST") + "/echo", "named").result,
              0);
    const Counts after = ReadCounts()[kServer];
    EXPECT_EQ(after.requests - before.requests, 3u);
    // TLS connections are kept alive too: one per client.
    EXPECT_EQ(after.connections - before.connections, 2u);
}

TEST_F(HttpClientTlsPartnerTest, RefusedWithAWrongCaAWrongHostOrNoCaAndNothingSent) {
    const std::vector<Counts> before = ReadCounts();
    const std::string server = Partner("QOR_TEST_TLS_SERVER") + "/x";

    Trust(certs_.otherCaFile);
    QORHttpClient client(nullptr, 1, 1);
    const Outcome wrongCa = PostOn(client, server, "x");
    EXPECT_EQ(wrongCa.result, QORHttpError_Tls);
    EXPECT_TRUE(wrongCa.answerNull);

    Trust(certs_.caFile);
    EXPECT_EQ(PostOn(client, Partner("QOR_TEST_TLS_WRONG_HOST") + "/x", "x").result,
              QORHttpError_Tls);

    // The system's roots do not know the test CA.
    Trust("");
    EXPECT_EQ(PostOn(client, server, "x").result, QORHttpError_Tls);

    // A CA file that does not exist is a TLS failure, never "trust anything".
    Trust(certs_.dir + "/missing.pem");
    EXPECT_EQ(PostOn(client, server, "x").result, QORHttpError_Tls);

    const std::vector<Counts> after = ReadCounts();
    EXPECT_EQ(after[kServer].requests, before[kServer].requests);
    EXPECT_EQ(after[kWrongHost].requests, before[kWrongHost].requests);
}

// WinHTTP is not given client certificates: a request with one set fails
// before anything is sent, rather than reaching the server without it.
TEST_F(HttpClientTlsPartnerTest, ClientCertificateIsRefusedBeforeSending) {
    const Counts before = ReadCounts()[kClientCa];
    const std::string server = Partner("QOR_TEST_TLS_CLIENT_CA") + "/x";
    Trust(certs_.caFile);
    QORHttpClient anonymous(nullptr, 1, 1);
    EXPECT_LT(PostOn(anonymous, server, "x").result, 0);

    Trust(certs_.caFile, certs_.clientCert, certs_.clientKey);
    QORHttpClient known(nullptr, 1, 1);
    EXPECT_EQ(PostOn(known, server, "x").result, QORHttpError_Tls);
    EXPECT_EQ(ReadCounts()[kClientCa].requests, before.requests);
}
