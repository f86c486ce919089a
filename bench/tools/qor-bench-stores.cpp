// qor-bench-stores: the load of the store comparison (scripts/bench-stores.sh).
// Pairs of raw HTTP clients on their own threads, as light as a client can
// be, so that the dispatcher nodes and their store are what is measured:
// pair i's sender posts stamped messages to mailbox bench-i on one node,
// its receiver polls that mailbox on another node (round-robin over the
// lists given), acknowledging by message id as the peers do.
//
//   qor-bench-stores --send URL[,URL...] --poll URL[,URL...] --pairs N
//                    --seconds S [--bytes B] [--window W] [--group-senders G]
//                    [--big-bytes B]
//
// With --group-senders G, G senders post group sends instead (round-robin
// over the send URLs), each reaching every receiver, whose mailboxes are
// the group's members; the window then holds the sends ahead of the
// slowest receiver, and the rate counts deliveries (sends × receivers).
//
// URL is a dispatcher base (http://127.0.0.1:PORT/PATH). A sender keeps at
// most W messages (default 32) ahead of its receiver, so that mailboxes
// stay short and no cap is met: the rate is what the cluster sustains.
// W 0: the senders are not held back (the store saturates). --big-bytes:
// pair 0's sender sends messages of that size instead.
// A send answered 503 with Retry-After is sent again after a pause that
// doubles from 50 ms to 1 s, as the platform's client does; its stamp is
// that of its first try, so that delivery counts the wait.
// Prints messages (received in the measured window, after a 1 s warm-up),
// rate (per second), send_errors (other refusals and failures), repeats
// (answers seen again: must be 0), refused (503 with Retry-After) and
// admitted (200) sends in the window, latency_us_p50/p90/p99/max of
// send-to-receipt and send_us_p50/p90/p99/max of the admitted sends' requests.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"

