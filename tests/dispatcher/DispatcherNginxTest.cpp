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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "support/QORChildProcess.h"
#include "support/QORTempFolder.h"
#include "tests/dispatcher/DispatcherTestSupport.h"
#include "tests/support/QORTestCertificates.h"

namespace {

constexpr auto kNginxStart = std::chrono::seconds(10);

std::string FindNginx() {
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// A loopback port with nothing listening on it (bound once, then freed).
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return up;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ```nginx block that follows the comment `<!-- marker` in
// docs/dispatcher.md, as it stands; empty when there is none.
std::string DocBlock(const std::string& marker) {
    const std::string page = ReadFile(std::string(QOR_DOCS_DIR) + "/dispatcher.md");
    const std::size_t at = page.find("<!-- " + marker);
    if (at == std::string::npos) return {};
    const std::string open = "```nginx\n";
    const std::size_t begin = page.find(open, at);
    const std::size_t end = page.find("\n```", begin + open.size());
    if (begin == std::string::npos || end == std::string::npos) return {};
    return page.substr(begin + open.size(), end - begin - open.size() + 1);
}

// Replaces each text the page names with the test's own; every one must
// appear exactly once, so that the page and the test cannot drift apart.
std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& changes) {
    for (const auto& [from, to] : changes) {
        const std::size_t at = text.find(from);
        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
            ADD_FAILURE() << "'" << from << "' is not in docs/dispatcher.md's block once";
            return {};
        }
        text.replace(at, from.size(), to);
    }
    return text;
}

// One nginx process serving `body` (the http block's content, given the
// port it listens on) on a loopback port.
class Nginx {
  public:
    bool Start(const std::string& folder, const std::function<std::string(int)>& body) {
        const std::string binary = FindNginx();
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreePort();
            const std::string conf = folder + "/nginx.conf";
            std::ofstream(folder + "/qor.conf") << body(port_);
            std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                << "pid " << folder << "/nginx.pid;\n"
                                << "error_log " << folder << "/error.log warn;\n"
                                << "events { worker_connections 64; }\n"
                                << "http {\n  access_log off;\n"
                                << "  client_body_temp_path " << folder << "/body;\n"
                                << "  proxy_temp_path " << folder << "/proxy;\n"
                                << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
                                << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
                                << "  scgi_temp_path " << folder << "/scgi;\n"
                                << "  include " << folder << "/qor.conf;\n}\n";
            process_ = std::make_unique<QORChildProcess>();
            QORChildProcess::Options options;
            options.pipeStdin = false;
            options.pipeStdout = false;
            std::string error;
            if (!process_->Start({binary, "-p", folder, "-c", conf, "-e", folder + "/error.log"},
                                 options, &error)) {
                ADD_FAILURE() << error;
                return false;
            }
            const auto until = std::chrono::steady_clock::now() + kNginxStart;
            while (process_->IsRunning() && !process_->Wait(std::chrono::milliseconds(0)) &&
                   !Listening(port_) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (process_->IsRunning() && Listening(port_)) return true;
            process_.reset();  // the port was taken meanwhile, or the configuration is bad
        }
        ADD_FAILURE() << "nginx did not start:\n" << ReadFile(folder + "/error.log");
        return false;
    }
    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int port_ = 0;
    std::unique_ptr<QORChildProcess> process_;  // killed and reaped when it goes
};

class DispatcherNginx : public DispatcherTest {
  protected:
    void SetUp() override {
        if (FindNginx().empty()) GTEST_SKIP() << "nginx is not installed (scripts/common.sh)";
        ASSERT_TRUE(certs_.Ok()) << certs_.Error();
        ASSERT_FALSE(folder_.Path().empty());
        bob_ = certs_.MakeClient("nginx-bob", "bob", "");
        // One organization whose value is "x,CN=bob", and the common name
        // mallory: the text form reads CN=mallory,O=x\,CN=bob.
        mallory_ = certs_.MakeClientWithSubject("nginx-mallory", "/O=x,CN=bob/CN=mallory", "");
        ASSERT_TRUE(bob_.Ok() && mallory_.Ok());
    }
    // The page's files, in the test's place.
    std::vector<std::pair<std::string, std::string>> Files() const {
        return {{"/etc/nginx/qor.pem", certs_.serverCert},
                {"/etc/nginx/qor.key", certs_.serverKey},
                {"/etc/nginx/qor-clients-ca.pem", certs_.caFile}};
    }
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
    ASSERT_FALSE(block.empty()) << "docs/dispatcher.md lost its nginx-client-certificates block";
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(folder_.Path(), [&](int port) {
        auto changes = Files();
        changes.push_back({"127.0.0.1:8080", "127.0.0.1:" + std::to_string(dispatcher_->Port())});
        changes.push_back({"listen 443 ", "listen 127.0.0.1:" + std::to_string(port) + " "});
        return Substitute(block, changes);
    }));

    DispatcherClient sender;
    auto sent = sender.Send(Call(nginx.Url("/qor/msgreceiver/peer/bob"), bob_, {}, "for bob"));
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
        auto a = client.Send(Call(nginx.Url("/qor/msgdispatcher/") + c.mailbox, c.cert, c.headers));
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (*c.bodyHas) {
            EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
        } else {
            EXPECT_EQ(a.body, "");
        }
        if (c.mailbox != std::string("bob") || c.cert.cert != bob_.cert)
            EXPECT_EQ(a.body.find("for bob"), std::string::npos) << "bob's message leaked";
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
    Nginx nginx;
    ASSERT_TRUE(nginx.Start(folder_.Path(), [&](int port) {
        // The map as the page shows it, and a server that answers with what
        // the map made of the client's certificate.
        return block + "server {\n  listen 127.0.0.1:" + std::to_string(port) +
               " ssl;\n  ssl_certificate " + certs_.serverCert + ";\n  ssl_certificate_key " +
               certs_.serverKey + ";\n  ssl_client_certificate " + certs_.caFile +
               ";\n  ssl_verify_client optional;\n"
               "  location / { return 200 \"[$qor_client_name] $ssl_client_s_dn\"; }\n}\n";
    }));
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
        auto call = Call(nginx.Url("/"), c.cert);
        call.method = "GET";
        auto a = client.Send(call);
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.body, c.answer);
    }
}

}  // namespace
