// SoakPeer.cpp - one peer of the soak (scripts/soak.sh), a host-API
// process that either sends or receives and logs every message, so that
// the soak can account for each one across kills and restarts.
//
//   soak_peer send NAME URL LOG TARGETS COUNT GROUP_EVERY INTERVAL_MS
//   soak_peer recv NAME URL LOG
//
// A sender sends COUNT messages, numbered from where its log ends (a
// sender killed and started again goes on), round-robin to the comma-
// separated TARGETS and every GROUP_EVERYth to the group, one each
// INTERVAL_MS. Each message is a header line
//     SOAK sender=NAME seq=N to=TARGET size=L crc=C
// followed by L bytes made from (NAME, N): mostly small, some of several
// kilobytes, some of several chunks. Its log gets two lines per send,
// each written and flushed at once:
//     TIME_MS begin N TARGET CHUNKS             before the send
//     TIME_MS sent N TARGET ok|failed TAKEN [WHY]   once it returned
// (TAKEN: the chunks the dispatcher took). A send cut short by a kill has
// no "sent" line, and a sender started again goes on after the last
// "begin", so that it never sends a number twice.
// A receiver logs "TIME_MS start" when it starts, "TIME_MS ready" once
// open, and "TIME_MS recv SENDER N TARGET ok|corrupt" per message, flushed
// before the handler returns; it runs until SIGTERM or SIGINT. The "start"
// lines split its log into runs, so that the soak can tell which run of a
// receiver had a message when it was killed.
// Both retry Open until the dispatcher answers (it may be restarting).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/QORP2PCoreSettings.h"
#include "platform/p2p/QORP2PHost.h"
#include "platform/p2p/QORP2PWire.h"
#include "platform/threads/QORMainLoop.h"

namespace {

constexpr int kOpenAttempts = 600;  // 100 ms apart: a minute
constexpr int kOpenRetryMs = 100;

std::atomic<bool> stopping{false};

void OnSignal(int) {
    stopping.store(true);
    QORMainLoop::Quit(0);
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A small deterministic generator, seeded from the sender and the number.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint64_t Seed(const std::string& sender, long seq) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : sender) h = (h ^ c) * 1099511628211ull;
    return Mix(h ^ static_cast<uint64_t>(seq));
}

// Sizes: most small, some of a few kilobytes, a tenth of several chunks
// (the soak sets QOR_P2P_CHUNK_BYTES to 16 KiB).
std::size_t SizeFor(uint64_t seed) {
    const uint64_t pick = seed % 100;
    const uint64_t r = Mix(seed);
    if (pick < 60) return 1 + r % 500;
    if (pick < 90) return 1000 + r % 8000;
    return 20000 + r % 100000;
}

std::string Body(uint64_t seed, std::size_t size) {
    std::string body(size, '\0');
    uint64_t x = seed;
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 8 == 0) x = Mix(x);
        body[i] = static_cast<char>(x >> (8 * (i % 8)));
    }
    return body;
}

std::string Header(const std::string& sender, long seq, const std::string& to, std::size_t size,
                   uint32_t crc) {
    char text[512];
    std::snprintf(text, sizeof text, "SOAK sender=%s seq=%ld to=%s size=%zu crc=%08x\n",
                  sender.c_str(), seq, to.c_str(), size, crc);
    return text;
}

bool OpenWithRetry(QORP2PHost& host, const std::string& name, const std::string& url,
                   QORP2PMessageHandler handler) {
    std::string error;
    for (int i = 0; i < kOpenAttempts && !stopping.load(); ++i) {
        if (host.Open(name.c_str(), url.c_str(), handler, &error)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpenRetryMs));
    }
    std::fprintf(stderr, "soak_peer %s: cannot open: %s\n", name.c_str(), error.c_str());
    return false;
}

// The highest N of the log's "begin N" and "sent N" lines, or 0.
long LastBegun(const std::string& log) {
    std::ifstream in(log);
    std::string line;
    long last = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long long time = 0;
        std::string what;
        long seq = 0;
        if (fields >> time >> what >> seq && (what == "begin" || what == "sent"))
            last = std::max(last, seq);
    }
    return last;
}

