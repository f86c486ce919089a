// Behind nginx with upstream keep-alive, as docs/dispatcher.md sets it up:
// nginx hands a pooled upstream connection to any client, so the next
// request on it proves nothing about who read the answer before. The
// explicit acknowledgement must keep a message whose reader went away.
//
// nginx is the Debian package, started here as one process on a loopback
// port with its own configuration, prefix, pid, logs and temp folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/http/QORHttpClient.h"
#include "support/QORTempFolder.h"
#include "tests/delivery/DeliveryTestSupport.h"

namespace {

using namespace delivery_test;

std::string FindNginx() {
    for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

// One nginx process in front of `upstreamPort`, keeping one upstream
// connection alive for every client.
class Nginx {
  public:
    bool Start(const std::string& binary, const std::string& folder, int upstreamPort) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port_ = FreePort();
            const std::string conf = folder + "/nginx.conf";
            {
                std::ofstream out(conf);
                out << "daemon off;\n"
                       "master_process off;\n"
                       "worker_processes 1;\n"
                       "pid "
                    << folder << "/nginx.pid;\n"
                    << "error_log " << folder << "/error.log warn;\n"
                    << "events { worker_connections 64; }\n"
                       "http {\n"
                       "  access_log off;\n"
                       "  client_body_temp_path "
                    << folder << "/body;\n"
                    << "  proxy_temp_path " << folder << "/proxy;\n"
                    << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
                    << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
                    << "  scgi_temp_path " << folder << "/scgi;\n"
                    << "  upstream qor_dispatcher { server 127.0.0.1:" << upstreamPort
                    << "; keepalive 1; }\n"
                    << "  server {\n"
                       "    listen 127.0.0.1:"
                    << port_ << ";\n"
                    << "    location / {\n"
                       "      proxy_pass http://qor_dispatcher;\n"
                       "      proxy_http_version 1.1;\n"
                       "      proxy_set_header Connection \"\";\n"
                       "      proxy_buffering off;\n"
                       "      proxy_request_buffering off;\n"
                       "      proxy_read_timeout 40s;\n"
                       "    }\n"
                       "  }\n"
                       "}\n";
            }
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
            // Up when it answers through to the dispatcher.
            const bool up = WaitUntil(
                [&] {
                    if (!process_->IsRunning() || process_->Wait(milliseconds(0))) return true;
                    QORHttpClient probe(nullptr, 1, 1);
                    return probe.Post((Url() + "/p2p/msgdispatcher").c_str(), 1, nullptr, 0,
                                      QORHttpFormat_Raw, nullptr, nullptr, nullptr) == 0;
                },
                kStart);
            if (up && process_->IsRunning()) return true;
            process_.reset();  // the port was taken meanwhile: another one
        }
        ADD_FAILURE() << "nginx did not start (see " << folder << "/error.log)";
        return false;
    }
    int Port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int port_ = 0;
    std::unique_ptr<QORChildProcess> process_;  // killed and reaped when it goes
};

// Sends a poll for `name` as the platform's client would (QOR-Ack: 0),
// waits until the first bytes of its answer arrived, so that nginx has read
// the answer from the dispatcher, and then drops the connection unread.
bool PollAndDrop(int port, const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    const std::string request = "POST /p2p/msgdispatcher/" + name +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nQOR-Ack: 0\r\n"
                                "Content-Length: 0\r\n\r\n";
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
    pollfd readable{fd, POLLIN, 0};
    ok = ok && ::poll(&readable, 1, static_cast<int>(kArrive.count())) == 1;
    linger reset{1, 0};  // a reset, as a client that crashed
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return ok;
}

struct Outcome {
    int result = -100;
    std::string body;
};

Outcome PostOn(QORHttpClient& client, const std::string& url, const std::string& body = {}) {
    Outcome o;
    char* answer = nullptr;
    int length = 0;
    o.result = client.Post(url.c_str(), 1, body.empty() ? nullptr : body.data(), body.size(),
                           QORHttpFormat_Raw, nullptr, &answer, &length);
    if (answer && length > 0) o.body.assign(answer, static_cast<std::size_t>(length));
    return o;
}

TEST(DeliveryNginx, MessageWhoseReaderDroppedItsConnectionStillReachesItsPeer) {
    const std::string nginx = FindNginx();
    if (nginx.empty()) GTEST_SKIP() << "nginx is not installed (scripts/common.sh installs it)";
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    auto settings = EmbeddedDispatcher::Defaults();
    settings.holdMs = 300;
    EmbeddedDispatcher dispatcher(settings);
    ASSERT_TRUE(dispatcher.Started());
    QORTempFolder folder("qor-nginx");
    ASSERT_FALSE(folder.Path().empty());
    Nginx proxy;
    ASSERT_TRUE(proxy.Start(nginx, folder.Path(), dispatcher.Port()));
    const std::string base = proxy.Url() + "/p2p";

    QORHttpClient bob(nullptr, 1, 1);
    ASSERT_EQ(PostOn(bob, base + "/msgreceiver/peer/alice", "for alice").result, 0);
    // alice's answer leaves the dispatcher on the pooled upstream
    // connection; nginx reads it, alice's own connection breaks.
    ASSERT_TRUE(PollAndDrop(proxy.Port(), "alice"));
    ASSERT_TRUE(WaitUntil([&] { return dispatcher.Metrics().Requests("poll", 200) == 1; }));
    // bob's requests reuse that upstream connection.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(PostOn(bob, base + "/msgdispatcher").result, 0);
    EXPECT_EQ(dispatcher.Metrics().queuedMessages, 1u);

    // alice comes back, through the platform's client: the message is there.
    QORHttpClient alice(nullptr, 1, 1);
    Outcome again = PostOn(alice, base + "/msgdispatcher/alice");
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.body, "for alice");
    // Her next poll acknowledges it, through whichever upstream connection.
    EXPECT_EQ(PostOn(alice, base + "/msgdispatcher/alice").body, "");
    const auto m = dispatcher.Metrics();
    EXPECT_EQ(m.messagesDelivered, 1u);
    EXPECT_EQ(m.queuedMessages, 0u);
}

}  // namespace
