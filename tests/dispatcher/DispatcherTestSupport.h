// DispatcherTestSupport.h - an embedded dispatcher on 127.0.0.1 and a
// small libcurl client for the dispatcher's tests. Suites of mailbox
// behaviour run once per store: in memory, and in a private Redis.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RedisTestServer.h"
#include "dispatcher/QORMsgDispatcher.h"

enum class StoreKind { Memory, Redis };

inline void PrintTo(StoreKind kind, std::ostream* os) {
    *os << (kind == StoreKind::Memory ? "memory store" : "Redis store");
}

inline std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Memory ? "Memory" : "Redis";
}

// The Redis of this test process, started on first use; every dispatcher
// gets its own key prefix in it, so tests share nothing.
inline RedisTestServer& SharedRedis() {
    static RedisTestServer server;
    static const bool started = server.Start();
    if (!started) ADD_FAILURE() << "redis-server did not start (is the redis-server package in?)";
    return server;
}

// One libcurl easy handle: its requests share one kept-alive connection,
// as a peer's polling thread does. Destroying it closes that connection.
class DispatcherClient {
  public:
    struct Answer {
        CURLcode code = CURLE_OK;
        long status = 0;
        std::string body;
        std::string headers;
        long newConnections = 0;  // connections this request opened
        bool Ok() const { return code == CURLE_OK; }
        // The value of the answer's header `name` (case-insensitive), or "".
        std::string Header(const std::string& name) const {
            std::size_t start = 0;
            while (start < headers.size()) {
                std::size_t end = headers.find("\r\n", start);
                if (end == std::string::npos) end = headers.size();
                const std::string line = headers.substr(start, end - start);
                const std::size_t colon = line.find(':');
                if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
                    std::size_t v = colon + 1;
                    while (v < line.size() && line[v] == ' ') ++v;
                    return line.substr(v);
                }
                start = end + 2;
            }
            return {};
        }
    };

    DispatcherClient() : handle_(curl_easy_init()) {}
    ~DispatcherClient() { curl_easy_cleanup(handle_); }

    Answer Post(const std::string& url, const std::string& body = {}) {
        return Request("POST", url, body);
    }
    Answer Get(const std::string& url) { return Request("GET", url, {}); }
    // A POST that asks for the connection to be closed after the answer.
    Answer PostClosing(const std::string& url) { return Request("POST", url, {}, {}, true); }
    // A poll that acknowledges explicitly, as the platform's client does:
    // QOR-Ack: upTo (0: nothing yet).
    Answer PollAcking(const std::string& url, std::uint64_t upTo, bool closeAfter = false) {
        return Request("POST", url, {}, {}, closeAfter, {"QOR-Ack: " + std::to_string(upTo)});
    }

    Answer Request(const std::string& method, const std::string& url, const std::string& body,
                   const std::string& caFile = {}, bool closeAfter = false,
                   const std::vector<std::string>& extraHeaders = {}) {
        Answer a;
        curl_easy_reset(handle_);
        curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 20000L);
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_PATH_AS_IS, 1L);  // keep "//" and "%2F" as written
        if (!caFile.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, caFile.c_str());
        struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        if (closeAfter) headers = curl_slist_append(headers, "Connection: close");
        for (const std::string& h : extraHeaders) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
        if (method == "POST") {
            curl_easy_setopt(handle_, CURLOPT_POST, 1L);
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        } else if (method != "GET") {
            curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Append);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &a.body);
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Append);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &a.headers);
        a.code = curl_easy_perform(handle_);
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &a.status);
        curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &a.newConnections);
        curl_slist_free_all(headers);
        return a;
    }

    // A request with the extras of the authorization tests.
    struct Call {
        std::string method = "POST";
        std::string url;
        std::string body;
        std::vector<std::string> headers;  // "Name: value"
        std::string caFile;                // trust for HTTPS
        std::string clientCert, clientKey;
        std::string localAddress;  // connect from this loopback address
    };
    Answer Send(const Call& call) {
        Answer a;
        curl_easy_reset(handle_);
        curl_easy_setopt(handle_, CURLOPT_URL, call.url.c_str());
        curl_easy_setopt(handle_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 20000L);
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_PATH_AS_IS, 1L);
        if (!call.caFile.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, call.caFile.c_str());
        if (!call.localAddress.empty())
            curl_easy_setopt(handle_, CURLOPT_INTERFACE, call.localAddress.c_str());
        if (!call.clientCert.empty()) {
            curl_easy_setopt(handle_, CURLOPT_SSLCERT, call.clientCert.c_str());
            curl_easy_setopt(handle_, CURLOPT_SSLKEY, call.clientKey.c_str());
        }
        struct curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        for (const std::string& h : call.headers) headers = curl_slist_append(headers, h.c_str());
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
        if (call.method == "POST") {
            curl_easy_setopt(handle_, CURLOPT_POST, 1L);
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, call.body.data());
            curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(call.body.size()));
        } else if (call.method != "GET") {
            curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        }
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Append);
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &a.body);
        curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Append);
        curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &a.headers);
        a.code = curl_easy_perform(handle_);
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &a.status);
        curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &a.newConnections);
        curl_slist_free_all(headers);
        return a;
    }

    DispatcherClient(const DispatcherClient&) = delete;
    DispatcherClient& operator=(const DispatcherClient&) = delete;

  private:
    static size_t Append(char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    }
    CURL* handle_;
};

