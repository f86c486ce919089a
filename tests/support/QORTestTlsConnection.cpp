/*
 * Drives one blocking TLS client connection over a loopback TCP socket. The constructor does all
 * the setup in order (connect, context, handshake) and returns early on failure with the reason in
 * error_. The I/O methods check Connected() first, so once error_ is set, even by a failed
 * renegotiation, they refuse to work. ClientHello shares none of this state and runs against
 * memory buffers instead of a socket.
 */
#include "tests/support/QORTestTlsConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>

namespace {

// What OpenSSL's error queue says, emptied: a failure leaves several
// entries, and the next step must not read this one's.
std::string OpenSslError(const std::string& what) {
    std::string out;
    // ERR_get_error removes the oldest entry and gives 0 once the queue is empty.
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        if (!out.empty()) out += "; ";
        out += text;
    }
    // A read that times out may queue nothing, which then gives "handshake failed: no reason
    // given".
    return what + ": " + (out.empty() ? "no reason given" : out);
}

}  // namespace

QORTestTlsConnection::QORTestTlsConnection(int port, const std::string& caFile,
                                           std::chrono::milliseconds readBound)
    : QORTestTlsConnection(port, Options{caFile, 0, {}, readBound}) {}

QORTestTlsConnection::QORTestTlsConnection(int port, Options options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error_ = "cannot connect to 127.0.0.1:" + std::to_string(port);
        return;
    }
    // Every read below, the handshake's too, is bounded.
    const auto ms = options.readBound.count();
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    timeval bound{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        error_ = OpenSslError("TLS context");
        return;
    }
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
    // The client offers what the test asks for, even suites that its own
    // defaults would leave out.
    if (options.maxVersion != 0 || !options.ciphers.empty()) SSL_CTX_set_security_level(ctx_, 0);
    // This list does not govern TLS 1.3 suites, so a test that wants one of these suites used must
    // also cap maxVersion at TLS 1.2.
    if (!options.ciphers.empty() && SSL_CTX_set_cipher_list(ctx_, options.ciphers.c_str()) != 1) {
        error_ = OpenSslError("this OpenSSL does not know " + options.ciphers);
        return;
    }
    if (!options.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx_, options.caFile.c_str(), nullptr) != 1) {
            error_ = OpenSslError("CA file " + options.caFile);
            return;
        }
        // Without SSL_VERIFY_PEER a client completes the handshake even when the chain does not
        // verify.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    // OpenSSL writes with write(): a server that has answered and closed
    // would end the test program with SIGPIPE instead of an error.
    ::signal(SIGPIPE, SIG_IGN);
    SSL* ssl = SSL_new(ctx_);
    // Chain verification alone accepts any host's certificate from this CA; this also ties it to
    // the address, and must be set before the handshake.
    if (!options.caFile.empty()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd_);
    if (SSL_connect(ssl) != 1) {
        error_ = OpenSslError("handshake failed");
        SSL_free(ssl);
        return;
    }
    // Set only after a completed handshake, so ssl_ stays null on every earlier return; the
    // destructor still frees ctx_ and fd_.
    ssl_ = ssl;
}

QORTestTlsConnection::~QORTestTlsConnection() {
    if (ssl_) SSL_free(ssl_);  // no close_notify: the tests do not wait for one
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::string QORTestTlsConnection::Cipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

bool QORTestTlsConnection::Send(const std::string& bytes) {
    if (!Connected()) return false;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string QORTestTlsConnection::ReadSome() {
    if (!Connected()) return {};
    char buffer[4096];
    // A close, a timeout and an error all end as an empty string. What does not fit stays in
    // OpenSSL for the next call: a 10000-byte record comes out as 4096, 4096 and 1808.
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

std::string QORTestTlsConnection::ReadToClose() {
    std::string out;
    // The bound applies to each read, not to the total, so a server that keeps trickling bytes can
    // hold this loop longer.
    for (std::string some = ReadSome(); !some.empty(); some = ReadSome()) out += some;
    return out;
}

bool QORTestTlsConnection::Renegotiate() {
    if (!Connected()) return false;
    // This only schedules the handshake; SSL_do_handshake below runs it. TLS 1.3 has no
    // renegotiation, so it fails here on such a connection.
    if (SSL_renegotiate(ssl_) != 1) {
        error_ = OpenSslError("could not start a renegotiation");
        return false;
    }
    if (SSL_do_handshake(ssl_) == 1) return true;
    error_ = OpenSslError("renegotiation failed");
    return false;
}

void QORTestTlsConnection::Reset() {
    if (fd_ < 0) return;
    // Lingering on with a zero timeout makes close() send a reset instead of an orderly FIN.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
}

std::string QORTestTlsConnection::ClientHello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL now owns both buffers, and SSL_free releases them.
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl);  // wants to read the answer: the hello is out
    ERR_clear_error();
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    // Copied here because data points into a buffer that SSL_free destroys.
    std::string hello(data, static_cast<std::size_t>(size > 0 ? size : 0));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}
