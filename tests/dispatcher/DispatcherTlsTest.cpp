// HTTPS served by the dispatcher itself: what it agrees to in a handshake,
// and that connections which never finish one cannot keep out the clients
// that talk.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/QORTempFolder.h"
#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/dispatcher/DispatcherTestSupport.h"
#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestTlsConnection.h"

namespace {

const std::string kHealthz = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

class DispatcherTls : public DispatcherTest {
  protected:
    void SetUp() override { ASSERT_TRUE(certs_.Ok()) << certs_.Error(); }

    void StartTls(QORMsgDispatcher::Settings s, const std::string& cert, const std::string& key) {
        s.tlsCert = cert;
        s.tlsKey = key;
        StartDispatcher(s);
    }
    std::string HttpsUrl(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(dispatcher_->Port()) + path;
    }

    // MakeRsaCertificate makes a self-signed RSA server certificate: the
    // test set's are ECDSA, with which a suite of plain RSA key exchange
    // could not be agreed on whatever the server offers.
    bool MakeRsaCertificate(std::string* cert, std::string* key) {
        *cert = rsaFolder_.Path() + "/rsa.pem";
        *key = rsaFolder_.Path() + "/rsa.key";
        const std::string command =
            "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
            "/CN=127.0.0.1 -keyout '" +
            *key + "' -out '" + *cert + "' >/dev/null 2>&1";
        return !rsaFolder_.Path().empty() && std::system(command.c_str()) == 0;
    }

