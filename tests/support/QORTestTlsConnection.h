// QORTestTlsConnection.h - one TLS connection to 127.0.0.1:PORT that sends
// the bytes a test gives it as they are: for the requests that libcurl will
// not send (a smuggling attempt, a client that resets mid-answer). The
// server's certificate is verified against a CA file and the address
// 127.0.0.1. Every read is bounded. Not thread-safe.
#pragma once

#include <chrono>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class QORTestTlsConnection {
  public:
    // Connects and completes the handshake; Error() says why not.
    QORTestTlsConnection(int port, const std::string& caFile,
                         std::chrono::milliseconds readBound = std::chrono::seconds(10));
    ~QORTestTlsConnection();
    QORTestTlsConnection(const QORTestTlsConnection&) = delete;
    QORTestTlsConnection& operator=(const QORTestTlsConnection&) = delete;

    bool Connected() const { return ssl_ != nullptr && error_.empty(); }
    const std::string& Error() const { return error_; }

    bool Send(const std::string& bytes);
    // ReadSome waits (boundedly) for the first bytes of the answer and gives
    // them; empty when none came.
    std::string ReadSome();
    // ReadToClose reads until the server closes (or the bound passes).
    std::string ReadToClose();
    // Reset drops the connection as a crashed client does: a TCP reset, no
    // TLS close_notify. The object is closed afterwards.
    void Reset();

  private:
    int fd_ = -1;             // the TCP socket; owned
    SSL_CTX* ctx_ = nullptr;  // owned
    SSL* ssl_ = nullptr;      // owned; null when not connected
    std::string error_;       // why the connection failed, else empty
};
