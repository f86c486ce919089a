// QORTestTlsConnection.h - one TLS client connection to 127.0.0.1:PORT, made
// with OpenSSL, for what libcurl does not let a test do: send bytes as they
// are (a smuggling attempt, a trailer no client sends), drop the connection
// as a crashed client does, choose the highest version and the TLS 1.2
// suites offered, renegotiate, or take the bytes of a ClientHello.
//
// With a CA file, the server's certificate is verified against it and the
// address 127.0.0.1; without one it is not looked at, for tests of what the
// two sides agree on or of what a server does with the bytes. Every read,
// the handshake's too, is bounded. Not thread-safe.
#pragma once

#include <chrono>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class QORTestTlsConnection {
  public:
    struct Options {
        // PEM CAs that verify the server; empty: the server is not verified.
        std::string caFile;
        // The highest version offered (TLS1_2_VERSION, ...); 0: the highest
        // this OpenSSL has.
        int maxVersion = 0;
        // OpenSSL's cipher list for TLS 1.2, offered even where OpenSSL's own
        // security level would leave a suite out; empty: OpenSSL's default.
        std::string ciphers;
        // How long any one read may wait.
        std::chrono::milliseconds readBound = std::chrono::seconds(10);
    };

    // Connects and completes the handshake; Connected() says whether it
    // did, Error() why not (OpenSSL's reasons included).
    QORTestTlsConnection(int port, Options options);
    // A connection that verifies the server against `caFile`.
    QORTestTlsConnection(int port, const std::string& caFile,
                         std::chrono::milliseconds readBound = std::chrono::seconds(10));
    ~QORTestTlsConnection();
    QORTestTlsConnection(const QORTestTlsConnection&) = delete;
    QORTestTlsConnection& operator=(const QORTestTlsConnection&) = delete;

    bool Connected() const { return ssl_ != nullptr && error_.empty(); }
    const std::string& Error() const { return error_; }
    // Cipher gives the suite agreed on, in OpenSSL's naming; empty when
    // not connected.
    std::string Cipher() const;

    // Send writes all of `bytes`; false when the connection failed first.
    bool Send(const std::string& bytes);
    // ReadSome waits (boundedly) for the first bytes of the answer and gives
    // them; empty when none came.
    std::string ReadSome();
    // ReadToClose reads until the server closes (or the bound passes).
    std::string ReadToClose();
    // Renegotiate starts a new handshake on the connection: true when the
    // server went through with it; else Error() says why.
    bool Renegotiate();
    // Reset drops the connection as a crashed client does: a TCP reset, no
    // TLS close_notify. The object is closed afterwards.
    void Reset();

    // ClientHello gives the first bytes a TLS client sends, made without a
    // connection.
    static std::string ClientHello();

  private:
    int fd_ = -1;             // the TCP socket; owned
    SSL_CTX* ctx_ = nullptr;  // owned
    SSL* ssl_ = nullptr;      // owned; null when not connected
    std::string error_;       // why the connection (or the last renegotiation) failed
};
