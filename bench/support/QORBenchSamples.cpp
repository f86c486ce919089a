/*
 * Reads the clocks, copies time stamps in and out of message bodies, and reports percentiles from
 * samples sorted in place on the first request, so Print sorts once for its three.
 */
#include "bench/support/QORBenchSamples.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

std::int64_t QORBenchSamples::NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double QORBenchSamples::CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Copied bytewise because the stamp may follow a header of any length and so be unaligned.
void QORBenchSamples::PutStamp(char* body, std::int64_t ns) { std::memcpy(body, &ns, sizeof ns); }

std::int64_t QORBenchSamples::GetStamp(const char* body) {
    std::int64_t ns = 0;
    std::memcpy(&ns, body, sizeof ns);
    return ns;
}

double QORBenchSamples::Percentile(double p) {
    if (values_.empty()) return 0;
    if (!sorted_) {
        std::sort(values_.begin(), values_.end());
        sorted_ = true;
    }
    // With 4 samples, p50 gives rank 2 and index 1, p99 rounds 3.96 up to rank 4 and index 3; p0
    // gives rank 0, held at index 0.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(values_.size())));
    return values_[std::min(values_.size() - 1, rank == 0 ? 0 : rank - 1)];
}

void QORBenchSamples::Print(const char* prefix) {
    std::printf("%s_samples=%zu\n", prefix, values_.size());
    for (int p : {50, 90, 99}) std::printf("%s_p%d=%.1f\n", prefix, p, Percentile(p));
}
