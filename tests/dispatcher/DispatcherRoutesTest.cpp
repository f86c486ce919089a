// Every route and every error status, over real HTTP.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <future>
#include <sstream>

#include "tests/dispatcher/DispatcherRawConnection.h"
#include "tests/dispatcher/DispatcherTestSupport.h"
#include "tests/support/QORTestCertificates.h"

namespace {

struct RouteCase {
    const char* method;
    const char* path;  // appended to "http://127.0.0.1:PORT"
    long status;
    const char* bodyHas;  // a piece of the answer's body; "" for an empty body
};

class DispatcherRoutes : public DispatcherStoreTest {};

TEST_P(DispatcherRoutes, EachRouteAnswersItsStatusWithAReason) {
    auto s = TestSettings();
    s.pathPrefix = "/qor/";  // leading and trailing slashes do not matter
    s.holdMs = 50;
    StartDispatcher(s);

    const RouteCase cases[] = {
        {"POST", "/qor/msgdispatcher", 200, ""},
        {"POST", "//qor//msgdispatcher", 200, ""},      // runs of '/' collapse
        {"POST", "/qor/msgdispatcher/alice", 200, ""},  // poll, ends empty at the hold
        {"POST", "/qor/msgreceiver/group", 200, ""},
        {"POST", "/qor/msgreceiver/peer/bob", 200, ""},
        {"POST", "/qor/msgreceiver/peer", 400, "missing peer name"},
        {"POST", "/qor/msgreceiver/peer/", 400, "missing peer name"},
        {"POST", "/qor/msgdispatcher/", 400, "missing peer name"},
        {"POST", "/qor/msgdispatcher/a%2", 400, "percent escape"},
        {"POST", "/qor/msgdispatcher/a%zzb", 400, "percent escape"},
        {"POST", "/qor/msgreceiver/peer/a%00b", 400, "NUL"},
        {"POST", "/msgdispatcher", 404, "no such path"},  // outside the prefix
        {"POST", "/qor/msgdispatcherX", 404, "no such path"},
        {"POST", "/qor/msgreceiver/groups", 404, "no such path"},
        {"POST", "/qor/msgdispatcher?x=1", 404, "query"},
        {"POST", "/qorx/msgdispatcher", 404, "no such path"},
        {"GET", "/qor/msgdispatcher", 405, "POST"},
        {"PUT", "/qor/msgreceiver/group", 405, "POST"},
        {"DELETE", "/qor/msgreceiver/peer/bob", 405, "POST"},
        {"GET", "/qor/msgdispatcher/alice", 405, "POST"},
        {"POST", "/healthz", 405, "GET"},
        {"GET", "/healthz", 200, "ok"},
        {"GET", "/qor/healthz", 200, "ok"},
        {"GET", "/metrics", 200, "qor_dispatcher_mailboxes"},
    };
    DispatcherClient client;
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto a =
            client.Request(c.method, Base() + c.path, c.method == std::string("POST") ? "x" : "");
        ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
        EXPECT_EQ(a.status, c.status);
        if (*c.bodyHas == '\0') {
            // The group send above finds no member yet; the poll finds nothing.
            EXPECT_EQ(a.body, "");
        } else {
            EXPECT_NE(a.body.find(c.bodyHas), std::string::npos) << a.body;
        }
        if (c.status == 405) {
            EXPECT_NE(a.headers.find("Allow: "), std::string::npos) << a.headers;
        }
    }
    // Error answers are counted by route and status.
    auto m = Metrics();
    EXPECT_EQ(m.Requests("probe", 200), 2u);
    EXPECT_EQ(m.Requests("peer", 400), 3u);
    EXPECT_EQ(m.Requests("poll", 400), 3u);
    EXPECT_EQ(m.Requests("other", 404), 5u);
}

