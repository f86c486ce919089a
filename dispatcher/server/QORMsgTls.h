// QORMsgTls.h - the dispatcher's TLS server context.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <string>

struct QORMsgTls {
    // Make builds a TLS 1.2+ server context from a PEM certificate chain and
    // its key. Returns nothing with a reason in *error when either cannot be
    // used.
    static std::optional<boost::asio::ssl::context> Make(const std::string& certFile,
                                                         const std::string& keyFile,
                                                         std::string* error);
};
