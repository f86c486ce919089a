/*
 * Turns a client's X.509 certificate into a state, a list of names or a reason for refusal. Both
 * entry points, one reading the TLS connection and one a URL-escaped PEM field, first settle
 * whether the certificate is acceptable and only then pass it to FromVerified, which collects the
 * names. Refusals are built by Untrusted as a fresh result, so names appear only beside the
 * Verified state. The Names method relies on that state before it looks at the list.
 */
#include "dispatcher/auth/QORMsgClientCertificate.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The UTF-8 form of an ASN.1 string; empty when it holds a NUL, which no
// peer name may hold (and which could hide a longer name).
std::string Utf8(const ASN1_STRING* value) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, value);
    // A failed conversion ends as the same empty string as a NUL does, and AddName drops both.
    if (n < 0) return {};
    std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    if (text.find('\0') != std::string::npos) return {};
    return text;
}

// An empty entry would let Names("") succeed for a certificate whose name could not be used.
void AddName(std::vector<std::string>& names, std::string name) {
    if (!name.empty()) names.push_back(std::move(name));
}

QORMsgClientCertificate Untrusted(std::string problem) {
    QORMsgClientCertificate c;
    c.state = QORMsgClientCertificate::State::Untrusted;
    c.problem = std::move(problem);
    return c;
}

// The names of a certificate that verified, by the one rule for both ways
// a certificate arrives. Only attributes typed as common names count: a
// "CN=" inside another attribute's value is text of that attribute.
QORMsgClientCertificate FromVerified(X509* cert) {
    QORMsgClientCertificate c;
    c.state = QORMsgClientCertificate::State::Verified;
    if (X509_NAME* subject = X509_get_subject_name(cert)) {
        // The search begins after the index it is given, so -1 starts at the first entry and the
        // second call looks only past the first hit. With common names at entries 2 and 4, `first`
        // is 2 and the second call returns 4, which refuses the certificate.
        const int first = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (first >= 0 && X509_NAME_get_index_by_NID(subject, NID_commonName, first) >= 0)
            return Untrusted("more than one common name in its subject");
        if (first >= 0)
            AddName(c.names, Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first))));
    }
    using Names = std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)>;
    // The decoded list is a copy owned here. It is null when the certificate has no such
    // extension, and the common name then stands alone.
    Names sans(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
        [](GENERAL_NAMES* n) { GENERAL_NAMES_free(n); });
    if (sans) {
        for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
            const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans.get(), i);
            // The value is a union, so dNSName may be read only after the type says GEN_DNS.
            if (n->type == GEN_DNS) AddName(c.names, Utf8(n->d.dNSName));
        }
    }
    // A certificate with no usable name is still Verified; its empty list just matches nothing.
    return c;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes %XX escapes; false for a '%' without two hex digits after it, and
// for an escaped NUL (no PEM holds one).
bool Unescape(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '+' passes through as it is, since base64 text uses it; form decoding would turn it
        // into a blank.
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // The bound makes sure both digits exist. For "%41", i is 0 and 2 < 3 holds, so the result
        // is 4 * 16 + 1 = 65, an 'A'; "%4" at the end fails.
        const int high = i + 2 < in.size() ? HexDigit(in[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(in[i + 2]) : -1;
        if (low < 0 || (high == 0 && low == 0)) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

bool OnlySpace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// Compares whole strings byte by byte: case counts, and a wildcard name matches only itself.
bool QORMsgClientCertificate::Names(const std::string& name) const {
    if (state != State::Verified) return false;
    for (const std::string& n : names) {
        if (n == name) return true;
    }
    return false;
}

QORMsgClientCertificate QORMsgClientCertificate::FromConnection(SSL* ssl) {
    Certificate cert(SSL_get1_peer_certificate(ssl), &X509_free);
    // This test must come before the verification result, which is X509_V_OK as well when the peer
    // sent no certificate.
    if (!cert) return {};
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return Untrusted(X509_verify_cert_error_string(verify));
    return FromVerified(cert.get());
}

QORMsgClientCertificate QORMsgClientCertificate::FromForwardedField(std::string_view field,
                                                                    std::size_t fields,
                                                                    X509_STORE* store) {
    const std::string from = "the certificate the proxy forwarded ";
    if (fields == 0) return {};
    if (fields > 1) return Untrusted(from + "came in more than one field");
    // Checked before any decoding. Unescaping never lengthens the text, so this limit also keeps
    // the int cast for the BIO in range.
    if (field.size() > kForwardedFieldLimit)
        return Untrusted(from + "is larger than " + std::to_string(kForwardedFieldLimit) +
                         " bytes");
    std::string pem;
    if (!Unescape(field, pem)) return Untrusted(from + "is not URL-escaped PEM (a bad %-escape)");
    // One certificate and nothing else: PEM_read_bio_X509 would skip text
    // before it and leave whatever follows unread.
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    const std::size_t begin = pem.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos || pem.compare(begin, kBegin.size(), kBegin) != 0)
        return Untrusted(from + "is not a PEM certificate");
    // The BIO reads straight from the buffer of `pem` without a copy, so `pem` must stay alive and
    // unchanged while it is in use.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data() + begin, static_cast<int>(pem.size() - begin)), &BIO_free);
    if (!bio) return Untrusted(from + "could not be read (out of memory)");
    Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) return Untrusted(from + "is not a readable PEM certificate");
    char* rest = nullptr;
    // What the BIO still holds after the read is the part behind the certificate; a trailing
    // newline is fine.
    const long restSize = BIO_get_mem_data(bio.get(), &rest);
    if (restSize > 0 && !OnlySpace(std::string_view(rest, static_cast<std::size_t>(restSize))))
        return Untrusted(from + "holds more than one certificate");

    if (store) {
        std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(
            X509_STORE_CTX_new(), &X509_STORE_CTX_free);
        // No extra chain is given, so the path to a CA has to be built from the store alone.
        if (!verify || X509_STORE_CTX_init(verify.get(), store, cert.get(), nullptr) != 1)
            return Untrusted(from + "could not be verified (out of memory)");
        // As the TLS handshake checks a client's certificate.
        X509_STORE_CTX_set_default(verify.get(), "ssl_client");
        if (X509_verify_cert(verify.get()) != 1)
            return Untrusted(from + "does not verify against --tls-client-ca: " +
                             X509_verify_cert_error_string(X509_STORE_CTX_get_error(verify.get())));
    }
    return FromVerified(cert.get());
}
