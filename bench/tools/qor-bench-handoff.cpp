// qor-bench-handoff: what one thread hand-off costs on this machine, the
// floor under the receive path's hand-off from the polling thread to the
// main thread. One thread stamps the clock and signals a condition
// variable, the other (waiting with a time-out, as the main loop does)
// takes the stamp when it wakes, then signals back; the first sleeps a
// little between rounds, so that the second always sleeps when signalled.
//
//   qor-bench-handoff [--count N] [--gap-us U]
//
// Prints handoff_us_p50/p90/p99. Run it under `taskset -c C` for the cost
// on one core, `taskset -c C1,C2` for two.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const long long count = options.Number("count", 20000);
    const long long gapUs = options.Number("gap-us", 200);
    options.RejectUnknown();
    if (count <= 0 || gapUs < 0) {
        std::fprintf(stderr, "usage: qor-bench-handoff [--count N] [--gap-us U]\n");
        return 2;
    }

    std::mutex mutex;
    std::condition_variable there, back;
    std::int64_t stamp = 0;
    bool sent = false, taken = false;
    QORBenchSamples samples;
    std::thread receiver([&] {
        for (long long i = 0; i < count; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            there.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                             [&] { return sent; });
            samples.Add(double(QORBenchSamples::NowNs() - stamp) / 1e3);
            sent = false;
            taken = true;
            lock.unlock();
            back.notify_one();
        }
    });
    for (long long i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
        {
            std::lock_guard<std::mutex> lock(mutex);
            stamp = QORBenchSamples::NowNs();
            sent = true;
            taken = false;
        }
        there.notify_one();
        std::unique_lock<std::mutex> lock(mutex);
        back.wait(lock, [&] { return taken; });
    }
    receiver.join();
    samples.Print("handoff_us");
    return 0;
}
