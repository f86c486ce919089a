// qor-anchor-post: the anchor for sending. A raw libcurl POST loop on one
// kept-alive connection, set up as the platform's HTTP client sets up its
// handles (no signals, TCP_NODELAY, no "Expect: 100-continue"), with
// nothing else in the way: no chunk header, no checksum, no threads.
//
//   qor-anchor-post --url URL --bytes N (--seconds S | --count C)
//                   [--interval-us U] [--stamp] [--chunk]
//
// --stamp writes the send time into the first 8 bytes of every body (for a
// receiver that measures latency); --interval-us waits that long after each
// answer; --chunk wraps each body of N bytes in a chunk header (a message of
// one chunk from the sender "anchor", sequence 1, 2, ..., the stamp in its
// slice) so that a peer can receive it: the raw sender for the hop from the
// dispatcher to a project receiver. Prints requests, seconds, rate,
// mib_per_s and cpu_us_per_request.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"
#include "platform/p2p/QORP2PWire.h"

namespace {

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const std::string url = options.Text("url", "");
    const long long bytes = options.Number("bytes", 256);
    const long long seconds = options.Number("seconds", 0);
    const long long count = options.Number("count", 0);
    const long long intervalUs = options.Number("interval-us", 0);
    const bool stamp = options.Has("stamp");
    const bool chunk = options.Has("chunk");
    options.RejectUnknown();
    if (url.empty() || bytes < 0 || (seconds <= 0) == (count <= 0) ||
        (stamp && bytes < static_cast<long long>(QORBenchSamples::kStampBytes))) {
        std::fprintf(stderr,
                     "usage: qor-anchor-post --url URL --bytes N (--seconds S | --count C) "
                     "[--interval-us U] [--stamp]\n");
        return 2;
    }

    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    std::string body(static_cast<std::size_t>(bytes), 'x');
    // With --chunk the stamp goes into the slice, after the header.
    std::size_t stampAt = 0;
    if (chunk) {
        const std::string slice = body;
        QORP2PWire::Chunk c;
        c.instanceId = static_cast<std::uint64_t>(QORBenchSamples::NowNs());
        c.chunkSize = c.totalLength = c.sliceLength = static_cast<std::uint32_t>(bytes);
        c.sender = "anchor";
        c.subject = "bench";
        c.type = "bytes";
        c.slice = slice.data();
        stampAt = static_cast<std::size_t>(QORP2PWire::HeaderBytes(c));
        body.assign(stampAt + slice.size(), '\0');
        QORP2PWire::Write(c, body.data(), body.size());
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

    const double cpuStart = QORBenchSamples::CpuSeconds();
    const std::int64_t start = QORBenchSamples::NowNs();
    const std::int64_t end = start + seconds * 1000000000;
    long long done = 0;
    while (count > 0 ? done < count : QORBenchSamples::NowNs() < end) {
        if (stamp) QORBenchSamples::PutStamp(body.data() + stampAt, QORBenchSamples::NowNs());
        if (chunk) {
            // A new message each time (the core drops a sequence it has seen).
            const std::uint64_t sequence = static_cast<std::uint64_t>(done) + 1;
            for (int i = 0; i < 8; ++i)
                body[QORP2PWire::kOffSequence + i] = static_cast<char>(sequence >> (56 - 8 * i));
            QORP2PWire::Reseal(body.data(), body.size());
        }
        const CURLcode rc = curl_easy_perform(easy);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (rc != CURLE_OK || status != 200) {
            std::fprintf(stderr, "qor-anchor-post: request %lld failed: %s, HTTP %ld\n", done + 1,
                         curl_easy_strerror(rc), status);
            return 1;
        }
        ++done;
        if (intervalUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
    }
    const double elapsed = double(QORBenchSamples::NowNs() - start) / 1e9;
    const double cpu = QORBenchSamples::CpuSeconds() - cpuStart;

    std::printf("requests=%lld\nseconds=%.4f\nrate=%.1f\nmib_per_s=%.2f\ncpu_us_per_request=%.2f\n",
                done, elapsed, double(done) / elapsed,
                double(done) * double(bytes) / elapsed / (1 << 20), cpu / double(done) * 1e6);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    return 0;
}
