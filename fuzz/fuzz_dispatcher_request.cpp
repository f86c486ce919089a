// fuzz_dispatcher_request - the dispatcher's request handling, fed raw
// bytes over a loopback socket.
//
// One embedded dispatcher for the whole run (Beast's parser, the routes,
// the store, the answers: all of it as it runs), a connection of its own
// per input: the input is written, the write side shut, and the answer
// read until the dispatcher closes (bounded). A poll is held for
// kHoldMs, so the hold is short. The dispatcher must not fail, and must
// still answer /healthz after the input.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "dispatcher/QORMsgDispatcher.h"

namespace {

constexpr std::uint32_t kHoldMs = 20;
constexpr int kReadLimitMs = 2000;
constexpr int kConnectAttempts = 50;

QORMsgDispatcher* dispatcher = nullptr;
std::uint16_t port = 0;

// A connection to the dispatcher. Closed with a reset (linger 0), so that
// thousands of runs leave no TIME_WAIT sockets to run out of ports with; a
// refused connect (the listener's backlog full for a moment) is tried again.
int Connect() {
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        const linger reset{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

// Writes `bytes`, shuts the write side and reads until the peer closes or
// kReadLimitMs passes. Answers what was read.
std::string Exchange(const std::string& bytes) {
    const int fd = Connect();
    if (fd < 0) {
        std::fprintf(stderr, "fuzz_dispatcher_request: cannot connect\n");
        std::abort();
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the dispatcher may close on a bad request
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::string answer;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    QORMsgDispatcher::Settings settings;
    settings.port = 0;
    settings.pathPrefix = "p2p";
    settings.holdMs = kHoldMs;
    settings.readTimeoutMs = 500;
    settings.maxBodyBytes = 1 << 20;
    settings.logSink = [](const std::string&) {};
    dispatcher = new QORMsgDispatcher(settings);
    std::string error;
    if (!dispatcher->Start(&error)) {
        std::fprintf(stderr, "fuzz_dispatcher_request: %s\n", error.c_str());
        std::abort();
    }
    port = dispatcher->Port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Exchange(std::string(reinterpret_cast<const char*>(data), size));
    const std::string health =
        Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (health.rfind("HTTP/1.1 200", 0) != 0) {
        std::fprintf(stderr, "fuzz_dispatcher_request: /healthz answered [%s]\n", health.c_str());
        std::abort();
    }
    return 0;
}
