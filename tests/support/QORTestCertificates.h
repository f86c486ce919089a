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
// MakeClient makes more client certificates on demand, with the subject and
// DNS names a test needs, signed by the CA or by the unrelated one.
//
// The Windows build has no openssl command: there Shared() takes the set
// that scripts/windows.sh made natively, from the folder QOR_TEST_CERT_DIR
// names (and MakeClient makes none).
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

    // A client certificate and its key, made by MakeClient.
    struct Client {
        std::string cert;
        std::string key;
        bool Ok() const { return !cert.empty(); }
    };
    // MakeClient makes `stem`.pem/.key for a client with common name `cn`
    // and, unless empty, the subjectAltName DNS name `dnsName`, signed by
    // the CA (or with `byOtherCa` by the unrelated one). Empty on failure.
    // Safe from several threads when the stems differ.
    Client MakeClient(const std::string& stem, const std::string& cn, const std::string& dnsName,
                      bool byOtherCa = false) const;
    // MakeClientWithSubject is MakeClient with the whole subject in the
    // openssl command's form ("/O=x/CN=bob": one attribute per '/'), to
    // make the subjects that fool a parser of the text form.
    Client MakeClientWithSubject(const std::string& stem, const std::string& subject,
                                 const std::string& dnsName, bool byOtherCa = false) const;

    // UrlEscapedPem is the certificate in `pemFile` as nginx forwards it in
    // $ssl_client_escaped_cert: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
    // Empty when the file cannot be read.
    static std::string UrlEscapedPem(const std::string& pemFile);

    QORTestCertificates(const QORTestCertificates&) = delete;
    QORTestCertificates& operator=(const QORTestCertificates&) = delete;

private:
    QORTestCertificates();
    ~QORTestCertificates();
    void Make();
    void NameFiles();

    std::string error_;
    bool owned_ = true;  // the folder is this object's, removed at exit
};
