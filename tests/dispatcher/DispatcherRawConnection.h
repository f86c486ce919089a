// DispatcherRawConnection.h - a plain TCP connection to a dispatcher on
// loopback, for the requests libcurl will not send; every read is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

class RawConnection {
  public:
    // `receiveBuffer`, when not 0, is the socket's SO_RCVBUF, set before
    // connecting so that the window the dispatcher writes into stays small.
    explicit RawConnection(std::uint16_t port, int readTimeoutSeconds = 10, int receiveBuffer = 0)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        timeval tv{readTimeoutSeconds, 0};  // every read below is bounded
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawConnection() { ::close(fd_); }
    bool Connected() const { return connected_; }
    int Fd() const { return fd_; }
    bool Send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Reads byte by byte until `end` has arrived (or the bound passes).
    std::string ReadUntil(const std::string& end) {
        std::string out;
        char c;
        while (out.size() < 4096 && ::recv(fd_, &c, 1, 0) == 1) {
            out.push_back(c);
            if (out.size() >= end.size() &&
                out.compare(out.size() - end.size(), end.size(), end) == 0)
                break;
        }
        return out;
    }
    // Reads until the dispatcher closes the connection (or the bound passes).
    std::string ReadToClose() {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Whether the dispatcher has closed the connection: a read ends with
    // nothing (or a reset) within the bound, rather than timing out.
    bool ClosedByPeer() {
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Flood sends `start`, then `unit` again and again, until `maxBytes`
    // are sent, `bound` has passed, or the dispatcher answers or closes
    // (what it sends is read meanwhile, so that its answer is not lost to a
    // reset): the answer read, and the bytes sent in `sent`.
    std::string Flood(const std::string& start, const std::string& unit, std::size_t maxBytes,
                      std::chrono::milliseconds bound, std::size_t* sent) {
        constexpr std::size_t kBlock = 64 * 1024;
        const auto until = std::chrono::steady_clock::now() + bound;
        std::string block;
        while (block.size() < kBlock) block += unit;
        std::string pending = start;
        *sent = 0;
        while (*sent < maxBytes && std::chrono::steady_clock::now() < until) {
            if (pending.size() < kBlock) pending += block;
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;  // an answer, or the close
            const ssize_t n =
                ::send(fd_, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            *sent += static_cast<std::size_t>(n);
            pending.erase(0, static_cast<std::size_t>(n));
        }
        ::shutdown(fd_, SHUT_WR);  // the dispatcher's drain then ends at once
        return ReadToClose();
    }

    // The status codes of the answers in `stream`, in order: each answer's
    // head is read up to its blank line, then Content-Length bytes skipped.
    static std::vector<int> Statuses(const std::string& stream) {
        std::vector<int> statuses;
        std::size_t at = 0;
        while (stream.compare(at, 9, "HTTP/1.1 ") == 0) {
            const std::size_t headEnd = stream.find("\r\n\r\n", at);
            if (headEnd == std::string::npos) break;
            statuses.push_back(std::atoi(stream.c_str() + at + 9));
            std::size_t length = 0;
            const std::size_t field = stream.find("Content-Length: ", at);
            if (field != std::string::npos && field < headEnd)
                length = std::strtoul(stream.c_str() + field + 16, nullptr, 10);
            at = headEnd + 4 + length;
        }
        return statuses;
    }

    // The bodies of the answers in `stream`, in order, as Statuses walks them.
    static std::vector<std::string> Bodies(const std::string& stream) {
        std::vector<std::string> bodies;
        std::size_t at = 0;
        while (stream.compare(at, 9, "HTTP/1.1 ") == 0) {
            const std::size_t headEnd = stream.find("\r\n\r\n", at);
            if (headEnd == std::string::npos) break;
            std::size_t length = 0;
            const std::size_t field = stream.find("Content-Length: ", at);
            if (field != std::string::npos && field < headEnd)
                length = std::strtoul(stream.c_str() + field + 16, nullptr, 10);
            bodies.push_back(stream.substr(headEnd + 4, length));
            at = headEnd + 4 + length;
        }
        return bodies;
    }

    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

  private:
    int fd_;
    bool connected_ = false;
};
