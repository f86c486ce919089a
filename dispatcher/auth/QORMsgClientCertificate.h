// QORMsgClientCertificate.h - what a client certificate proves: nothing,
// the name it holds (verified against the client CA), or that it failed
// verification. The certificate comes from the connection's TLS handshake,
// or from a trusted proxy that verified it and forwarded it in a field.
//
// Both take the name by one rule: the subject's common name and the DNS
// names of its subjectAltName. A subject with more than one common name is
// refused: which of them the CA meant to vouch for is ambiguous.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct QORMsgClientCertificate {
    enum class State {
        None,       // no certificate presented (or plain HTTP)
        Verified,   // chains to the client CA: `names` are proven
        Untrusted,  // presented, but did not verify (another CA, expired,
                    // unreadable, ambiguous ...)
    };

    // The largest forwarded field read. A client certificate in PEM,
    // URL-escaped, is one to three KiB; more is not one leaf certificate.
    static constexpr std::size_t kForwardedFieldLimit = 12 * 1024;

    State state = State::None;
    // The subject's common name and the DNS names of its subjectAltName,
    // as UTF-8; only when Verified.
    std::vector<std::string> names;
    std::string problem;  // why it did not verify (Untrusted)

    // Names says whether the certificate is verified and names `name`.
    bool Names(const std::string& name) const;

    // FromConnection reads the peer certificate of a completed handshake.
    // The handshake accepts any certificate so that a bad one gets an HTTP
    // answer saying why; the verification result is taken from here.
    static QORMsgClientCertificate FromConnection(SSL* ssl);

    // FromForwardedField reads the certificate a trusted proxy verified and
    // forwarded, in PEM and URL-escaped (nginx's $ssl_client_escaped_cert);
    // `fields` is how many such fields the request held. None for no field.
    // With `store` (the client CAs of --tls-client-ca), it must chain to
    // them as well, else the proxy's verification is taken as it is. More
    // than one field, one larger than kForwardedFieldLimit, a bad escape, or
    // anything but one certificate is Untrusted, with the reason: never a
    // weaker credential.
    static QORMsgClientCertificate FromForwardedField(std::string_view field, std::size_t fields,
                                                      X509_STORE* store);
};
