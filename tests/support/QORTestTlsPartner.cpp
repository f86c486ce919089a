// qor_test_tls_partner - the HTTPS servers of the Windows tests, run natively.
//
// The Windows build has no OpenSSL, so its tests cannot serve TLS
// themselves. scripts/windows.sh runs this Linux program beside them: it
// makes the test certificates (QORTestCertificates), serves HTTPS on
// 127.0.0.1 with three of them, and prints what the tests need as
// NAME=value lines on standard output, then a line "ready":
//
//   QOR_TEST_CERT_DIR             the certificates' folder
//   QOR_TEST_TLS_SERVER           the server certificate (127.0.0.1, localhost);
//                                 /echo answers the body it was sent
//   QOR_TEST_TLS_SERVER_LOCALHOST the same server, by the name localhost
//   QOR_TEST_TLS_WRONG_HOST       a certificate for another host name
//   QOR_TEST_TLS_CLIENT_CA        asks for a client certificate from the test CA
//   QOR_TEST_TLS_COUNTS           plain HTTP: answers "connections requests"
//                                 of each of the three, in that order
//
// It serves until SIGTERM or SIGINT, then removes the certificates.
#include <signal.h>

#include <cstdio>
#include <string>

#include "tests/support/QORTestCertificates.h"
#include "tests/support/QORTestHttpServer.h"

int main() {
    // Taken by sigwait below rather than ending the process, so that the
    // certificates' folder is removed on the way out.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const QORTestCertificates& certs = QORTestCertificates::Shared();
    if (!certs.Ok()) {
        std::fprintf(stderr, "qor_test_tls_partner: %s\n", certs.Error().c_str());
        return 1;
    }
    QORTestHttpServer server(QORTestHttpServer::Options::Tls(certs.serverCert, certs.serverKey));
    QORTestHttpServer wrongHost(
        QORTestHttpServer::Options::Tls(certs.wrongHostCert, certs.wrongHostKey));
    QORTestHttpServer clientCa(
        QORTestHttpServer::Options::Tls(certs.serverCert, certs.serverKey, certs.caFile));
    QORTestHttpServer counts;
    for (QORTestHttpServer* s : {&server, &wrongHost, &clientCa, &counts}) {
        if (!s->Start()) {
            std::fprintf(stderr, "qor_test_tls_partner: %s\n", s->LastError().c_str());
            return 1;
        }
    }
    server.SetHandler("/echo",
                      [](const QORTestHttpRequest& r) { return QORTestHttpAnswer::Ok(r.body); });
    clientCa.SetDefaultAnswer(QORTestHttpAnswer::Ok("known client"));
    counts.SetDefaultHandler([&](const QORTestHttpRequest&) {
        std::string text;
        for (const QORTestHttpServer* s : {&server, &wrongHost, &clientCa})
            text += std::to_string(s->ConnectionCount()) + " " + std::to_string(s->RequestCount()) +
                    "\n";
        return QORTestHttpAnswer::Ok(text);
    });

    std::printf("QOR_TEST_CERT_DIR=%s\n", certs.dir.c_str());
    std::printf("QOR_TEST_TLS_SERVER=%s\n", server.BaseUrl().c_str());
    std::printf("QOR_TEST_TLS_SERVER_LOCALHOST=%s\n", server.BaseUrlLocalhost().c_str());
    std::printf("QOR_TEST_TLS_WRONG_HOST=%s\n", wrongHost.BaseUrl().c_str());
    std::printf("QOR_TEST_TLS_CLIENT_CA=%s\n", clientCa.BaseUrl().c_str());
    std::printf("QOR_TEST_TLS_COUNTS=%s\n", counts.BaseUrl().c_str());
    std::printf("ready\n");
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