int Send(const std::string& name, const std::string& url, const std::string& log,
         const std::string& targetList, long count, long groupEvery, int intervalMs) {
    std::vector<std::string> targets;
    std::stringstream list(targetList);
    for (std::string t; std::getline(list, t, ',');)
        if (!t.empty()) targets.push_back(t);
    if (targets.empty()) return 2;
    QORP2PHost host;
    if (!OpenWithRetry(host, name, url, [](const QORP2PReceivedMessage&) {})) return 3;
    const long first = LastBegun(log) + 1;
    std::FILE* out = std::fopen(log.c_str(), "a");
    if (!out) return 2;
    std::size_t taken = 0;
    host.SetProgressHandler([&taken](std::size_t, std::size_t) { ++taken; });
    const std::size_t chunkBytes = QORP2PCoreSettings::Get().chunkBytes;
    for (long seq = first; seq <= count && !stopping.load(); ++seq) {
        const bool toGroup = groupEvery > 0 && seq % groupEvery == 0;
        const std::string to = toGroup ? "group" : targets[seq % targets.size()];
        const uint64_t seed = Seed(name, seq);
        const std::string body = Body(seed, SizeFor(seed));
        const uint32_t crc = QORP2PWire::Crc32(body.data(), body.size());
        const std::string message = Header(name, seq, to, body.size(), crc) + body;
        std::fprintf(out, "%lld begin %ld %s %zu\n", NowMs(), seq, to.c_str(),
                     (message.size() + chunkBytes - 1) / chunkBytes);
        std::fflush(out);
        taken = 0;
        std::string why;
        const HRESULT hr =
            toGroup ? host.SendToGroup("soak", "bin", message.data(), message.size(), &why)
                    : host.SendToPeer(to.c_str(), "soak", "bin", message.data(), message.size(),
                                      &why);
        std::replace_if(why.begin(), why.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        std::fprintf(out, "%lld sent %ld %s %s %zu %s\n", NowMs(), seq, to.c_str(),
                     SUCCEEDED(hr) ? "ok" : "failed", taken, SUCCEEDED(hr) ? "" : why.c_str());
        std::fflush(out);
        QORMainLoop::RunFor(intervalMs);
    }
    std::fclose(out);
    host.Close();
    return 0;
}

int Receive(const std::string& name, const std::string& url, const std::string& log) {
    std::FILE* out = std::fopen(log.c_str(), "a");
    if (!out) return 2;
    std::fprintf(out, "%lld start\n", NowMs());
    std::fflush(out);
    auto onMessage = [out](const QORP2PReceivedMessage& m) {
        const std::string text(m.data, m.length);
        const std::size_t end = text.find('\n');
        char sender[256] = {};
        char to[256] = {};
        long seq = 0;
        std::size_t size = 0;
        unsigned crc = 0;
        bool ok = end != std::string::npos &&
                  std::sscanf(text.c_str(), "SOAK sender=%255s seq=%ld to=%255s size=%zu crc=%x",
                              sender, &seq, to, &size, &crc) == 5;
        if (ok) {
            const char* body = m.data + end + 1;
            const std::size_t bodyLength = m.length - end - 1;
            ok = bodyLength == size && QORP2PWire::Crc32(body, bodyLength) == crc &&
                 std::string(sender) == (m.sender ? m.sender : "");
        }
        std::fprintf(out, "%lld recv %s %ld %s %s\n", NowMs(), sender[0] ? sender : "?", seq,
                     to[0] ? to : "?", ok ? "ok" : "corrupt");
        std::fflush(out);
    };
    QORP2PHost host;
    if (!OpenWithRetry(host, name, url, onMessage)) return 3;
    std::fprintf(out, "%lld ready\n", NowMs());
    std::fflush(out);
    while (!stopping.load()) QORMainLoop::RunFor(200);
    host.Close();
    std::fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "send" && argc == 9)
        return Send(argv[2], argv[3], argv[4], argv[5], std::atol(argv[6]), std::atol(argv[7]),
                    std::atoi(argv[8]));
    if (mode == "recv" && argc == 5) return Receive(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: soak_peer send NAME URL LOG TARGETS COUNT GROUP_EVERY INTERVAL_MS\n"
                 "       soak_peer recv NAME URL LOG\n");
    return 2;
}