    const QORTestCertificates& certs_ = QORTestCertificates::Shared();
    QORTempFolder rsaFolder_{"qor-tls-rsa-"};
};

// TLS 1.2 is offered with forward secrecy and authenticated encryption
// only: a client that asks for anything else gets no handshake.
TEST_F(DispatcherTls, Tls12AgreesOnlyOnEcdheSuitesWithAuthenticatedEncryption) {
    std::string rsaCert, rsaKey;
    ASSERT_TRUE(MakeRsaCertificate(&rsaCert, &rsaKey));
    struct Case {
        const char* what;
        int maxVersion;
        const char* ciphers;
        bool agreed;
    };
    const Case ecdsa[] = {
        {"ECDHE-ECDSA with AES-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
        {"ECDHE-ECDSA with AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
        {"ECDHE-ECDSA with ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
        {"ECDHE-ECDSA with CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
        {"ECDHE-ECDSA with CBC and SHA-1", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", false},
        {"TLS 1.3", 0, "", true},
    };
    const Case rsa[] = {
        {"ECDHE-RSA with AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE-RSA with AES-256-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
        {"ECDHE-RSA with ChaCha20", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        {"RSA key exchange, AES-128-GCM", TLS1_2_VERSION, "AES128-GCM-SHA256", false},
        {"RSA key exchange, AES-256-GCM", TLS1_2_VERSION, "AES256-GCM-SHA384", false},
        {"RSA key exchange, CBC", TLS1_2_VERSION, "AES128-SHA256", false},
        {"RSA key exchange, CBC and SHA-1", TLS1_2_VERSION, "AES256-SHA", false},
        {"finite-field DHE", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
        {"ECDHE-RSA with CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
        {"TLS 1.3", 0, "", true},
    };
    auto check = [this](const Case& c) {
        SCOPED_TRACE(c.what);
        QORTestTlsConnection conn(dispatcher_->Port(),
                                  {.maxVersion = c.maxVersion, .ciphers = c.ciphers});
        ASSERT_EQ(conn.Connected(), c.agreed)
            << conn.Error() << " (agreed on " << conn.Cipher() << ")";
        if (!c.agreed) return;
        if (*c.ciphers) {
            EXPECT_EQ(conn.Cipher(), c.ciphers);
        }
        ASSERT_TRUE(conn.Send(kHealthz));
        EXPECT_EQ(RawConnection::Statuses(conn.ReadToClose()), std::vector<int>{200});
    };
    StartTls(TestSettings(), certs_.serverCert, certs_.serverKey);
    for (const Case& c : ecdsa) check(c);
    dispatcher_->Stop();
    StartTls(TestSettings(), rsaCert, rsaKey);
    for (const Case& c : rsa) check(c);
}

// A renegotiation costs the server a handshake each time, on a connection
// already counted: one that a client starts is refused, and the
// connections around it are served as before. (OpenSSL 3 refuses it by
// default too; the dispatcher does not leave it to the library's default.)
TEST_F(DispatcherTls, RenegotiationStartedByTheClientIsRefused) {
    StartTls(TestSettings(), certs_.serverCert, certs_.serverKey);
    QORTestTlsConnection conn(dispatcher_->Port(), {.maxVersion = TLS1_2_VERSION});
    ASSERT_TRUE(conn.Connected()) << conn.Error();
    EXPECT_FALSE(conn.Renegotiate()) << "the dispatcher renegotiated";
    EXPECT_NE(conn.Error().find("renegotiation"), std::string::npos) << conn.Error();

    QORTestTlsConnection next(dispatcher_->Port(), {.maxVersion = TLS1_2_VERSION});
    ASSERT_TRUE(next.Connected()) << next.Error();
    ASSERT_TRUE(next.Send(kHealthz));
    EXPECT_EQ(RawConnection::Statuses(next.ReadToClose()), std::vector<int>{200});
}

// At the cap, a connection that has not finished its TLS handshake (it
// sent nothing, or part of a ClientHello) gives way to a newcomer, oldest
// first, like an idle one; so does one idle between requests after its
// handshake. A held poll does not.
TEST_F(DispatcherTls, ConnectionsInOrBeforeTheirHandshakeGiveWayAtTheCap) {
    constexpr int kCap = 4;
    auto s = TestSettings();
    s.maxConnections = kCap;
    s.holdMs = 20000;
    // Long enough that no bare connection ends by the time-out here.
    s.readTimeoutMs = 60000;
    StartTls(s, certs_.serverCert, certs_.serverKey);

    QORTestTlsConnection held(dispatcher_->Port(), QORTestTlsConnection::Options{});
    ASSERT_TRUE(held.Connected()) << held.Error();
    ASSERT_TRUE(
        held.Send("POST /msgdispatcher/alice HTTP/1.1\r\nHost: x\r\n"
                  "Content-Length: 0\r\n\r\n"));
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 1; }));

    const std::string hello = QORTestTlsConnection::ClientHello();
    ASSERT_GT(hello.size(), 100u);
    std::vector<std::unique_ptr<RawConnection>> bare;
    for (int i = 0; i < kCap - 1; ++i) {
        bare.push_back(std::make_unique<RawConnection>(dispatcher_->Port()));
        ASSERT_TRUE(bare.back()->Connected());
        if (i == 1) {
            ASSERT_TRUE(bare.back()->Send(hello.substr(0, hello.size() / 2)));
        }
    }
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.connections == kCap; }));

    // Each TLS newcomer is served, and keeps its connection idle after;
    // the oldest bare connection made room for it.
    std::vector<std::unique_ptr<DispatcherClient>> clients;
    for (int round = 0; round < kCap - 1; ++round) {
        SCOPED_TRACE(round);
        clients.push_back(std::make_unique<DispatcherClient>());
        const auto a = clients.back()->Request("GET", HttpsUrl("/healthz"), {}, certs_.caFile);
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_TRUE(bare[round]->ClosedByPeer());
    }
    // Bare connections made now push out the idle TLS ones, oldest first,
    // and then each other; a client that talks is served all the same.
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 2 * kCap; ++i)
        flood.push_back(std::make_unique<RawConnection>(dispatcher_->Port()));
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.connectionsEvicted == 3 + 2 * kCap; }));
    for (const auto& client : clients) {
        const auto a = client->Request("GET", HttpsUrl("/healthz"), {}, certs_.caFile);
        EXPECT_EQ(a.status, 200) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.newConnections, 1);  // its idle connection gave way
    }
    EXPECT_EQ(Metrics().heldPolls, 1u);
}

}  // namespace
