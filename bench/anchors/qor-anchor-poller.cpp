// qor-anchor-poller: the anchor for receiving. A raw libcurl poller: one
// kept-alive connection POSTs the poll URL over and over, and each answer
// with a body is one message. No thread hand-off, no reassembly, no
// checksum.
//
//   qor-anchor-poller --url POLL_URL --count N [--stamp [--chunk]] [--ack]
//                     [--timeout-s T]
//   qor-anchor-poller --url POLL_URL --seconds S        (idle: wake-ups)
//
// --chunk reads the stamp from the slice of a chunk (after the header whose
// length the chunk's bytes 6-7 give), for messages a peer sent; --ack
// acknowledges by id as the peers' client does (QOR-Ack with the last
// QOR-Message-Id) instead of by the connection rule: the dispatcher then
// keeps no lease per connection, and the drain is at its fastest, so the
// drain row's anchor uses it. --chunk and --ack also split the project's
// latency into its hops (one side raw, the other the project's).
//
// With --count: waits for N messages, then prints the rate from the first
// message to the last (drain_rate, drain_seconds) and, with --stamp, the
// latency of each message from the send time in its first 8 bytes
// (latency_us_p50/p90/p99) and mib_per_s: the bytes received over the time
// from the first send stamp to the last arrival (with qor-anchor-post
// --stamp posting chunk-sized bodies, the raw chain's rate for a large
// message). "ready" is printed once the first poll went out.
#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "bench/support/QORBenchCurl.h"
#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"

namespace {

// Keeps the value of a QOR-Message-Id header line, its blanks and line end
// trimmed, in place: no allocation per answer.
std::size_t KeepId(char* data, std::size_t size, std::size_t count, void* out) {
    const std::size_t bytes = size * count;
    constexpr char kName[] = "qor-message-id:";
    constexpr std::size_t kNameBytes = sizeof kName - 1;
    if (bytes <= kNameBytes) return bytes;
    for (std::size_t i = 0; i < kNameBytes; ++i)
        if (std::tolower(static_cast<unsigned char>(data[i])) != kName[i]) return bytes;
    std::size_t begin = kNameBytes, end = bytes;
    while (begin < end && data[begin] == ' ') ++begin;
    while (end > begin && (data[end - 1] == '\r' || data[end - 1] == '\n' || data[end - 1] == ' '))
        --end;
    static_cast<std::string*>(out)->assign(data + begin, end - begin);
    return bytes;
}

// Where the stamp is: the body's start, or a chunk's slice.
std::size_t StampOffset(const std::string& answer, bool chunk) {
    if (!chunk) return 0;
    if (answer.size() < 8) return answer.size();
    return (static_cast<unsigned char>(answer[6]) << 8) | static_cast<unsigned char>(answer[7]);
}

}  // namespace

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const std::string url = options.Text("url", "");
    const long long count = options.Number("count", 0);
    const long long seconds = options.Number("seconds", 0);
    const long long timeoutS = options.Number("timeout-s", 60);
    const bool stamp = options.Has("stamp");
    const bool chunk = options.Has("chunk");
    const bool ack = options.Has("ack");
    options.RejectUnknown();
    if (url.empty() || (count <= 0) == (seconds <= 0)) {
        std::fprintf(
            stderr,
            "usage: qor-anchor-poller --url POLL_URL (--count N [--stamp] | --seconds S)\n");
        return 2;
    }

    QORBenchCurl::Global global;
    QORBenchCurl curl("qor-anchor-poller");
    std::string answer;
    curl.Url(url);
    curl.Body("", 0);
    curl.KeepAnswer(&answer);
    std::string messageId;
    if (ack) {
        curl_easy_setopt(curl.Handle(), CURLOPT_HEADERFUNCTION, &KeepId);
        curl_easy_setopt(curl.Handle(), CURLOPT_HEADERDATA, &messageId);
    }

    std::printf("ready\n");
    std::fflush(stdout);
    QORBenchSamples latency;
    const std::int64_t start = QORBenchSamples::NowNs();
    const std::int64_t deadline = start + (count > 0 ? timeoutS : seconds) * 1000000000;
    std::int64_t first = 0, last = 0, firstStamp = 0;
    long long received = 0;
    double bytes = 0;
    // The acknowledgement's header line, rebuilt only when the id changed: a
    // poll answered empty acknowledges the same id again.
    std::string sentId = "-";
    while ((count == 0 || received < count) && QORBenchSamples::NowNs() < deadline) {
        answer.clear();
        if (ack && messageId != sentId) {
            sentId = messageId;
            curl.ExtraHeader("QOR-Ack: " + (sentId.empty() ? std::string("0") : sentId));
        }
        if (!curl.Perform()) {
            curl.SayFailed("poll");
            return 1;
        }
        if (answer.empty()) continue;
        last = QORBenchSamples::NowNs();
        if (received++ == 0) first = last;
        bytes += double(answer.size());
        const std::size_t at = StampOffset(answer, chunk);
        if (stamp && answer.size() >= at + QORBenchSamples::kStampBytes) {
            const std::int64_t sent = QORBenchSamples::GetStamp(answer.data() + at);
            if (firstStamp == 0) firstStamp = sent;
            latency.Add(double(last - sent) / 1e3);
        }
    }
    if (count > 0 && received < count) {
        std::fprintf(stderr, "qor-anchor-poller: %lld of %lld messages came\n", received, count);
        return 1;
    }
    if (count > 0) {
        const double span = double(last - first) / 1e9;
        std::printf("received=%lld\ndrain_seconds=%.4f\ndrain_rate=%.1f\n", received, span,
                    span > 0 ? double(received - 1) / span : 0.0);
        if (stamp) {
            latency.Print("latency_us");
            std::printf("mib_per_s=%.2f\n", bytes / (double(last - firstStamp) / 1e9) / (1 << 20));
        }
    }
    return 0;
}
