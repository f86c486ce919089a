// Behind nginx with upstream keep-alive, as docs/dispatcher.md sets it up
// (its plain block, taken out of the page at run time, with only the ports
// and files the page names changed): nginx hands a pooled upstream
// connection to any client, so the next request on it proves nothing about
// who read the answer before. The explicit acknowledgement must keep a
// message whose reader went away.
//
// nginx is the Debian package, started here as one process on a loopback
// port with its own configuration, prefix, pid, logs and temp folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpSettings.h"
#include "support/QORTempFolder.h"
#include "tests/delivery/DeliveryTestSupport.h"
#include "tests/support/QORDocRecipe.h"
#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestNginx.h"
#include "tests/support/QORTestTlsConnection.h"

namespace {

using namespace delivery_test;

// Sends a poll for `name` as the platform's client would (QOR-Ack: 0),
// waits until the first bytes of its answer arrived, so that nginx has read
// the answer from the dispatcher, and then drops the connection unread.
bool PollAndDrop(int port, const std::string& caFile, const std::string& name) {
    QORTestTlsConnection connection(port, caFile, kArrive);
    const std::string request = "POST /qor/msgdispatcher/" + name +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nQOR-Ack: 0\r\n"
                                "Content-Length: 0\r\n\r\n";
    const bool ok = connection.Send(request) && !connection.ReadSome().empty();
    connection.Reset();  // a reset, as a client that crashed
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
    if (QORTestNginx::Binary().empty())
        GTEST_SKIP() << "nginx is not installed (scripts/common.sh installs it)";
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    auto settings = EmbeddedDispatcher::Defaults();
    settings.holdMs = 300;
    settings.pathPrefix = "qor";  // as the page runs it
    EmbeddedDispatcher dispatcher(settings);
    ASSERT_TRUE(dispatcher.Started());

    std::string error;
    const std::string block = QORDocRecipe::Block("dispatcher.md", "nginx-plain", "nginx", &error);
    ASSERT_FALSE(block.empty()) << error;
    QORTempFolder folder("qor-nginx");
    ASSERT_FALSE(folder.Path().empty());
    QORTestNginx proxy;
    ASSERT_TRUE(proxy.Start(
        folder.Path(),
        [&](int port) {
            return QORDocRecipe::Substitute(
                block,
                {{"127.0.0.1:8080", "127.0.0.1:" + std::to_string(dispatcher.Port())},
                 {"listen 443 ", "listen 127.0.0.1:" + std::to_string(port) + " "},
                 {"/etc/nginx/qor.pem", certs.serverCert},
                 {"/etc/nginx/qor.key", certs.serverKey}},
                &error);
        },
        &error))
        << error;
    // The platform's client trusts the test CA, for this test only.
    QORHttpSettings https = QORHttpSettings::Get();
    https.caFile = certs.caFile;
    ASSERT_TRUE(QORHttpSettings::Set(https, &error)) << error;
    struct Restore {
        ~Restore() { QORHttpSettings::Reset(); }
    } restore;
    const std::string base = proxy.Url("https", "/qor");

    QORHttpClient bob(nullptr, 1, 1);
    ASSERT_EQ(PostOn(bob, base + "/msgreceiver/peer/alice", "for alice").result, 0);
    // alice's answer leaves the dispatcher on the pooled upstream
    // connection; nginx reads it, alice's own connection breaks.
    ASSERT_TRUE(PollAndDrop(proxy.Port(), certs.caFile, "alice"));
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
