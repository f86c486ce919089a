// QORTestCertificates.cpp - makes the test CA and certificates with openssl.
#include "tests/support/QORTestCertificates.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <vector>

#if !defined(_WIN32)
namespace {

// Quotes a path for the shell (mkdtemp names hold no quote, but be safe).
std::string Quote(const std::string& s) {
    // Nothing is special to the shell inside single quotes except the quote itself, so that one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Only the exit status comes back, since the output is thrown away; a command the shell cannot
// find also counts as failure. The command goes to the shell as it stands, so callers must Quote
// each path and subject in it.
bool Run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Here -nodes leaves the key unencrypted; otherwise openssl would ask for a passphrase and the
// test would wait.
const char* kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A leaf `stem` in `d` signed by the CA `ca` (its .pem and .key in `d`).
bool MakeLeaf(const std::string& d, const std::string& ca, const std::string& stem,
              const std::string& subject, const std::string& ext) {
    const std::string extFile = d + stem + ".ext";
    if (!WriteFile(extFile, ext)) return false;
    // Makes the key and request first, then signs, and stops at the first failure. The serial
    // comes from the stem's hash instead of a serial file, so parallel calls share no file they
    // write. The hash's decimal digits are read as hexadecimal (255 becomes 0x255), which still
    // keeps different hashes apart.
    return Run(std::string("openssl req ") + kNewKey + " -subj " + Quote(subject) + " -keyout " +
               Quote(d + stem + ".key") + " -out " + Quote(d + stem + ".csr")) &&
           Run("openssl x509 -req -days 2 -in " + Quote(d + stem + ".csr") + " -CA " +
               Quote(d + ca + ".pem") + " -CAkey " + Quote(d + ca + ".key") +
               " -set_serial 0x" + std::to_string(std::hash<std::string>{}(stem) & 0xffffffff) +
               " -extfile " + Quote(extFile) + " -out " + Quote(d + stem + ".pem"));
}

}  // namespace
#endif

QORTestCertificates::Client QORTestCertificates::MakeClient(const std::string& stem,
                                                            const std::string& cn,
                                                            const std::string& dnsName,
                                                            bool byOtherCa) const {
    // `cn` goes into the subject unescaped, so a '/' in it starts another attribute.
    return MakeClientWithSubject(stem, "/CN=" + cn, dnsName, byOtherCa);
}

// Adds a client leaf to the folder of the finished set. The files are named after `stem` alone, so
// a stem that Make uses, such as "client" or "ca", would overwrite the shared files, and a
// repeated stem replaces the earlier certificate.
QORTestCertificates::Client QORTestCertificates::MakeClientWithSubject(const std::string& stem,
                                                                       const std::string& subject,
                                                                       const std::string& dnsName,
                                                                       bool byOtherCa) const {
#if defined(_WIN32)
    // No openssl command under Windows; the set made natively has no more.
    (void)stem, (void)subject, (void)dnsName, (void)byOtherCa;
    return {};
#else
    // Without a complete set there may be no CA to sign with; the empty Client answers false from
    // its own Ok().
    if (!Ok()) return {};
    std::string ext =
        "basicConstraints=CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=clientAuth\n";
    // `dnsName` is written as given, and openssl separates names by commas, so "a,DNS:b" makes a
    // certificate with two names.
    if (!dnsName.empty()) ext += "subjectAltName=DNS:" + dnsName + "\n";
    const std::string d = dir + "/";
    if (!MakeLeaf(d, byOtherCa ? "other-ca" : "ca", stem, subject, ext)) return {};
    return Client{d + stem + ".pem", d + stem + ".key"};
#endif
}

std::string QORTestCertificates::UrlEscapedPem(const std::string& pemFile) {
    std::ifstream in(pemFile, std::ios::binary);
    std::string out;
    char c = 0;
    while (in.get(c)) {
        // isalnum is defined only for unsigned char values and EOF, and a negative char would also
        // give a wrong index below. A line end, byte 10, becomes %0A and '+' becomes %2B.
        const unsigned char b = static_cast<unsigned char>(c);
        if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

// A failed set is kept and not tried again, so each test must check Ok() before it uses the paths.
const QORTestCertificates& QORTestCertificates::Shared() {
    static QORTestCertificates certs;  // made once, thread-safely; removed at exit
    return certs;
}

QORTestCertificates::QORTestCertificates() { Make(); }

QORTestCertificates::~QORTestCertificates() {
    // `dir` is empty when no folder was made, and owned_ is false for a folder someone else
    // supplied, which must stay. The error_code form keeps remove_all from throwing out of a
    // destructor on a file system error.
    if (!dir.empty() && owned_) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

// The files' names in `dir`, the same wherever the set was made.
void QORTestCertificates::NameFiles() {
    // Only builds the paths, so `dir` must be set before the call, and a name here does not mean
    // that the file exists.
    const std::string d = dir + "/";
    caFile = d + "ca.pem";
    otherCaFile = d + "other-ca.pem";
    serverCert = d + "server.pem";
    serverKey = d + "server.key";
    wrongHostCert = d + "wrong-host.pem";
    wrongHostKey = d + "wrong-host.key";
    clientCert = d + "client.pem";
    clientKey = d + "client.key";
}

#if defined(_WIN32)
// No openssl command under Windows: scripts/windows.sh makes the same set
// natively (with the Linux build of this class) and names its folder here.
void QORTestCertificates::Make() {
    const char* made = std::getenv("QOR_TEST_CERT_DIR");
    if (!made || !*made) {
        error_ = "QOR_TEST_CERT_DIR is not set (scripts/windows.sh makes the certificates)";
        return;
    }
    dir = made;
    // Must be false here, or the destructor would delete the folder that the script made.
    owned_ = false;
    NameFiles();
    for (const std::string* file :
         {&caFile, &otherCaFile, &serverCert, &wrongHostCert, &clientCert})
        if (!std::filesystem::exists(*file)) error_ = "missing: " + *file;
}
#else
// Builds the set step by step and returns at the first failure with error_ set, which is what Ok()
// looks at. `dir` is set before openssl runs, so a half-made folder is still removed at exit.
void QORTestCertificates::Make() {
    std::string base = std::filesystem::temp_directory_path().string() + "/qor-test-certs-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer that ends in
    // NUL.
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        error_ = "mkdtemp failed";
        return;
    }
    dir = name.data();
    NameFiles();
    const std::string d = dir + "/";

    const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // With -x509 openssl signs the certificate with its own new key, giving a root; keyCertSign is
    // what allows it to sign leaves.
    auto makeCa = [&](const std::string& stem, const std::string& cn) {
        return Run("openssl req -x509 " + newKey + " -days 2 -subj " + Quote("/CN=" + cn) +
                   " -addext basicConstraints=critical,CA:TRUE"
                   " -addext keyUsage=critical,keyCertSign,cRLSign"
                   " -keyout " +
                   Quote(d + stem + ".key") + " -out " + Quote(d + stem + ".pem"));
    };
    // A leaf signed by the test CA, with the given extensions.
    auto makeLeaf = [&](const std::string& stem, const std::string& cn, const std::string& ext) {
        const std::string extFile = d + stem + ".ext";
        if (!WriteFile(extFile, ext)) return false;
        // Needs ca.pem and ca.key, so makeCa("ca") must have run. -CAcreateserial starts a serial
        // file beside the CA when there is none, and later leaves count on from it; that works
        // because Make runs them one after another.
        return Run("openssl req " + newKey + " -subj " + Quote("/CN=" + cn) + " -keyout " +
                   Quote(d + stem + ".key") + " -out " + Quote(d + stem + ".csr")) &&
               Run("openssl x509 -req -days 2 -in " + Quote(d + stem + ".csr") + " -CA " +
                   Quote(caFile) + " -CAkey " + Quote(d + "ca.key") + " -CAcreateserial -extfile " +
                   Quote(extFile) + " -out " + Quote(d + stem + ".pem"));
    };

    if (!makeCa("ca", "QOR Test CA")) {
        error_ = "openssl could not make the test CA (is the openssl command installed?)";
        return;
    }
    // Signs nothing in Make; its key stays in the folder for MakeClient with `byOtherCa`.
    if (!makeCa("other-ca", "QOR Unrelated Test CA")) {
        error_ = "openssl could not make the unrelated CA";
        return;
    }
    // The address is listed as IP and not DNS because clients match a numeric host against IP
    // entries.
    if (!makeLeaf("server", "127.0.0.1",
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=IP:127.0.0.1,DNS:localhost\n")) {
        error_ = "openssl could not make the server certificate";
        return;
    }
    // Has the same CA and usage as the server certificate, so its chain verifies and only the host
    // name check can refuse it.
    if (!makeLeaf("wrong-host", "wrong-host.invalid",
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\n"
                  "subjectAltName=DNS:wrong-host.invalid\n")) {
        error_ = "openssl could not make the wrong-host certificate";
        return;
    }
    // The usage clientAuth alone makes this leaf unfit as a server certificate, and it carries no
    // subjectAltName, so its only name is the common name.
    if (!makeLeaf("client", "qor-test-client",
                  "basicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=clientAuth\n")) {
        error_ = "openssl could not make the client certificate";
        return;
    }
}
#endif
