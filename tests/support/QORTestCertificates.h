// QORTestCertificates.h - throw-away TLS material for tests, made with the
// openssl command at test time into a private temporary folder.
//
// What is made (PEM files, EC P-256 keys, valid for two days):
//   caFile                the test CA; clients trust it to reach the server
//   serverCert/serverKey  signed by the CA, names 127.0.0.1 and localhost
//   wrongHostCert/Key     signed by the CA, names only "wrong-host.invalid"
//   otherCaFile           an unrelated CA that signed nothing here
//   clientCert/clientKey  a client certificate signed by the CA
//
// Shared() makes the set once per process (the first call takes a fraction
// of a second) and removes the folder at exit. Thread-safe.
//
//     const QORTestCertificates& certs = QORTestCertificates::Shared();
//     ASSERT_TRUE(certs.Ok()) << certs.Error();
//     QORTestHttpServer server(QORTestHttpServer::Options::Tls(certs.serverCert, certs.serverKey));
#pragma once

#include <string>

class QORTestCertificates {
public:
    static const QORTestCertificates& Shared();

    // False when openssl failed; Error() says which step.
    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }

    std::string dir;
    std::string caFile;
    std::string serverCert;
    std::string serverKey;
    std::string wrongHostCert;
    std::string wrongHostKey;
    std::string otherCaFile;
    std::string clientCert;
    std::string clientKey;

    QORTestCertificates(const QORTestCertificates&) = delete;
    QORTestCertificates& operator=(const QORTestCertificates&) = delete;

private:
    QORTestCertificates();
    ~QORTestCertificates();
    void Make();

    std::string error_;
    bool owned_ = true;  // the folder is this object's, removed at exit
};
