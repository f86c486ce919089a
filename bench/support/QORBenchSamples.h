// QORBenchSamples.h - what the bench programs measure with: the monotonic
// clock (one clock for every process on the machine, so a time stamp
// written by a sender can be read by a receiver in another process), the
// process's CPU time, and latency samples with their percentiles.
//
// Results go to standard output as `key=value` lines, which
// scripts/bench.sh reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class QORBenchSamples {
  public:
    // CLOCK_MONOTONIC in nanoseconds.
    static std::int64_t NowNs();
    // User plus system CPU seconds of the whole process so far.
    static double CpuSeconds();

    // The first 8 bytes of a stamped body: NowNs() when it was sent, in
    // host order (sender and receiver share the machine).
    static constexpr std::size_t kStampBytes = 8;
    static void PutStamp(char* body, std::int64_t ns);
    static std::int64_t GetStamp(const char* body);

    void Add(double value) { values_.push_back(value); }
    std::size_t Count() const { return values_.size(); }
    // The p-th percentile (0..100), nearest rank; 0 without samples.
    double Percentile(double p);

    // Prints `prefix_p50=`, `_p90=`, `_p99=` and `prefix_samples=`.
    void Print(const char* prefix);

  private:
    std::vector<double> values_;
    bool sorted_ = false;
};
