// QORWinHttpTrust.cpp - the CA file's certificates and the judgement of a
// server's chain against them, with the system's chain engine.
#include "platform/http/QORWinHttpTrust.h"
// QORWinHttpTrust.h brings wincrypt.h; winhttp.h and ws2tcpip.h need
// windows.h (through QORCompat.h) first.
#include <winhttp.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The address bytes of `host` when it is an IP address (IPv4, or IPv6 with
// or without brackets), else empty.
std::vector<BYTE> AddressOf(const std::wstring& host) {
    std::wstring text = host;
    if (text.size() > 2 && text.front() == L'[' && text.back() == L']')
        text = text.substr(1, text.size() - 2);
    in_addr v4{};
    if (InetPtonW(AF_INET, text.c_str(), &v4) == 1) {
        const BYTE* b = reinterpret_cast<const BYTE*>(&v4);
        return std::vector<BYTE>(b, b + sizeof v4);
    }
    in6_addr v6{};
    if (InetPtonW(AF_INET6, text.c_str(), &v6) == 1) {
        const BYTE* b = reinterpret_cast<const BYTE*>(&v6);
        return std::vector<BYTE>(b, b + sizeof v6);
    }
    return {};
}

// True when the certificate's subject alternative names hold `address`.
bool NamesAddress(PCCERT_CONTEXT certificate, const std::vector<BYTE>& address) {
    const CERT_EXTENSION* extension =
        CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                          certificate->pCertInfo->rgExtension);
    if (!extension) return false;
    CERT_ALT_NAME_INFO* names = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &size))
        return false;
    bool found = false;
    for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
        found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
                entry.IPAddress.cbData == address.size() &&
                std::equal(address.begin(), address.end(), entry.IPAddress.pbData);
    }
    LocalFree(names);
    return found;
}

}  // namespace

HCERTSTORE QORWinHttpTrust::ReadCaFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (!store) return nullptr;
    static const std::string kBegin = "-----BEGIN CERTIFICATE-----";
    static const std::string kEnd = "-----END CERTIFICATE-----";
    int added = 0;
    size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string::npos) {
        const size_t end = text.find(kEnd, at);
        if (end == std::string::npos) break;
        const std::string block = text.substr(at, end + kEnd.size() - at);
        at = end + kEnd.size();
        DWORD bytes = 0;
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, nullptr, &bytes, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(bytes);
        if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                  CRYPT_STRING_BASE64HEADER, der.data(), &bytes, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), bytes,
                                             CERT_STORE_ADD_ALWAYS, nullptr))
            ++added;
    }
    if (added == 0) {
        CertCloseStore(store, 0);
        return nullptr;
    }
    return store;
}

// The chain is built by the system's engine with the CA file's certificates
// on hand; the system's own roots play no part in the verdict: the chain
// must end in a certificate of the CA file, and its only flaw may be that
// the system does not know that root. (An engine with the CA file as its
// exclusive root would say the same more directly, but wine's crypt32
// refuses that engine configuration.)
bool QORWinHttpTrust::TrustedBy(HCERTSTORE roots, PCCERT_CONTEXT certificate,
                                const std::wstring& host) {
    HCERTSTORE known = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (!known) return false;
    CertAddStoreToCollection(known, roots, 0, 0);
    if (certificate->hCertStore) CertAddStoreToCollection(known, certificate->hCertStore, 0, 0);

    LPSTR serverUsage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = serverUsage;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool trusted = false;
    if (CertGetCertificateChain(nullptr, certificate, nullptr, known, &para, 0, nullptr, &chain)) {
        const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
        const CERT_CHAIN_ELEMENT* top =
            simple && simple->cElement > 0 ? simple->rgpElement[simple->cElement - 1] : nullptr;
        PCCERT_CONTEXT anchor =
            top ? CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                             top->pCertContext, nullptr)
                : nullptr;
        const DWORD flaws = chain->TrustStatus.dwErrorStatus & ~CERT_TRUST_IS_UNTRUSTED_ROOT;

        // Key usage and the rest of the server checks, with the host name
        // when it is one; the root was judged above. An IP address is
        // matched here, as not every system's policy matches addresses.
        const std::vector<BYTE> address = AddressOf(host);
        const bool named = address.empty() || NamesAddress(certificate, address);
        HTTPSPolicyCallbackData https{};
        https.cbStruct = sizeof https;
        https.dwAuthType = AUTHTYPE_SERVER;
        https.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        https.pwszServerName = address.empty() ? const_cast<wchar_t*>(host.c_str()) : nullptr;
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &https;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        trusted =
            anchor && flaws == 0 && named &&
            CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
            status.dwError == 0;
        if (anchor) CertFreeCertificateContext(anchor);
        CertFreeCertificateChain(chain);
    }
    CertCloseStore(known, 0);
    return trusted;
}
