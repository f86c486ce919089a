/*
 * Reduces a TLS connection's peer certificate to a state and the names it proves. FromConnection
 * takes names only after OpenSSL reports a good verification, first the subject's common names,
 * then the DNS entries of the subjectAltName. Each passes through Utf8 and AddName, which drop
 * unusable ones, and Names later compares exactly against that list.
 */
#include "dispatcher/auth/QORMsgClientCertificate.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// The UTF-8 form of an ASN.1 string; empty when it holds a NUL, which no
// peer name may hold (and which could hide a longer name).
std::string Utf8(const ASN1_STRING* value) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, value);
    if (n < 0) return {};
    // Built from the length, not up to a terminator, so that an embedded NUL stays in the text for
    // the check below.
    std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    if (text.find('\0') != std::string::npos) return {};
    return text;
}

// Utf8 reports failure as an empty string; dropping it here keeps an unreadable entry from
// matching an empty name.
void AddName(std::vector<std::string>& names, std::string name) {
    if (!name.empty()) names.push_back(std::move(name));
}

}  // namespace

bool QORMsgClientCertificate::Names(const std::string& name) const {
    if (state != State::Verified) return false;
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

QORMsgClientCertificate QORMsgClientCertificate::FromConnection(SSL* ssl) {
    QORMsgClientCertificate c;
    // The get1 call hands over a reference of its own, which the unique_ptr releases on every
    // return.
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), &X509_free);
    if (!cert) return c;
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        c.state = State::Untrusted;
        c.problem = X509_verify_cert_error_string(verify);
        return c;
    }
    c.state = State::Verified;
    if (X509_NAME* subject = X509_get_subject_name(cert.get())) {
        // Each search starts after the index passed in, so -1 begins at the first entry; a
        // negative result ends the loop.
        for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
             i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
            AddName(c.names, Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))));
        }
    }
    using Names = std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)>;
    Names sans(static_cast<GENERAL_NAMES*>(
                   X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)),
               [](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); });
    if (sans) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans.get(), i);
            // Other kinds of entry, such as e-mail or IP addresses, prove no peer name.
            if (n->type == GEN_DNS) AddName(c.names, Utf8(n->d.dNSName));
        }
    }
    return c;
}
