#include "dispatcher/server/QORMsgTls.h"

#include <boost/system/system_error.hpp>

namespace ssl = boost::asio::ssl;

std::optional<ssl::context> QORMsgTls::Make(const std::string& certFile, const std::string& keyFile,
                                            std::string* error) {
    try {
        std::optional<ssl::context> tls(std::in_place, ssl::context::tls_server);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
        tls->use_certificate_chain_file(certFile);
        tls->use_private_key_file(keyFile, ssl::context::pem);
        return tls;
    } catch (const boost::system::system_error& e) {
        if (error) {
            *error =
                "TLS certificate " + certFile + " / key " + keyFile + ": " + e.code().message();
        }
        return std::nullopt;
    }
}