TEST_P(DispatcherRoutes, EmptyAnswersAreTheBytesTheSerializerWrites) {
    // The empty 200s go out as fixed bytes; they must stay those that
    // every other answer's way of being built and serialized gives.
    namespace http = boost::beast::http;
    const auto serialized = [](const char* type, bool keepAlive) {
        http::response<http::string_body> r;
        r.version(11);
        r.result(http::status::ok);
        r.set(http::field::server, "qor-msgdispatcher");
        r.set(http::field::content_type, type);
        r.keep_alive(keepAlive);
        r.prepare_payload();
        std::ostringstream out;
        out << r;
        return out.str();
    };
    const char* text = "text/plain; charset=utf-8";
    const char* octets = "application/octet-stream";
    auto s = TestSettings();
    s.holdMs = 50;
    StartDispatcher(s);
    RawConnection c(dispatcher_->Port());
    ASSERT_TRUE(c.Connected());
    const struct {
        const char* request;
        const char* type;
    } cases[] = {
        {"POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi", text},
        {"POST /msgdispatcher HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", text},
        // A poll that ends empty at its hold.
        {"POST /msgdispatcher/carol HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", octets},
        {"POST /msgreceiver/peer/bob HTTP/1.0\r\nConnection: keep-alive\r\n"
         "Content-Length: 2\r\n\r\nhi",
         text},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(c.Send(k.request));
        EXPECT_EQ(c.ReadUntil("\r\n\r\n"), serialized(k.type, true));
    }
    // One that closes the connection is built as before, and says so.
    ASSERT_TRUE(
        c.Send("POST /msgreceiver/peer/bob HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
               "Content-Length: 2\r\n\r\nhi"));
    EXPECT_EQ(c.ReadToClose(), serialized(text, false));
}

TEST_P(DispatcherRoutes, EmptyPrefixTakesTheDoubleSlashThePeersSend) {
    StartDispatcher();
    DispatcherClient client;
    // Peers with an empty dispatcher path join "host:port/" + "" + "/msgdispatcher".
    EXPECT_EQ(client.Post(Base() + "//msgdispatcher").status, 200);
    EXPECT_EQ(client.Post(Base() + "//msgreceiver/peer/bob", "hi").status, 200);
    auto a = client.Post(Base() + "//msgdispatcher/bob");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hi");
}

TEST_P(DispatcherRoutes, MetricsShowTheStateInPrometheusText) {
    StartDispatcher();
    DispatcherClient client;
    client.Post(PollUrl("alice"));  // a member, held then empty
    client.Post(PeerUrl("bob"), "12345");
    auto a = client.Get(Base() + "/metrics");
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.headers.find("text/plain; version=0.0.4"), std::string::npos);
    for (const char* line : {
             "# TYPE qor_dispatcher_mailboxes gauge\nqor_dispatcher_mailboxes 2\n",
             "qor_dispatcher_members 1\n",
             "qor_dispatcher_queued_messages 1\n",
             "qor_dispatcher_queued_bytes 5\n",
             "qor_dispatcher_held_polls 0\n",
             "# TYPE qor_dispatcher_messages_delivered_total counter\n",
             "qor_dispatcher_messages_redelivered_total 0\n",
             "qor_dispatcher_messages_rejected_total 0\n",
             "qor_dispatcher_messages_dropped_total 0\n",
             "qor_dispatcher_requests_total{route=\"poll\",status=\"200\"} 1\n",
             "qor_dispatcher_requests_total{route=\"peer\",status=\"200\"} 1\n",
         }) {
        EXPECT_NE(a.body.find(line), std::string::npos) << "missing: " << line << "\n" << a.body;
    }
    // One counter per I/O thread; together they are every request answered.
    const auto m = Metrics();
    EXPECT_EQ(m.threads, TestThreads());
    ASSERT_EQ(m.threadRequests.size(), TestThreads());
    std::uint64_t byThreads = 0, byRoutes = 0;
    for (std::uint64_t n : m.threadRequests) byThreads += n;
    for (const auto& [key, n] : m.requests) byRoutes += n;
    EXPECT_EQ(byThreads, byRoutes);
    EXPECT_NE(a.body.find("qor_dispatcher_threads " + std::to_string(TestThreads()) + "\n"),
              std::string::npos)
        << a.body;
    EXPECT_NE(a.body.find("qor_dispatcher_thread_requests_total{thread=\"0\"} "), std::string::npos)
        << a.body;
}