namespace {

constexpr std::int64_t kWarmUpNs = 1000000000;
constexpr long kRequestTimeoutMs = 30000;

std::vector<std::string> Split(const std::string& list) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::size_t end = comma == std::string::npos ? list.size() : comma;
        if (end > start) out.push_back(list.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// One kept-alive libcurl handle, as a peer's thread has.
class Client {
  public:
    Client() : curl_(curl_easy_init()) {}
    ~Client() { curl_easy_cleanup(curl_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Posts `body` with the extra header lines; false on a transport error.
    bool Post(const std::string& url, const std::string& body, const std::string& header,
              long* status) {
        body_.clear();
        messageId_ = 0;
        retryAfter_ = false;
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_slist* headers = curl_slist_append(nullptr, "Expect:");
        if (!header.empty()) headers = curl_slist_append(headers, header.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Client::OnBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Client::OnHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
        const CURLcode code = curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        *status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, status);
        return code == CURLE_OK;
    }
    const std::string& Body() const { return body_; }
    bool RetryAfter() const { return retryAfter_; }
    std::uint64_t MessageId() const { return messageId_; }

  private:
    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        static_cast<Client*>(self)->body_.append(data, size * count);
        return size * count;
    }
    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        const size_t n = size * count;
        static const char kName[] = "qor-message-id:";
        static const char kRetry[] = "retry-after:";
        if (n > sizeof kName && strncasecmp(data, kName, sizeof kName - 1) == 0)
            static_cast<Client*>(self)->messageId_ =
                std::strtoull(data + sizeof kName - 1, nullptr, 10);
        if (n > sizeof kRetry && strncasecmp(data, kRetry, sizeof kRetry - 1) == 0)
            static_cast<Client*>(self)->retryAfter_ = true;
        return n;
    }
    CURL* curl_;
    std::string body_;
    std::uint64_t messageId_ = 0;
    bool retryAfter_ = false;
};

struct Pair {
    std::atomic<long long> sent{0};
    std::atomic<long long> received{0};
};

struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long long> measured{0};
    std::atomic<long long> sendErrors{0};
    std::atomic<long long> repeats{0};
    std::atomic<long long> refused{0};   // in the window: 503 with Retry-After
    std::atomic<long long> admitted{0};  // in the window: 200
    std::int64_t windowStart = 0, windowEnd = 0;
    std::mutex mutex;
    QORBenchSamples latency;
    QORBenchSamples sendLatency;
};

void Receive(const std::string& url, Pair& pair, Shared& shared) {
    Client client;
    std::uint64_t acked = 0;
    std::vector<double> mine;
    while (!shared.stop) {
        long status = 0;
        const bool ok = client.Post(url, {}, "QOR-Ack: " + std::to_string(acked), &status);
        if (!ok || status != 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // as a peer backs off
            continue;
        }
        if (client.Body().size() < QORBenchSamples::kStampBytes) continue;  // the hold ended
        const std::uint64_t id = client.MessageId();
        if (id <= acked) {
            shared.repeats++;
            continue;
        }
        acked = id;
        pair.received++;
        const std::int64_t now = QORBenchSamples::NowNs();
        if (now >= shared.windowStart && now < shared.windowEnd) {
            shared.measured++;
            mine.push_back(double(now - QORBenchSamples::GetStamp(client.Body().data())) / 1e3);
        }
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (double v : mine) shared.latency.Add(v);
}

constexpr int kFirstRetryMs = 50;
constexpr int kMaxRetryMs = 1000;

// The fewest messages any receiver took: how far the group sends may run ahead.
long long SlowestReceiver(const std::vector<Pair>& pairs) {
    long long least = -1;
    for (const Pair& p : pairs)
        if (least < 0 || p.received < least) least = p.received;
    return least < 0 ? 0 : least;
}

// `ahead` says how many of this sender's messages are not yet received.
template <typename Ahead>
void Send(const std::string& url, long long bytes, long long window, Pair& pair, Shared& shared,
          Ahead ahead) {
    Client client;
    std::string body(static_cast<std::size_t>(bytes), 'x');
    std::vector<double> mine;
    bool stamped = false;  // the message out keeps its first try's stamp
    int retryMs = kFirstRetryMs;
    while (!shared.stop) {
        if (window > 0 && ahead() >= window) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        if (!stamped) QORBenchSamples::PutStamp(body.data(), QORBenchSamples::NowNs());
        stamped = true;
        long status = 0;
        const std::int64_t t0 = QORBenchSamples::NowNs();
        const bool ok = client.Post(url, body, {}, &status);
        const std::int64_t t1 = QORBenchSamples::NowNs();
        const bool inWindow = t1 >= shared.windowStart && t1 < shared.windowEnd;
        if (ok && status == 200) {
            pair.sent++;
            stamped = false;
            retryMs = kFirstRetryMs;
            if (inWindow) {
                shared.admitted++;
                mine.push_back(double(t1 - t0) / 1e3);
            }
        } else if (ok && status == 503 && client.RetryAfter()) {
            if (inWindow) shared.refused++;
            std::this_thread::sleep_for(std::chrono::milliseconds(retryMs));
            retryMs = std::min(retryMs * 2, kMaxRetryMs);
        } else {
            shared.sendErrors++;
            stamped = false;  // dropped: the next message is a new one
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (double v : mine) shared.sendLatency.Add(v);
}

}  // namespace

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const auto sendTo = Split(options.Text("send", ""));
    const auto pollAt = Split(options.Text("poll", ""));
    const long long pairs = options.Number("pairs", 8);
    const long long seconds = options.Number("seconds", 5);
    const long long bytes = options.Number("bytes", 256);
    const long long window = options.Number("window", 32);
    const long long groupSenders = options.Number("group-senders", 0);
    const long long bigBytes = options.Number("big-bytes", 0);
    options.RejectUnknown();
    if (sendTo.empty() || pollAt.empty() || pairs <= 0 || seconds <= 0 || window < 0 ||
        groupSenders < 0 ||
        bytes < static_cast<long long>(QORBenchSamples::kStampBytes) ||
        (bigBytes != 0 && bigBytes < static_cast<long long>(QORBenchSamples::kStampBytes))) {
        std::fprintf(stderr,
                     "usage: qor-bench-stores --send URL[,URL...] --poll URL[,URL...] --pairs N "
                     "--seconds S [--bytes B] [--window W] [--group-senders G] [--big-bytes B]\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Shared shared;
    const std::int64_t start = QORBenchSamples::NowNs();
    shared.windowStart = start + kWarmUpNs;
    shared.windowEnd = shared.windowStart + seconds * 1000000000;
    std::vector<Pair> state(static_cast<std::size_t>(pairs));
    std::vector<std::thread> threads;
    for (long long i = 0; i < pairs; ++i) {
        const std::string name = "bench-" + std::to_string(i);
        const std::string poll = pollAt[i % pollAt.size()] + "/msgdispatcher/" + name;
        threads.emplace_back(Receive, poll, std::ref(state[i]), std::ref(shared));
    }
    // The receivers' first polls make their mailboxes before anything is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The group senders count their sends together, against the slowest receiver.
    Pair group;
    for (long long i = 0; i < groupSenders; ++i) {
        const std::string send = sendTo[i % sendTo.size()] + "/msgreceiver/group";
        threads.emplace_back([&, send] {
            Send(send, bytes, window, group, shared,
                 [&] { return group.sent - SlowestReceiver(state); });
        });
    }
    for (long long i = 0; groupSenders == 0 && i < pairs; ++i) {
        const std::string name = "bench-" + std::to_string(i);
        const std::string send = sendTo[i % sendTo.size()] + "/msgreceiver/peer/" + name;
        Pair& pair = state[i];
        const long long size = i == 0 && bigBytes > 0 ? bigBytes : bytes;
        threads.emplace_back([&, send, size] {
            Send(send, size, window, pair, shared, [&] { return pair.sent - pair.received; });
        });
    }
    while (QORBenchSamples::NowNs() < shared.windowEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shared.stop = true;
    for (auto& t : threads) t.join();
    std::printf("messages=%lld\nrate=%.1f\nsend_errors=%lld\nrepeats=%lld\n",
                shared.measured.load(), double(shared.measured) / double(seconds),
                shared.sendErrors.load(), shared.repeats.load());
    std::printf("refused=%lld\nadmitted=%lld\n", shared.refused.load(), shared.admitted.load());
    shared.latency.Print("latency_us");
    std::printf("latency_us_max=%.0f\n", shared.latency.Percentile(100));
    shared.sendLatency.Print("send_us");
    std::printf("send_us_max=%.0f\n", shared.sendLatency.Percentile(100));
    curl_global_cleanup();
    return 0;
}
