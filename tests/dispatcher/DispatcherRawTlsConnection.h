// DispatcherRawTlsConnection.h - a TLS connection to a dispatcher on
// loopback that sends bytes as they are, for requests no HTTP client
// sends; every read is bounded. The server's certificate is not checked:
// what is under test is what the dispatcher does with the bytes.
#pragma once

#include <openssl/ssl.h>

#include <csignal>

#include <string>

#include "tests/dispatcher/DispatcherRawConnection.h"

class RawTlsConnection {
  public:
    explicit RawTlsConnection(std::uint16_t port)
        : tcp_(port), ctx_(SSL_CTX_new(TLS_client_method())) {
        if (!tcp_.Connected() || !ctx_) return;
        // OpenSSL writes with write(): a dispatcher that has answered and
        // closed would end the test program with SIGPIPE instead of an error.
        ::signal(SIGPIPE, SIG_IGN);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, tcp_.Fd());
        handshaken_ = SSL_connect(ssl_) == 1;
    }
    ~RawTlsConnection() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    bool Connected() const { return handshaken_; }
    bool Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (handshaken_ && sent < bytes.size()) {
            const int n =
                SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return handshaken_;
    }
    // Reads until the dispatcher closes the connection (or the socket's
    // read bound passes).
    std::string ReadToClose() {
        std::string out;
        char buf[4096];
        while (handshaken_) {
            const int n = SSL_read(ssl_, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    RawTlsConnection(const RawTlsConnection&) = delete;
    RawTlsConnection& operator=(const RawTlsConnection&) = delete;

  private:
    RawConnection tcp_;
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
    bool handshaken_ = false;
};
