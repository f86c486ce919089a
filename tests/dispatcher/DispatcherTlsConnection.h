// DispatcherTlsConnection.h - a TLS client connection to a dispatcher on
// loopback, made with OpenSSL, for what libcurl does not let a test choose:
// the highest version and the TLS 1.2 suites offered, a renegotiation, the
// bytes of a ClientHello. Every read is bounded. The server's certificate
// is not verified: these tests are about what the two sides agree on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

class TlsConnection {
  public:
    // What the client offers: `maxVersion` (TLS1_2_VERSION, ...; 0: the
    // highest it has), and for TLS 1.2 the OpenSSL cipher list `ciphers`
    // ("": OpenSSL's default).
    TlsConnection(std::uint16_t port, int maxVersion = 0, const std::string& ciphers = {})
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)), ctx_(SSL_CTX_new(TLS_client_method())) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};  // every read below is bounded
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error_ = "connect failed";
            return;
        }
        if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
        // The client offers what the test asks for, even suites that its
        // own defaults would leave out.
        SSL_CTX_set_security_level(ctx_, 0);
        if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx_, ciphers.c_str()) != 1) {
            error_ = "this OpenSSL does not know " + ciphers;
            return;
        }
        // OpenSSL writes with write(): a dispatcher that has answered and
        // closed would end the test program with SIGPIPE instead of an error.
        ::signal(SIGPIPE, SIG_IGN);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
    }
    ~TlsConnection() {
        if (ssl_) SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
    }

    // Handshake: true when the server agreed; else Error() says why.
    bool Handshake() {
        if (!ssl_) return false;
        if (SSL_connect(ssl_) == 1) return true;
        error_ = "handshake failed: " + Errors();
        return false;
    }
    // The suite agreed on, in OpenSSL's naming.
    std::string Cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

    // Renegotiate starts a new handshake on the connection: true when the
    // server went through with it.
    bool Renegotiate() {
        if (SSL_renegotiate(ssl_) != 1) {
            error_ = "could not start a renegotiation: " + Errors();
            return false;
        }
        if (SSL_do_handshake(ssl_) == 1) return true;
        error_ = "renegotiation failed: " + Errors();
        return false;
    }

    bool Send(const std::string& bytes) {
        return ssl_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                           static_cast<int>(bytes.size());
    }
    // Reads until the server closes the connection (or the bound passes).
    std::string ReadToClose() {
        std::string out;
        char buf[4096];
        int n;
        while (ssl_ && (n = SSL_read(ssl_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

    const std::string& Error() const { return error_; }

    // ClientHello: the first bytes a TLS client sends, made without a
    // connection.
    static std::string ClientHello() {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL* ssl = SSL_new(ctx);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, in, out);
        SSL_connect(ssl);  // wants to read the answer: the hello is out
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        std::string hello(data, static_cast<std::size_t>(size > 0 ? size : 0));
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        return hello;
    }

    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

  private:
    static std::string Errors() {
        std::string out;
        while (const unsigned long e = ERR_get_error()) {
            char text[256];
            ERR_error_string_n(e, text, sizeof text);
            if (!out.empty()) out += "; ";
            out += text;
        }
        return out.empty() ? "no reason given" : out;
    }

    int fd_;
    SSL_CTX* ctx_;
    SSL* ssl_ = nullptr;
    std::string error_;
};
