// qor-bench-sweep: the latency of small requests while the dispatcher's
// sweep drops mailboxes that lingered out.
//
//   qor-bench-sweep --url BASE --linger-ms L [--mailboxes M] [--messages N]
//                   [--bytes B] [--empty] [--connections C] [--interval-us U]
//                   [--margin-ms A]
//
// BASE is the dispatcher with its path (http://127.0.0.1:PORT/p2p), started
// with --linger-ms L. First M mailboxes ("expire0".."expireM-1") are filled,
// over C connections at once, with N messages of B bytes each that nobody
// polls; with --empty each instead gets one poll that the dispatcher (with a
// short --hold-ms) answers empty, which leaves it empty. The fill must end
// before L - A.
//
// Then one kept-alive connection runs rounds on a fixed schedule, one every
// U microseconds: a 64-byte send to the mailbox "probe" and a poll of it,
// which takes that message (the next send acknowledges it, by the
// connection rule). A round's time runs from when it was due, not from when
// it began, so that a stall counts in every round it holds back. The rounds
// due from L - A to L + sweep period + A after the fill's first request
// (the filled mailboxes' last poll time) are measured: the window in which
// the sweep drops them. Against a dispatcher with a long linger the same
// run is the anchor: the same mailboxes, nothing expiring.
//
// Prints round_us_p50/p99/p999/max, rounds, late_rounds (due before the one
// before them ended), fill_seconds, and the dispatcher's
// mailboxes_dropped, messages_dropped and queued_bytes from /metrics.
#include <curl/curl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/QORBenchCurl.h"
#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"

namespace {

constexpr char kProgram[] = "qor-bench-sweep";

// Runs `total` requests over `connections` handles at once; request i goes
// to urlOf(i) with `body`.
template <class UrlOf>
bool Fill(long long total, long long connections, const std::string& body, UrlOf urlOf) {
    CURLM* multi = curl_multi_init();
    std::vector<std::unique_ptr<QORBenchCurl>> handles;
    std::vector<std::string> urls(static_cast<std::size_t>(connections));
    long long next = 0, done = 0;
    auto start = [&](std::size_t slot) {
        QORBenchCurl& curl = *handles[slot];
        urls[slot] = urlOf(next++);
        curl.Url(urls[slot]);
        curl_multi_add_handle(multi, curl.Handle());
    };
    for (long long i = 0; i < connections && next < total; ++i) {
        auto curl = std::make_unique<QORBenchCurl>(kProgram);
        curl->Body(body.data(), body.size());
        curl_easy_setopt(curl->Handle(), CURLOPT_PRIVATE, reinterpret_cast<char*>(handles.size()));
        handles.push_back(std::move(curl));
        start(handles.size() - 1);
    }
    bool ok = true;
    while (ok && done < total) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            CURL* easy = m->easy_handle;
            const CURLcode rc = m->data.result;
            char* slot = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, &slot);
            curl_multi_remove_handle(multi, easy);
            QORBenchCurl& curl = *handles[reinterpret_cast<std::size_t>(slot)];
            if (ok && !curl.Done(rc)) {
                curl.SayFailed("a fill request");
                ok = false;
            }
            ++done;
            if (next < total) start(reinterpret_cast<std::size_t>(slot));
        }
        if (done < total) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (auto& curl : handles) curl_multi_remove_handle(multi, curl->Handle());
    curl_multi_cleanup(multi);
    return ok;
}

