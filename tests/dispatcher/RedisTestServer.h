// RedisTestServer.h - a private redis-server (the Debian package) for one
// test: on a Unix socket in a temporary folder, removed with everything in
// it at the end, and on a loopback TCP port only when the test asks for
// one. Never a system instance.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class RedisTestServer {
  public:
    struct Options {
        bool appendOnly = false;       // AOF on, fsync'ed on every write (appendfsync always)
        std::string fsync = "always";  // appendfsync, when appendOnly
        int tcpPort = 0;               // also listen on 127.0.0.1:tcpPort (0: no TCP)
    };

    explicit RedisTestServer(Options options) : options_(std::move(options)) {
        char tmpl[] = "/tmp/qor-redis-test-XXXXXX";
        if (::mkdtemp(tmpl)) dir_ = tmpl;
    }
    RedisTestServer() : RedisTestServer(Options{}) {}
    ~RedisTestServer() {
        Stop(SIGTERM);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // Start runs redis-server and waits (boundedly) until it answers PING.
    // With the same folder, a restart reads back its append-only file.
    bool Start() {
        if (dir_.empty() || pid_ > 0) return false;
        std::vector<std::string> args = {"redis-server",
                                         "--bind",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(options_.tcpPort),
                                         "--unixsocket",
                                         Socket(),
                                         "--unixsocketperm",
                                         "700",
                                         "--dir",
                                         dir_,
                                         "--save",
                                         "",
                                         "--appendonly",
                                         options_.appendOnly ? "yes" : "no",
                                         "--appendfsync",
                                         options_.fsync,
                                         "--logfile",
                                         dir_ + "/redis.log"};
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("redis-server", argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            if (Ping()) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // it died: redis-server missing or refused its settings
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Stop sends `sig` (SIGKILL for a crash) and reaps the process.
    void Stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::string Socket() const { return dir_ + "/redis.sock"; }
    // The dispatcher's store setting for this server.
    std::string Url() const { return "unix://" + Socket(); }
    // Where it listens on TCP: "127.0.0.1:PORT"; empty without Options::tcpPort.
    std::string TcpAddress() const {
        return options_.tcpPort ? "127.0.0.1:" + std::to_string(options_.tcpPort) : "";
    }
    const std::string& Dir() const { return dir_; }
    pid_t Pid() const { return pid_; }  // -1 when not running

    // Ping: true when the server answers PING on its socket within a second.
    bool Ping() const {
        int fd = Connect();
        if (fd < 0) return false;
        bool ok = false;
        if (::send(fd, "PING\r\n", 6, MSG_NOSIGNAL) == 6) {
            char buf[16] = {};
            ok = ::recv(fd, buf, sizeof buf - 1, 0) > 0 && std::strncmp(buf, "+PONG", 5) == 0;
        }
        ::close(fd);
        return ok;
    }

    // FlushAll empties every database, as a Redis that lost its data under
    // a connection that stayed up; true when the server said OK.
    bool FlushAll() const { return SaysOk("FLUSHALL\r\n"); }
    // FlushFunctions removes every Function library (the keys stay), as a
    // Redis that forgot the store's functions under a connection that
    // stayed up; true when the server said OK.
    bool FlushFunctions() const { return SaysOk("FUNCTION FLUSH\r\n"); }

    // Info returns one field of INFO (for instance "connected_clients"),
    // empty when the server does not answer.
    std::string Info(const std::string& field) const {
        int fd = Connect();
        if (fd < 0) return {};
        std::string reply;
        if (::send(fd, "INFO\r\n", 6, MSG_NOSIGNAL) == 6) {
            char buf[4096];
            ssize_t n;
            // A bulk reply; read until the field's line is complete or it ends.
            while (reply.size() < (1 << 20) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
                reply.append(buf, static_cast<std::size_t>(n));
                auto at = reply.find("\r\n" + field + ":");
                if (at != std::string::npos && reply.find("\r\n", at + 2) != std::string::npos)
                    break;
            }
        }
        ::close(fd);
        auto at = reply.find("\r\n" + field + ":");
        if (at == std::string::npos) return {};
        at += 3 + field.size();
        return reply.substr(at, reply.find("\r\n", at) - at);
    }

    RedisTestServer(const RedisTestServer&) = delete;
    RedisTestServer& operator=(const RedisTestServer&) = delete;

  private:
    // SaysOk sends one inline command; true when the server answered +OK.
    bool SaysOk(std::string_view command) const {
        int fd = Connect();
        if (fd < 0) return false;
        bool ok = false;
        if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(command.size())) {
            char buf[16] = {};
            ok = ::recv(fd, buf, sizeof buf - 1, 0) > 0 && std::strncmp(buf, "+OK", 3) == 0;
        }
        ::close(fd);
        return ok;
    }

    // A connection to the socket whose reads give up after a second; -1 if none.
    int Connect() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, Socket().c_str(), sizeof addr.sun_path - 1);
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    Options options_;
    std::string dir_;
    pid_t pid_ = -1;
};
