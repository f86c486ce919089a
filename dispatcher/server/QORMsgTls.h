// QORMsgTls.h - the dispatcher's TLS server context.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>

struct QORMsgTls {
    // Make builds a TLS 1.2+ server context from a PEM certificate chain and
    // its key: TLS 1.2 with ECDHE suites only, and no renegotiation a client
    // starts. With `clientCaFile`, it asks each client for a certificate and
    // verifies it against those CAs; the handshake goes on whatever the
    // result, which QORMsgClientCertificate reads afterwards, so that a bad
    // certificate gets an answer saying why. Returns nothing with a reason
    // in *error when a file cannot be used.
    static std::optional<boost::asio::ssl::context> Make(const std::string& certFile,
                                                         const std::string& keyFile,
                                                         const std::string& clientCaFile,
                                                         std::string* error);
};
