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
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/support/QORBenchCurl.h"
#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"
#include "platform/p2p/QORP2PWire.h"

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

    QORBenchCurl::Global global;
    QORBenchCurl curl("qor-anchor-post");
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
    curl.Url(url);
    curl.Body(body.data(), body.size());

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
        if (!curl.Perform()) {
            curl.SayFailed("request " + std::to_string(done + 1));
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
    return 0;
}
