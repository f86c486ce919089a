#include "dispatcher/server/QORMsgTls.h"

#include <openssl/ssl.h>

#include <boost/system/system_error.hpp>

namespace ssl = boost::asio::ssl;

namespace {

// Verification errors are kept in the connection (SSL_get_verify_result)
// instead of ending the handshake.
int KeepGoing(int, X509_STORE_CTX*) { return 1; }

// Names this server's sessions, so that resumed ones keep the client
// certificate they were verified with.
constexpr unsigned char kSessionContext[] = "qor-msgdispatcher";

// The TLS 1.2 suites offered: forward secrecy (ECDHE) and authenticated
// encryption only, as in Mozilla's "intermediate" profile, for ECDSA and
// RSA certificates. Plain RSA key exchange would let whoever gets the key
// later read every recorded connection; CBC suites are left out too. TLS
// 1.3 keeps OpenSSL's suites, which all have both.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

std::optional<ssl::context> QORMsgTls::Make(const std::string& certFile, const std::string& keyFile,
                                            const std::string& clientCaFile, std::string* error) {
    std::optional<ssl::context> tls;
    try {
        tls.emplace(ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        // A renegotiation a client starts costs the server a handshake's
        // work each time, with no new connection to count or cap: refused.
        SSL_CTX_set_options(tls->native_handle(), SSL_OP_NO_RENEGOTIATION);
        if (SSL_CTX_set_cipher_list(tls->native_handle(), kTls12Ciphers) != 1) {
            if (error) *error = "TLS: this OpenSSL has none of the ECDHE suites";
            return std::nullopt;
        }
        tls->use_certificate_chain_file(certFile);
        tls->use_private_key_file(keyFile, ssl::context::pem);
    } catch (const boost::system::system_error& e) {
        if (error) {
            *error =
                "TLS certificate " + certFile + " / key " + keyFile + ": " + e.code().message();
        }
        return std::nullopt;
    }
    if (clientCaFile.empty()) return tls;
    try {
        tls->load_verify_file(clientCaFile);
    } catch (const boost::system::system_error& e) {
        if (error) *error = "TLS client CA " + clientCaFile + ": " + e.code().message();
        return std::nullopt;
    }
    // Tells clients which CAs are welcome (curl sends its certificate anyway).
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(clientCaFile.c_str());
    if (!names) {
        if (error) *error = "TLS client CA " + clientCaFile + ": no CA certificate in the file";
        return std::nullopt;
    }
    SSL_CTX* native = tls->native_handle();
    SSL_CTX_set_client_CA_list(native, names);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, &KeepGoing);
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
    return tls;
}