TEST_P(DispatcherRoutes, NamesWithReservedCharactersAreTheirOwnMailboxes) {
    StartDispatcher();
    DispatcherClient client;
    struct NameCase {
        const char* sendAs;  // as written in the send's URL
        const char* pollAs;  // as written in the poll's URL
        const char* body;
    };
    const NameCase cases[] = {
        {"a%2Fb", "a%2fb", "slash"},  // an encoded slash stays in the name
        {"two%20words", "two%20words", "space"},
        {"caf%C3%A9", "caf\xC3\xA9", "utf8"},  // encoded and raw UTF-8 are one name
        {"x%2F%2Fy", "x%2F%2Fy", "double"},    // decoded after the '/' collapse
        {"p+q", "p+q", "plus"},                // '+' is no space in a path
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.sendAs);
        ASSERT_EQ(client.Post(PeerUrl(c.sendAs), c.body).status, 200);
    }
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.pollAs);
        auto a = client.Post(PollUrl(c.pollAs));
        ASSERT_EQ(a.status, 200);
        EXPECT_EQ(a.body, c.body);
    }
    auto last = client.Post(PollUrl("p+q"));  // acknowledges the last one
    EXPECT_EQ(last.body, "");
    EXPECT_EQ(Metrics().messagesDelivered, 5u);

    // "x//y" written raw collapses to "x/y" before decoding: another mailbox
    // than "x%2F%2Fy", so a send there is not found under the encoded name.
    ASSERT_EQ(client.Post(PeerUrl("x//y"), "raw").status, 200);
    EXPECT_EQ(client.Post(PollUrl("x%2F%2Fy")).body, "");
    EXPECT_EQ(client.Post(PollUrl("x/y")).body, "raw");
}

TEST_P(DispatcherRoutes, HttpsServesTheSameRoutes) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    const std::string& ca = certs.caFile;
    auto s = TestSettings();
    s.tlsCert = certs.serverCert;
    s.tlsKey = certs.serverKey;
    s.holdMs = 20000;
    StartDispatcher(s);
    const std::string base = "https://127.0.0.1:" + std::to_string(dispatcher_->Port());
    DispatcherClient client;
    EXPECT_EQ(client.Request("POST", base + "/msgreceiver/peer/bob", "secret", ca).status, 200);
    auto a = client.Request("POST", base + "/msgdispatcher/bob", "", ca);
    ASSERT_TRUE(a.Ok()) << curl_easy_strerror(a.code);
    EXPECT_EQ(a.body, "secret");
    // The next request on the same TLS connection acknowledges it.
    auto next = client.Request("POST", base + "/msgdispatcher", "", ca);
    EXPECT_EQ(next.newConnections, 0);
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(Metrics().messagesDelivered, 1u);
    // A poll held over TLS is answered empty at stop.
    auto held = std::async(std::launch::async, [&] {
        DispatcherClient c;
        return c.Request("POST", base + "/msgdispatcher/carol", "", ca);
    });
    ASSERT_TRUE(WaitFor([](const auto& m) { return m.heldPolls == 1; }));
    dispatcher_->Stop();
    ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto last = held.get();
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body, "");
}

TEST_P(DispatcherRoutes, PlainHttpOnTheTlsPortGetsNoAnswer) {
    const QORTestCertificates& certs = QORTestCertificates::Shared();
    ASSERT_TRUE(certs.Ok()) << certs.Error();
    auto s = TestSettings();
    s.tlsCert = certs.serverCert;
    s.tlsKey = certs.serverKey;
    StartDispatcher(s);
    DispatcherClient plain;
    EXPECT_NE(plain.Post(Base() + "/msgdispatcher").status, 200);
    EXPECT_TRUE(WaitFor([](const auto& m) { return m.connections == 0; }));
}

QOR_DISPATCHER_STORES(DispatcherRoutes);

}  // namespace
