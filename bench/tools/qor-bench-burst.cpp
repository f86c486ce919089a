// qor-bench-burst: opens N connections to the dispatcher on 127.0.0.1 at
// once, as peers reconnecting after a restart do, writes one poll on each
// as soon as it is connected, and times until the dispatcher holds them
// all (its held_polls gauge in GET /metrics). Connection i polls
// TARGET_PREFIX + "burst" + i, a mailbox each.
//
//   qor-bench-burst --port P [--target-prefix /p2p/msgdispatcher/]
//                   [--metrics-path /metrics] [--count 10000] [--seconds 30]
//                   [--per-second R]
//
// --per-second paces the connects at R a second; without it they go as
// fast as this one thread makes them.
// Prints key=value lines: opened_ms (every connect started), connected_ms
// (every connect done and its poll written), held_ms (the gauge reached N more than before),
// failed (connections refused or reset), and the kernel's listen_overflows
// and listen_drops over the run (TcpExt in /proc/net/netstat: the whole
// machine's, so other listeners' count too). A SYN that met a full listen
// queue is sent again after a second: an overflow shows in the times too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"
#include "bench/support/QORBenchFileLimit.h"

namespace {

// Between two reads of the gauge.
constexpr int kGaugePollMs = 2;
// Unpaced, the connections made between two rounds of writing polls.
constexpr long long kConnectsBetweenWrites = 64;

// The TcpExt counter `name` of /proc/net/netstat, or -1.
long long TcpExt(const std::string& name) {
    std::ifstream in("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string key;
        std::string value;
        while (n >> key && v >> value) {
            if (key == name) return std::stoll(value);
        }
    }
    return -1;
}

sockaddr_in Loopback(long long port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The dispatcher's held_polls gauge, or -1 when it cannot be read.
long long HeldPolls(long long port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const sockaddr_in address = Loopback(port);
    std::string answer;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request =
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (write(fd, request.data(), request.size()) == ssize_t(request.size())) {
            char buffer[16384];
            for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
        }
    }
    close(fd);
    const std::string key = "\nqor_dispatcher_held_polls ";
    const auto at = answer.find(key);
    if (at == std::string::npos) return -1;
    return std::atoll(answer.c_str() + at + key.size());
}

}  // namespace

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const long long port = options.Number("port", 0);
    const std::string prefix = options.Text("target-prefix", "/p2p/msgdispatcher/");
    const std::string metrics = options.Text("metrics-path", "/metrics");
    const long long count = options.Number("count", 10000);
    const long long seconds = options.Number("seconds", 30);
    const long long perSecond = options.Number("per-second", 0);
    options.RejectUnknown();
    if (port <= 0 || port > 65535 || count <= 0 || seconds <= 0) {
        std::fprintf(stderr, "usage: qor-bench-burst --port P [--count N] [--seconds S]\n");
        return 2;
    }
    QORBenchRaiseFileLimit(std::size_t(count));
    const long long heldBefore = HeldPolls(port, metrics);
    if (heldBefore < 0) {
        std::fprintf(stderr, "qor-bench-burst: no held_polls gauge at %s\n", metrics.c_str());
        return 1;
    }
    const long long overflowsBefore = TcpExt("ListenOverflows");
    const long long dropsBefore = TcpExt("ListenDrops");

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    const sockaddr_in address = Loopback(port);
    std::vector<int> sockets;
    sockets.reserve(count);
    const std::int64_t start = QORBenchSamples::NowNs();
    const std::int64_t deadline = start + seconds * 1000000000LL;
    long long failed = 0;
    long long pending = 0;  // connecting
    long long written = 0;
    std::vector<epoll_event> events(1024);
    // Writes the poll on each connection whose connect is done, waiting up
    // to timeoutMs for the first.
    auto writeReady = [&](int timeoutMs) {
        const int n = epoll_wait(epoll, events.data(), int(events.size()), timeoutMs);
        for (int e = 0; e < n; ++e) {
            const long long i = static_cast<long long>(events[e].data.u64);
            const int fd = sockets[i];
            epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
            --pending;
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            const std::string request = "POST " + prefix + "burst" + std::to_string(i) +
                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
            if (error != 0 ||
                write(fd, request.data(), request.size()) != ssize_t(request.size())) {
                ++failed;
                continue;
            }
            ++written;
        }
    };
    for (long long i = 0; i < count; ++i) {
        // Paced: connection i not before start + i / perSecond.
        if (perSecond > 0) {
            const std::int64_t due = start + i * 1000000000LL / perSecond;
            while (QORBenchSamples::NowNs() < due) writeReady(0);
        } else if (i % kConnectsBetweenWrites == 0) {
            writeReady(0);
        }
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            std::fprintf(stderr, "qor-bench-burst: socket %lld: %s\n", i + 1, std::strerror(errno));
            return 1;
        }
        sockets.push_back(fd);
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            ++failed;
            continue;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.u64 = static_cast<std::uint64_t>(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        ++pending;
    }
    const std::int64_t openedAt = QORBenchSamples::NowNs();
    while (pending > 0 && QORBenchSamples::NowNs() < deadline) writeReady(100);
    const std::int64_t connectedAt = pending == 0 ? QORBenchSamples::NowNs() : 0;
    long long held = 0;
    std::int64_t heldAt = 0;
    while (QORBenchSamples::NowNs() < deadline) {
        held = HeldPolls(port, metrics) - heldBefore;
        if (held >= written) {
            heldAt = QORBenchSamples::NowNs();
            break;
        }
        poll(nullptr, 0, kGaugePollMs);
    }
    auto ms = [&](std::int64_t at) { return at ? (at - start) / 1e6 : -1.0; };
    std::printf("count=%lld\nfailed=%lld\nheld=%lld\n", count, failed, held);
    std::printf("opened_ms=%.1f\n", ms(openedAt));
    std::printf("connected_ms=%.1f\nheld_ms=%.1f\n", ms(connectedAt), ms(heldAt));
    std::printf("listen_overflows=%lld\nlisten_drops=%lld\n",
                TcpExt("ListenOverflows") - overflowsBefore, TcpExt("ListenDrops") - dropsBefore);
    std::fflush(stdout);
    for (int fd : sockets) close(fd);
    close(epoll);
    return failed == 0 && heldAt != 0 ? 0 : 1;
}
