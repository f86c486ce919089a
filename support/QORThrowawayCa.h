// QORThrowawayCa.h - a certificate authority made for one run, and a server
// certificate it signed for 127.0.0.1 and localhost, made with the openssl
// command into a given folder.
//
// For the demo's --https and for tests: the keys are unprotected and valid
// for two days.
#pragma once

#include <optional>
#include <string>

class QORThrowawayCa {
  public:
    // Make writes <name>-ca.pem, and with `withServer` <name>-server.pem and
    // <name>-server.key, into `folder`. Nullopt, with *error saying why (for
    // example no openssl command), when it fails.
    static std::optional<QORThrowawayCa> Make(const std::string& folder, const std::string& name,
                                              bool withServer, std::string* error);

    std::string caFile;      // the authority's certificate (PEM)
    std::string serverCert;  // the server's certificate (PEM), when made
    std::string serverKey;   // its private key (PEM), when made
};
