// QORMsgClientCertificate.h - what a connection's TLS client certificate
// proves: nothing, the names it holds (verified against the client CA), or
// that it failed verification.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

struct QORMsgClientCertificate {
    enum class State {
        None,       // no certificate presented (or plain HTTP)
        Verified,   // chains to the client CA: `names` are proven
        Untrusted,  // presented, but did not verify (another CA, expired ...)
    };

    State state = State::None;
    // The subject's common names and the DNS names of its subjectAltName,
    // as UTF-8; only when Verified.
    std::vector<std::string> names;
    std::string problem;  // why it did not verify (Untrusted)

    // Names says whether the certificate is verified and names `name`.
    bool Names(const std::string& name) const;

    // FromConnection reads the peer certificate of a completed handshake.
    // The handshake accepts any certificate so that a bad one gets an HTTP
    // answer saying why; the verification result is taken from here.
    static QORMsgClientCertificate FromConnection(SSL* ssl);
};
