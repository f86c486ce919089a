// qor-bench-peer: the project's side of the benchmark. A peer made through
// the host API (QORP2PHost: the platform, the plug-in loaded by name, the
// HTTP client, the polling thread, the core's chunking, checksum and
// reassembly), driven in one of three ways:
//
//   send     --to PEER --bytes N (--seconds S | --count C) [--interval-us U]
//            [--stamp]: SendToPeer in a loop. Prints messages, rate,
//            mib_per_s, cpu_us_per_message and wire_bytes (one chunk's body
//            when the message is one chunk).
//   receive  --count C [--stamp] [--timeout-s T]: prints "ready" once open,
//            then waits for C messages (the handler runs on the main loop)
//            and prints drain_rate from the first to the last and, with
//            --stamp, latency_us_p50/p90/p99 and mib_per_s (bytes over the
//            time from the first send stamp to the last arrival).
//   idle     --seconds S: prints "ready" once open, then runs the main loop.
//
//   qor-bench-peer --name NAME --dispatcher URL --mode MODE ...
//
// The chunk size comes from QOR_P2P_CHUNK_BYTES, as for any host.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"
#include "platform/p2p/QORP2PHost.h"
#include "platform/p2p/QORP2PWire.h"
#include "platform/threads/QORMainLoop.h"

namespace {

constexpr const char* kSubject = "bench";
constexpr const char* kType = "bytes";

struct Receiver {
    long long wanted = 0;
    bool stamp = false;
    long long received = 0;
    std::size_t bytes = 0;
    std::int64_t first = 0, last = 0, firstStamp = 0;
    QORBenchSamples latency;

    void OnMessage(const QORP2PReceivedMessage& message) {
        last = QORBenchSamples::NowNs();
        if (received++ == 0) first = last;
        bytes += message.length;
        if (stamp && message.length >= QORBenchSamples::kStampBytes) {
            const std::int64_t sent = QORBenchSamples::GetStamp(message.data);
            if (firstStamp == 0) firstStamp = sent;
            latency.Add(double(last - sent) / 1e3);
        }
        if (received == wanted) QORMainLoop::Quit();
    }
};

Receiver receiver;

int Send(QORP2PHost& host, QORBenchOptions& options) {
    const std::string to = options.Text("to", "");
    const long long bytes = options.Number("bytes", 256);
    const long long seconds = options.Number("seconds", 0);
    const long long count = options.Number("count", 0);
    const long long intervalUs = options.Number("interval-us", 0);
    const bool stamp = options.Has("stamp");
    const std::string name = options.Text("name", "");
    options.RejectUnknown();
    if (to.empty() || bytes < static_cast<long long>(QORBenchSamples::kStampBytes) ||
        (seconds <= 0) == (count <= 0)) {
        std::fprintf(stderr,
                     "qor-bench-peer send: --to PEER --bytes N (--seconds S | --count C)\n");
        return 2;
    }
    std::string payload(static_cast<std::size_t>(bytes), 'x');
    const double cpuStart = QORBenchSamples::CpuSeconds();
    const std::int64_t start = QORBenchSamples::NowNs();
    const std::int64_t end = start + seconds * 1000000000;
    long long done = 0;
    while (count > 0 ? done < count : QORBenchSamples::NowNs() < end) {
        if (stamp) QORBenchSamples::PutStamp(payload.data(), QORBenchSamples::NowNs());
        const HRESULT hr =
            host.SendToPeer(to.c_str(), kSubject, kType, payload.data(), payload.size());
        if (FAILED(hr)) {
            std::fprintf(stderr, "qor-bench-peer: send %lld failed: 0x%08x\n", done + 1,
                         static_cast<unsigned>(hr));
            return 1;
        }
        ++done;
        if (intervalUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(intervalUs));
    }
    const double elapsed = double(QORBenchSamples::NowNs() - start) / 1e9;
    const double cpu = QORBenchSamples::CpuSeconds() - cpuStart;
    QORP2PWire::Chunk chunk;
    chunk.sender = name;
    chunk.subject = kSubject;
    chunk.type = kType;
    std::printf("messages=%lld\nseconds=%.4f\nrate=%.1f\nmib_per_s=%.2f\n", done, elapsed,
                double(done) / elapsed, double(done) * double(bytes) / elapsed / (1 << 20));
    std::printf("cpu_us_per_message=%.2f\nwire_bytes=%lld\n", cpu / double(done) * 1e6,
                QORP2PWire::HeaderBytes(chunk) + bytes);
    return 0;
}

int Receive(QORBenchOptions& options) {
    receiver.wanted = options.Number("count", 0);
    receiver.stamp = options.Has("stamp");
    const long long timeoutS = options.Number("timeout-s", 120);
    options.RejectUnknown();
    if (receiver.wanted <= 0) {
        std::fprintf(stderr, "qor-bench-peer receive: --count C\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const std::int64_t deadline = QORBenchSamples::NowNs() + timeoutS * 1000000000;
    while (receiver.received < receiver.wanted && QORBenchSamples::NowNs() < deadline)
        QORMainLoop::RunFor(1000);
    if (receiver.received < receiver.wanted) {
        std::fprintf(stderr, "qor-bench-peer: %lld of %lld messages came\n", receiver.received,
                     receiver.wanted);
        return 1;
    }
    const double span = double(receiver.last - receiver.first) / 1e9;
    std::printf("received=%lld\ndrain_seconds=%.4f\ndrain_rate=%.1f\n", receiver.received, span,
                span > 0 ? double(receiver.received - 1) / span : 0.0);
    if (receiver.stamp) {
        receiver.latency.Print("latency_us");
        const double total = double(receiver.last - receiver.firstStamp) / 1e9;
        std::printf("mib_per_s=%.2f\n", double(receiver.bytes) / total / (1 << 20));
    }
    return 0;
}

int Idle(QORBenchOptions& options) {
    const long long seconds = options.Number("seconds", 10);
    options.RejectUnknown();
    std::printf("ready\n");
    std::fflush(stdout);
    const std::int64_t end = QORBenchSamples::NowNs() + seconds * 1000000000;
    for (std::int64_t now; (now = QORBenchSamples::NowNs()) < end;)
        QORMainLoop::RunFor(static_cast<int>((end - now) / 1000000) + 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const std::string name = options.Text("name", "");
    const std::string url = options.Text("dispatcher", "");
    const std::string mode = options.Text("mode", "");
    if (name.empty() || url.empty() || (mode != "send" && mode != "receive" && mode != "idle")) {
        std::fprintf(stderr,
                     "usage: qor-bench-peer --name NAME --dispatcher URL --mode send|receive|idle "
                     "...\n");
        return 2;
    }
    QORP2PHost host;
    std::string error;
    if (!host.Open(
            name.c_str(), url.c_str(),
            [](const QORP2PReceivedMessage& m) { receiver.OnMessage(m); }, &error)) {
        std::fprintf(stderr, "qor-bench-peer: cannot open the peer: %s\n", error.c_str());
        return 1;
    }
    int status = 0;
    if (mode == "send") status = Send(host, options);
    if (mode == "receive") status = Receive(options);
    if (mode == "idle") status = Idle(options);
    host.Close();
    return status;
}
