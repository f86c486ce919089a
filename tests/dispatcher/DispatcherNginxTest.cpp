// Client certificates behind the real nginx, set up as docs/dispatcher.md
// says: the test takes the configuration out of the page at run time and
// changes only the ports and files the page names, so that the page shows
// what was tested. nginx forwards the verified certificate; mallory, whose
// subject holds "CN=bob" inside another attribute, cannot read bob's
// mailbox, and neither can a client that sends the fields itself.
//
// The page also keeps the old set-up, which read the name off the subject's
// text, as a warning; the second test shows nginx evaluating it to "bob"
// for mallory's certificate.
//
// nginx is the Debian package, started here as one process on a loopback
// port with its own configuration, prefix, pid, logs and temp folders.
#include "support/QORTempFolder.h"
#include "tests/dispatcher/DispatcherTestSupport.h"
#include "tests/support/QORDocRecipe.h"
#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestNginx.h"
#include "tests/support/QORTestTlsConnection.h"

namespace {

// The ```nginx block behind `<!-- marker` in docs/dispatcher.md.
std::string DocBlock(const std::string& marker) {
    std::string error;
    std::string block = QORDocRecipe::Block("dispatcher.md", marker, "nginx", &error);
    if (block.empty()) ADD_FAILURE() << error;
    return block;
}

std::string Substitute(const std::string& block, const QORDocRecipe::Changes& changes) {
    std::string error;
    std::string text = QORDocRecipe::Substitute(block, changes, &error);
    if (text.empty()) ADD_FAILURE() << "docs/dispatcher.md: " << error;
    return text;
}

class DispatcherNginx : public DispatcherTest {
  protected:
    void SetUp() override {
        if (QORTestNginx::Binary().empty())
            GTEST_SKIP() << "nginx is not installed (scripts/common.sh)";
        ASSERT_TRUE(certs_.Ok()) << certs_.Error();
        ASSERT_FALSE(folder_.Path().empty());
        bob_ = certs_.MakeClient("nginx-bob", "bob", "");
        // One organization whose value is "x,CN=bob", and the common name
        // mallory: the text form reads CN=mallory,O=x\,CN=bob.
        mallory_ = certs_.MakeClientWithSubject("nginx-mallory", "/O=x,CN=bob/CN=mallory", "");
        ASSERT_TRUE(bob_.Ok() && mallory_.Ok());
    }
    // Starts nginx on `block` of the page, with the test's ports and files
    // in place of the ones the page names (the clients' CA only where the
    // block has one).
    bool StartNginx(const std::string& block) {
        std::string error;
        const bool started = nginx_.Start(
            folder_.Path(),
            [&](int port) {
                QORDocRecipe::Changes changes = {
                    {"127.0.0.1:8080", "127.0.0.1:" + std::to_string(dispatcher_->Port())},
                    {"listen 443 ", "listen 127.0.0.1:" + std::to_string(port) + " "},
                    {"/etc/nginx/qor.pem", certs_.serverCert},
                    {"/etc/nginx/qor.key", certs_.serverKey}};
                if (block.find("ssl_client_certificate") != std::string::npos)
                    changes.push_back({"/etc/nginx/qor-clients-ca.pem", certs_.caFile});
                return Substitute(block, changes);
            },
            &error);
        if (!started) ADD_FAILURE() << error;
        return started;
    }
    std::string NginxUrl(const std::string& path) const { return nginx_.Url("https", path); }
    DispatcherClient::Call Call(const std::string& url, const QORTestCertificates::Client& cert,
                                std::vector<std::string> headers = {},
                                std::string body = {}) const {
        DispatcherClient::Call c;
        c.url = url;
        c.body = std::move(body);
        c.headers = std::move(headers);
        c.caFile = certs_.caFile;
        c.clientCert = cert.cert;
        c.clientKey = cert.key;
        return c;
    }