// The value of a metric line "NAME VALUE" in `text`; -1 when missing.
double Metric(const std::string& text, const std::string& name) {
    std::size_t at = 0;
    while ((at = text.find(name + " ", at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + name.size() + 1));
        at += name.size();
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const std::string base = options.Text("url", "");
    const long long lingerMs = options.Number("linger-ms", 0);
    const long long mailboxes = options.Number("mailboxes", 1);
    const long long messages = options.Number("messages", 100000);
    const long long bytes = options.Number("bytes", 256);
    const bool empty = options.Has("empty");
    const long long connections = options.Number("connections", 16);
    const long long intervalUs = options.Number("interval-us", 250);
    const long long marginMs = options.Number("margin-ms", 500);
    options.RejectUnknown();
    if (base.empty() || lingerMs <= 0 || mailboxes <= 0 || messages <= 0 || bytes < 0 ||
        connections <= 0 || intervalUs <= 0 || marginMs <= 0 || marginMs >= lingerMs) {
        std::fprintf(stderr,
                     "usage: qor-bench-sweep --url BASE --linger-ms L [--mailboxes M] "
                     "[--messages N] [--bytes B] [--empty] [--connections C] "
                     "[--interval-us U] [--margin-ms A]\n");
        return 2;
    }

    prctl(PR_SET_TIMERSLACK, 1UL);
    QORBenchCurl::Global global;

    // The filled mailboxes' last poll time is their first request: they
    // drop at the first sweep at least L later (the dispatcher sweeps every
    // L / 4, between 10 ms and 1 s).
    const std::int64_t t0 = QORBenchSamples::NowNs();
    const long long periodMs = std::clamp(lingerMs / 4, 10LL, 1000LL);
    bool filled = false;
    if (empty) {
        filled = Fill(mailboxes, connections, std::string(), [&](long long i) {
            return base + "/msgdispatcher/expire" + std::to_string(i);
        });
    } else {
        filled = Fill(mailboxes * messages, connections, std::string(std::size_t(bytes), 'x'),
                      [&](long long i) {
                          return base + "/msgreceiver/peer/expire" + std::to_string(i % mailboxes);
                      });
    }
    if (!filled) return 1;
    const std::int64_t fillEnd = QORBenchSamples::NowNs();
    const std::int64_t from = t0 + (lingerMs - marginMs) * 1000000;
    const std::int64_t until = t0 + (lingerMs + periodMs + marginMs) * 1000000;
    if (fillEnd > from) {
        std::fprintf(stderr,
                     "qor-bench-sweep: the fill took %.2f s, past the window's start at %.2f s: "
                     "raise --linger-ms\n",
                     double(fillEnd - t0) / 1e9, double(from - t0) / 1e9);
        return 1;
    }

    QORBenchCurl send(kProgram);
    const std::string probe(64, 'p');
    const std::string sendUrl = base + "/msgreceiver/peer/probe";
    const std::string pollUrl = base + "/msgdispatcher/probe";
    std::string answer;
    // One handle for both: the poll's lease is acknowledged by the next send
    // on the same connection.
    send.KeepAnswer(&answer);
    auto request = [&](const std::string& url, const std::string& body, const char* what) {
        send.Url(url);
        send.Body(body.data(), body.size());
        answer.clear();
        if (send.Perform()) return true;
        send.SayFailed(what);
        return false;
    };
    // Warm: the connection and the probe mailbox exist before the window.
    if (!request(sendUrl, probe, "a send") || !request(pollUrl, std::string(), "a poll")) return 1;

    QORBenchSamples rounds;
    long long late = 0;
    std::int64_t due = std::max<std::int64_t>(QORBenchSamples::NowNs(), from - 200000000);
    while (due < until) {
        // Sleeps until shortly before the round is due, then spins: a
        // sleep alone wakes up to the timer slack late.
        for (std::int64_t wait; (wait = due - QORBenchSamples::NowNs()) > 0;) {
            if (wait > 400000) std::this_thread::sleep_for(std::chrono::nanoseconds(wait - 300000));
        }
        if (!request(sendUrl, probe, "a send") || !request(pollUrl, std::string(), "a poll"))
            return 1;
        if (answer != probe) {
            std::fprintf(stderr, "qor-bench-sweep: the poll answered %zu bytes, not the probe\n",
                         answer.size());
            return 1;
        }
        const std::int64_t end = QORBenchSamples::NowNs();
        if (due >= from) {
            rounds.Add(double(end - due) / 1e3);
            if (end > due + intervalUs * 1000) ++late;
        }
        due += intervalUs * 1000;
    }

    std::string metrics;
    QORBenchCurl get(kProgram);
    // A plain GET, without the POST's headers.
    curl_easy_setopt(get.Handle(), CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(get.Handle(), CURLOPT_HTTPHEADER, nullptr);
    get.Url(base + "/metrics");
    get.KeepAnswer(&metrics);
    if (!get.Perform()) {
        get.SayFailed("GET /metrics");
        return 1;
    }

    std::printf("fill_seconds=%.3f\nrounds=%zu\nlate_rounds=%lld\n", double(fillEnd - t0) / 1e9,
                rounds.Count(), late);
    std::printf("round_us_p50=%.1f\nround_us_p99=%.1f\nround_us_p999=%.1f\nround_us_max=%.1f\n",
                rounds.Percentile(50), rounds.Percentile(99), rounds.Percentile(99.9),
                rounds.Percentile(100));
    std::printf("mailboxes_dropped=%.0f\nmessages_dropped=%.0f\nqueued_bytes=%.0f\n",
                Metric(metrics, "qor_dispatcher_mailboxes_dropped_total"),
                Metric(metrics, "qor_dispatcher_messages_dropped_total"),
                Metric(metrics, "qor_dispatcher_queued_bytes"));
    return 0;
}