// Starts a dispatcher on an ephemeral port with test-friendly settings
// (short hold, quiet log kept for inspection) and stops it in TearDown.
// With the Redis store, a start waits until the store is reachable.
class DispatcherTest : public ::testing::Test {
  protected:
    QORMsgDispatcher::Settings TestSettings() const {
        QORMsgDispatcher::Settings s;
        s.port = 0;
        s.holdMs = 200;
        s.lingerMs = 60000;
        s.readTimeoutMs = 5000;
        if (store_ == StoreKind::Redis) {
            static int tests = 0;
            s.store = SharedRedis().Url();
            s.storePrefix = "t" + std::to_string(++tests) + ":";
        }
        return s;
    }

    // The I/O threads every test's dispatcher gets: QOR_DISPATCHER_THREADS
    // (CTest runs the suite once with 1 and once with 4), else 1.
    static std::uint32_t TestThreads() {
        const char* text = std::getenv("QOR_DISPATCHER_THREADS");
        return text && std::atoi(text) > 0 ? static_cast<std::uint32_t>(std::atoi(text)) : 1;
    }

    void StartDispatcher() { StartDispatcher(TestSettings()); }
    void StartDispatcher(QORMsgDispatcher::Settings s) {
        if (s.threads == 0) s.threads = TestThreads();
        s.logSink = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        };
        settings_ = s;
        dispatcher_ = std::make_unique<QORMsgDispatcher>(s);
        std::string error;
        ASSERT_TRUE(dispatcher_->Start(&error)) << error;
        ASSERT_NE(dispatcher_->Port(), 0);
        ASSERT_TRUE(WaitFor([](const auto& m) { return m.storeUp; })) << "the store never came up";
    }

    void TearDown() override {
        if (dispatcher_) dispatcher_->Stop();
    }

    std::string Base() const { return "http://127.0.0.1:" + std::to_string(dispatcher_->Port()); }
    // A route under the configured prefix, as the peers build it.
    std::string Url(const std::string& route) const {
        return Base() + "/" + settings_.pathPrefix + route;
    }
    std::string PollUrl(const std::string& name) const { return Url("/msgdispatcher/" + name); }
    std::string PeerUrl(const std::string& name) const { return Url("/msgreceiver/peer/" + name); }
    std::string GroupUrl() const { return Url("/msgreceiver/group"); }

    QORMsgDispatcher::Metrics Metrics() const { return dispatcher_->Snapshot(); }

    // Waits, boundedly, until `done` holds for the metrics.
    bool WaitFor(const std::function<bool(const QORMsgDispatcher::Metrics&)>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            if (done(Metrics())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done(Metrics());
    }

    std::vector<std::string> LogLines() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }

    StoreKind store_ = StoreKind::Memory;
    QORMsgDispatcher::Settings settings_;
    std::unique_ptr<QORMsgDispatcher> dispatcher_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// A suite of mailbox behaviour: each of its tests runs against both stores.
class DispatcherStoreTest : public DispatcherTest, public ::testing::WithParamInterface<StoreKind> {
  protected:
    void SetUp() override { store_ = GetParam(); }
};

#define QOR_DISPATCHER_STORES(suite) \
    INSTANTIATE_TEST_SUITE_P(        \
        Stores, suite, ::testing::Values(StoreKind::Memory, StoreKind::Redis), StoreKindName)