    const QORTestCertificates& certs_ = QORTestCertificates::Shared();
    QORTempFolder folder_{"qor-nginx-auth"};
    QORTestNginx nginx_;
    QORTestCertificates::Client bob_, mallory_;
    const QORTestCertificates::Client none_;
};

TEST_F(DispatcherNginx, TheDocumentedSetUpKeepsMalloryOutOfBobsMailbox) {
    auto s = TestSettings();
    s.holdMs = 50;
    s.pathPrefix = "qor";
    s.trustForwardedClientName = "127.0.0.1";
    s.guessLimits.burst = 1000;
    StartDispatcher(s);
    const std::string block = DocBlock("nginx-client-certificates");
    ASSERT_FALSE(block.empty());
    ASSERT_TRUE(StartNginx(block));

    DispatcherClient sender;
    auto sent = sender.Send(Call(NginxUrl("/qor/msgreceiver/peer/bob"), bob_, {}, "for bob"));
    ASSERT_TRUE(sent.Ok()) << curl_easy_strerror(sent.code);
    ASSERT_EQ(sent.status, 200) << sent.body;

    // What a client sends of its own in the proxy's fields.
    const std::vector<std::string> forged = {
        "QOR-Client-Cert: " + QORTestCertificates::UrlEscapedPem(bob_.cert),
        "QOR-Client-Name: bob"};
    struct Case {
        const char* what;
        const QORTestCertificates::Client& cert;
        std::vector<std::string> headers;
        const char* mailbox;
        long status;
        const char* bodyHas;
    };
    const Case cases[] = {
        {"mallory polls bob", mallory_, {}, "bob", 403, "another name"},
        {"mallory polls bob, with bob's certificate in the fields", mallory_, forged, "bob", 403,
         "another name"},
        {"no certificate, bob's in the fields", none_, forged, "bob", 403, "certificate is needed"},
        {"mallory polls her own", mallory_, {}, "mallory", 200, ""},
        {"bob polls his own", bob_, {}, "bob", 200, "for bob"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DispatcherClient client;
        auto a = client.Send(Call(NginxUrl("/qor/msgdispatcher/") + c.mailbox, c.cert, c.headers));
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (*c.bodyHas) {
            EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
        } else {
            EXPECT_EQ(a.body, "");
        }
        if (c.mailbox != std::string("bob") || c.cert.cert != bob_.cert) {
            EXPECT_EQ(a.body.find("for bob"), std::string::npos) << "bob's message leaked";
        }
    }

    // Past nginx, from an address the dispatcher does not trust, the field
    // counts for nothing.
    DispatcherClient direct;
    auto call = Call(Url("/msgdispatcher/bob"), none_, forged);
    call.localAddress = "127.0.0.2";
    auto a = direct.Send(call);
    ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(a.body.find("for bob"), std::string::npos);
}

// The old set-up matched the name in the subject's text: for mallory's
// certificate nginx itself makes it "bob".
TEST_F(DispatcherNginx, TheOldNameMapInTheDocsGivesBobForMallorysCertificate) {
    const std::string block = DocBlock("nginx-old-name-map");
    ASSERT_NE(block.find("DO NOT USE"), std::string::npos)
        << "docs/dispatcher.md lost its marked nginx-old-name-map block";
    std::string error;
    ASSERT_TRUE(nginx_.Start(
        folder_.Path(),
        [&](int port) {
            // The map as the page shows it, and a server that answers with what
            // the map made of the client's certificate.
            return block + "server {\n  listen 127.0.0.1:" + std::to_string(port) +
                   " ssl;\n  ssl_certificate " + certs_.serverCert + ";\n  ssl_certificate_key " +
                   certs_.serverKey + ";\n  ssl_client_certificate " + certs_.caFile +
                   ";\n  ssl_verify_client optional;\n"
                   "  location / { return 200 \"[$qor_client_name] $ssl_client_s_dn\"; }\n}\n";
        },
        &error))
        << error;
    const struct {
        const QORTestCertificates::Client& cert;
        const char* answer;
    } cases[] = {
        {mallory_, "[bob] CN=mallory,O=x\\,CN=bob"},
        {bob_, "[bob] CN=bob"},
        {none_, "[] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        DispatcherClient client;
        auto call = Call(NginxUrl("/"), c.cert);
        call.method = "GET";
        auto a = client.Send(call);
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.body, c.answer);
    }
}

// The plain block, tried as a client would try it.
class DispatcherNginxPlain : public DispatcherNginx {
  protected:
    void StartBehindThePlainBlock(QORMsgDispatcher::Settings s) {
        s.holdMs = 50;
        s.pathPrefix = "qor";
        s.guessLimits.burst = 1000;
        StartDispatcher(s);
        const std::string block = DocBlock("nginx-plain");
        ASSERT_FALSE(block.empty());
        ASSERT_TRUE(StartNginx(block));
    }
    // Sends `bytes` on a connection of its own to nginx and gives nginx's
    // whole answer (nginx closes: every request here says so, or is refused).
    std::string Raw(const std::string& bytes) const {
        QORTestTlsConnection connection(nginx_.Port(), certs_.caFile);
        EXPECT_TRUE(connection.Connected()) << connection.Error();
        EXPECT_TRUE(connection.Send(bytes));
        return connection.ReadToClose();
    }
    static int Status(const std::string& answer) {
        return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
    }
    // The messages in `name`'s mailbox, taken directly from the dispatcher.
    std::vector<std::string> Drain(const std::string& name) {
        std::vector<std::string> messages;
        DispatcherClient client;
        for (int i = 0; i < 4; ++i) {
            auto a = client.Post(PollUrl(name));
            if (a.status != 200 || a.body.empty()) break;
            messages.push_back(a.body);
        }
        return messages;
    }
};

// A dispatcher that trusts nginx's address with
// --trust-forwarded-client-name (which goes with the client-certificate
// block, not this one) would take a certificate written into the field by
// anyone: the block must drop the fields a client sends.
TEST_F(DispatcherNginxPlain, NoCertificateFieldAClientSendsReachesTheDispatcher) {
    auto s = TestSettings();
    s.trustForwardedClientName = "127.0.0.1";
    StartBehindThePlainBlock(s);
    const std::string bobsCert =
        "QOR-Client-Cert: " + QORTestCertificates::UrlEscapedPem(bob_.cert);
    // From the trusted address itself, the field is a credential: bob's
    // message goes in, and the same field would read it.
    DispatcherClient direct;
    auto sent = direct.Send(Call(PeerUrl("bob"), none_, {bobsCert}, "for bob"));
    ASSERT_EQ(sent.status, 200) << sent.body;

    const struct {
        const char* what;
        std::vector<std::string> headers;
    } cases[] = {
        {"bob's certificate in QOR-Client-Cert", {bobsCert}},
        {"in lower case", {"qor-client-cert: " + QORTestCertificates::UrlEscapedPem(bob_.cert)}},
        {"twice", {bobsCert, bobsCert}},
        {"the old name field", {"QOR-Client-Name: bob"}},
        {"both", {bobsCert, "QOR-Client-Name: bob"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DispatcherClient client;
        auto a = client.Send(Call(NginxUrl("/qor/msgdispatcher/bob"), none_, c.headers));
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, 403) << a.body;
        EXPECT_NE(a.body.find("certificate is needed"), std::string::npos) << a.body;
        EXPECT_EQ(a.body.find("for bob"), std::string::npos) << "bob's message leaked";
    }
    auto read = direct.Send(Call(PollUrl("bob"), none_, {bobsCert}));
    EXPECT_EQ(read.body, "for bob") << "the field would have been a credential";
}

// nginx frames every request it passes on itself, and refuses what could be
// read two ways; a body of --max-body-bytes passes, one byte more does not.
TEST_F(DispatcherNginxPlain, NoRequestIsSmuggledAndTheBodyLimitIsTheDispatchers) {
    StartBehindThePlainBlock(TestSettings());
    const std::string inner =
        "POST /qor/msgreceiver/peer/smuggled HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
        "Content-Length: 5\r\n\r\nevil!";
    const std::string head =
        "POST /qor/msgreceiver/peer/x HTTP/1.1\r\nHost: a\r\n"
        "Connection: close\r\n";
    const auto hex = [](std::size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "%zx", n);
        return std::string(text);
    };
    const std::string zero = "0\r\n\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;  // nginx's answer
    } cases[] = {
        {"Content-Length over Transfer-Encoding",
         head + "Content-Length: " + std::to_string(zero.size() + inner.size()) +
             "\r\nTransfer-Encoding: chunked\r\n\r\n" + zero + inner,
         400},
        {"Transfer-Encoding over Content-Length",
         head + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(inner.size()) +
             "\r\n" + inner + "\r\n" + zero,
         400},
        {"two Content-Lengths",
         head + "Content-Length: 0\r\nContent-Length: " + std::to_string(inner.size()) +
             "\r\n\r\n" + inner,
         400},
        {"an encoding nginx does not know, then chunked",
         head + "Transfer-Encoding: identity, chunked\r\n\r\n" + zero + inner, 501},
        {"a space before the colon",
         head + "Content-Length: " + std::to_string(zero.size() + inner.size()) +
             "\r\nTransfer-Encoding : chunked\r\n\r\n" + zero + inner,
         400},
        {"a chunk size that overflows",
         head + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffff\r\n" + inner, 400},
        // The control: the inner request sent as itself goes in.
        {"the inner request on its own", inner, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = Raw(c.request);
        EXPECT_EQ(Status(answer), c.status) << answer.substr(0, answer.find("\r\n"));
    }
    EXPECT_EQ(Drain("smuggled"), std::vector<std::string>{"evil!"}) << "a request was smuggled";

    const auto limit = static_cast<std::size_t>(QORMsgDispatcher::Settings{}.maxBodyBytes);
    ASSERT_EQ(settings_.maxBodyBytes, limit) << "the test runs the dispatcher's default";
    const std::string body(limit, 'b');
    DispatcherClient client;
    auto a = client.Send(Call(NginxUrl("/qor/msgreceiver/peer/big"), none_, {}, body));
    EXPECT_EQ(a.status, 200) << "--max-body-bytes must pass nginx";
    a = client.Send(Call(NginxUrl("/qor/msgreceiver/peer/big"), none_, {}, body + "b"));
    EXPECT_EQ(a.status, 413) << a.body;
    // Chunked, nginx counts as it passes the body on: the dispatcher sees a
    // body cut short and queues nothing of it.
    const std::string chunked =
        Raw("POST /qor/msgreceiver/peer/big HTTP/1.1\r\nHost: a\r\n"
            "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
            hex(limit + 1) + "\r\n" + body + "b\r\n" + zero);
    EXPECT_EQ(Status(chunked), 413) << chunked.substr(0, chunked.find("\r\n"));
    const auto big = Drain("big");
    ASSERT_EQ(big.size(), 1u) << "only the body of the limit went in";
    EXPECT_EQ(big[0].size(), limit);
}

// What the blocks' times and sizes must be, against the dispatcher's
// defaults: a held poll ends before nginx gives up reading (504), nginx
// drops an idle upstream connection before the dispatcher does (a POST on
// one the dispatcher is closing is not sent again: 502), and a body of
// --max-body-bytes passes. The hold itself lasts 25 s: too long to wait for
// in a test, so it is compared here rather than held.
TEST(DispatcherNginxValues, EveryBlockKeepsTheHoldTheIdleCloseAndTheBodyLimit) {
    const QORMsgDispatcher::Settings defaults;
    constexpr double kMargin = 5;  // seconds for the answer to be written and travel
    for (const char* marker : {"nginx-plain", "nginx-client-certificates"}) {
        SCOPED_TRACE(marker);
        const std::string block = DocBlock(marker);
        ASSERT_FALSE(block.empty());
        EXPECT_GE(QORDocRecipe::Seconds(block, "proxy_read_timeout"),
                  defaults.holdMs / 1000.0 + kMargin);
        const double idle = QORDocRecipe::Seconds(block, "keepalive_timeout");
        EXPECT_GT(idle, 0);
        EXPECT_LT(idle, defaults.readTimeoutMs / 1000.0);
        EXPECT_EQ(QORDocRecipe::Bytes(block, "client_max_body_size"),
                  static_cast<long long>(defaults.maxBodyBytes));
    }
}

}  // namespace
