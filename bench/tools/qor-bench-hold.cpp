// qor-bench-hold: opens N connections to a server on 127.0.0.1 and sends
// each one poll that the server holds, for the memory a held poll costs.
// Connection i asks for TARGET_PREFIX + "hold" + i (a mailbox each).
//
//   qor-bench-hold --port P --target-prefix /p2p/msgdispatcher/ --count N
//                  [--partial] [--seconds S]
//
// --partial sends each request head without its final blank line, so that a
// server that answers at once (nginx) holds the connection and its buffers
// instead. Prints "held=N" once every request is written, then keeps the
// connections open for S seconds (the caller usually ends it sooner).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/QORBenchOptions.h"
#include "bench/support/QORBenchSamples.h"
#include "bench/support/QORBenchFileLimit.h"

int main(int argc, char** argv) {
    QORBenchOptions options(argc, argv);
    const long long port = options.Number("port", 0);
    const std::string prefix = options.Text("target-prefix", "/msgdispatcher/");
    const long long count = options.Number("count", 1000);
    const long long seconds = options.Number("seconds", 60);
    const bool partial = options.Has("partial");
    options.RejectUnknown();
    if (port <= 0 || port > 65535 || count <= 0) {
        std::fprintf(stderr, "usage: qor-bench-hold --port P --target-prefix T --count N\n");
        return 2;
    }
    QORBenchRaiseFileLimit(std::size_t(count));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> sockets;
    for (long long i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "qor-bench-hold: connection %lld: %s\n", i + 1,
                         std::strerror(errno));
            return 1;
        }
        const std::string request = "POST " + prefix + "hold" + std::to_string(i) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n" +
                                    (partial ? "" : "\r\n");
        if (write(fd, request.data(), request.size()) != ssize_t(request.size())) {
            std::fprintf(stderr, "qor-bench-hold: write %lld: %s\n", i + 1, std::strerror(errno));
            return 1;
        }
        sockets.push_back(fd);
    }
    std::printf("held=%lld\n", count);
    std::fflush(stdout);

    // An answer that comes early (a hold that ended) is not read: the
    // connection stays as it is.
    const std::int64_t end = QORBenchSamples::NowNs() + seconds * 1000000000;
    while (QORBenchSamples::NowNs() < end) poll(nullptr, 0, 200);
    for (int fd : sockets) close(fd);
    return 0;
}
