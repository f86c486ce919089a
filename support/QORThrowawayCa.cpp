/*
 * Builds the certificates by running the openssl command step by step, each step reading files the
 * one before it wrote. The authority comes first, because its key and certificate sign the
 * server's request later. The first step that fails ends the work, and files already written stay
 * in the folder.
 */
#include "support/QORThrowawayCa.h"

#include <chrono>
#include <fstream>
#include <vector>

#include "support/QORChildProcess.h"

namespace {

// openssl makes an EC key and signs in milliseconds; the bound covers a
// loaded machine.
constexpr std::chrono::seconds kOpensslTimeout{30};

bool RunOpenssl(const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    const int code = QORChildProcess::Run(argv, kOpensslTimeout, &output, error);
    if (code == 0) return true;
    // A positive code means openssl ran and failed, so its output becomes the message; on -1 the
    // text from Run stands.
    if (code > 0)
        *error = "openssl " + args[0] + " failed (exit " + std::to_string(code) + "): " + output;
    return false;
}

}  // namespace

std::optional<QORThrowawayCa> QORThrowawayCa::Make(const std::string& folder,
                                                   const std::string& name, bool withServer,
                                                   std::string* error) {
    QORThrowawayCa ca;
    const std::string base = folder + "/" + name;
    ca.caFile = base + "-ca.pem";
    const std::string caKey = base + "-ca.key";
    // -nodes leaves the key without a passphrase, so openssl has nothing to prompt for.
    if (!RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", caKey, "-out", ca.caFile, "-days", "2", "-subj",
                     "/CN=" + name + " throwaway CA"},
                    error))
        return std::nullopt;
    // serverCert and serverKey stay empty here.
    if (!withServer) return ca;

    ca.serverCert = base + "-server.pem";
    ca.serverKey = base + "-server.key";
    const std::string request = base + "-server.csr";
    const std::string extensions = base + "-server.ext";
    {
        // The inner block closes the stream, so the extensions are on disk before openssl opens
        // them by name.
        std::ofstream ext(extensions);
        ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "basicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n";
        if (!ext) {
            *error = "cannot write " + extensions;
            return std::nullopt;
        }
    }
    if (!RunOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                     "-nodes", "-keyout", ca.serverKey, "-out", request, "-subj", "/CN=127.0.0.1"},
                    error))
        return std::nullopt;
    // The extensions are given at signing, through -extfile, as the request carries only the
    // subject and public key. -CAcreateserial makes the authority's serial number file when there
    // is none.
    if (!RunOpenssl(
            {"x509", "-req", "-in", request, "-CA", ca.caFile, "-CAkey", caKey, "-CAcreateserial",
             "-out", ca.serverCert, "-days", "2", "-extfile", extensions},
            error))
        return std::nullopt;
    return ca;
}
