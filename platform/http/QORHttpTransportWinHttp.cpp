// QORHttpTransportWinHttp.cpp - QORHttpTransport on WinHTTP.
//
// Asynchronous WinHTTP under the synchronous Send: each step (send the
// request line and headers, write the body, receive the answer's headers,
// read a piece of the body) is started on the posting thread, which then
// waits for that step's completion callback, for a cancel (Wake) or for the
// whole-request deadline. A cancel or a time-out closes the request handle
// and returns at once: what the callbacks touch (the Exchange) is counted,
// and goes only when WinHTTP reports the handle gone, which can be much
// later (wine does not wake a receive that waits on a silent server). The
// session keeps the connection alive from one Send to the next.
//
// Trust: without a CA file, WinHTTP verifies the server against the
// system's roots. With one (QOR_HTTP_CA_FILE), WinHTTP is told to accept an
// unknown root (it still checks the host name and the dates), and the
// chain is built here against the CA file's certificates alone before a
// byte of the request leaves: when the server's certificate does not chain
// to one of them, the request handle is closed at that point and the body
// is never written.
#include "platform/http/QORHttpTransport.h"
// QORHttpTransport.h brings windows.h (through QORCompat.h), which these need first.
#include <wincrypt.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpRequestFields.h"
#include "platform/runtime/QORGetEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait for a step. A completion or a cancel wakes it early;
// it only bounds how long a lost wake-up could go unnoticed.
constexpr std::chrono::milliseconds kWaitSlice{200};
// Bytes asked for per read of the answer's body, and written per write of
// the request's body.
constexpr DWORD kReadPiece = 64 * 1024;
constexpr DWORD kWritePiece = 1024 * 1024;
// WinHTTP takes a body's length as a DWORD.
constexpr uint64_t kLargestBody = 0xFFFFFFFFull;

constexpr wchar_t kUserAgent[] = L"QORHttpClient";

std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
    return text;
}

// WinHTTP's words for an error code, e.g. "WinHTTP error 12029: A
// connection with the server could not be established".
std::string ErrorText(DWORD error) {
    std::string text = "WinHTTP error " + std::to_string(error);
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleA("winhttp.dll"), error, 0, reinterpret_cast<char*>(&message), 0, nullptr);
    std::string words = length && message ? std::string(message, length) : std::string();
    if (message) LocalFree(message);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' '))
        words.pop_back();
    return words.empty() ? text : text + ": " + words;
}

int MapWinHttpError(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return QORHttpError_BadArgument;
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return QORHttpError_Refused;
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return QORHttpError_Resolve;
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return QORHttpError_Tls;
        case ERROR_WINHTTP_TIMEOUT:
            return QORHttpError_Timeout;
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_HEADER_NOT_FOUND:
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return QORHttpError_Broken;
        case ERROR_WINHTTP_OPERATION_CANCELLED:
            return QORHttpError_Cancelled;
        default:
            return QORHttpError_Other;
    }
}

// The certificates of a PEM file, in a memory store; null when the file
// cannot be read or holds none.
HCERTSTORE ReadCaFile(const std::string& path) {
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

// True when `certificate` chains to one of the certificates of `roots` (the
// CA file's), is valid now, is meant for a server, and names `host` (a DNS
// name, or an IP address among its subject alternative names).
//
// The chain is built by the system's engine with the CA file's certificates
// on hand; the system's own roots play no part in the verdict: the chain
// must end in a certificate of the CA file, and its only flaw may be that
// the system does not know that root. (An engine with the CA file as its
// exclusive root would say the same more directly, but wine's crypt32
// refuses that engine configuration.)
bool TrustedBy(HCERTSTORE roots, PCCERT_CONTEXT certificate, const std::wstring& host) {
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

// The proxy for `host` from the standard variables, as curl reads them
// (http_proxy only in lower case; https_proxy, all_proxy in either), or ""
// for none; no_proxy ("*", or host names and their domains) wins.
bool Bypassed(const std::string& host) {
    const char* list = QORGetEnv("no_proxy");
    if (!list) list = QORGetEnv("NO_PROXY");
    if (!list) return false;
    const std::string text = list;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string entry = text.substr(start, end - start);
        start = end + 1;
        while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        if (entry == "*") return true;
        if (!entry.empty() && entry.front() == '.') entry.erase(entry.begin());
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() &&
            host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string ProxyFromEnvironment(bool secure) {
    const char* names[] = {secure ? "https_proxy" : "http_proxy", secure ? "HTTPS_PROXY" : nullptr,
                           "all_proxy", "ALL_PROXY"};
    for (const char* name : names) {
        if (!name) continue;
        if (const char* value = QORGetEnv(name)) return value;
    }
    return "";
}

// WinHTTP names a proxy "host:port": the scheme and a trailing '/' go.
std::string ProxyServer(std::string proxy) {
    const size_t scheme = proxy.find("://");
    if (scheme != std::string::npos) proxy.erase(0, scheme + 3);
    while (!proxy.empty() && proxy.back() == '/') proxy.pop_back();
    return proxy;
}

// One request's state, shared by Send and WinHTTP's callbacks, each of
// which holds a reference: Send's goes when Send returns, WinHTTP's when it
// reports the request handle closing.
class Exchange {
  public:
    enum class Waited { Done, Failed, Cancelled, TimedOut };

    Exchange(HINTERNET handle, HCERTSTORE trusted, std::wstring hostName)
        : request(handle), roots(trusted), host(std::move(hostName)) {}

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    // Called by WinHTTP, on its own threads or inside a WinHTTP call of the
    // posting thread. Never calls WinHTTP while holding mutex.
    static void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                                  DWORD infoLength) {
        if (context)
            reinterpret_cast<Exchange*>(context)->OnStatus(handle, status, info, infoLength);
    }

    // Waits for the step started last to complete, a cancel or the deadline.
    Waited WaitStep(uint64_t generation, Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        for (;;) {
            // The deadline first: an answer that keeps trickling in still
            // ends when the whole-request time-out has passed.
            const auto now = Clock::now();
            if (now >= deadline) return Waited::TimedOut;
            if (stepDone) {
                stepDone = false;
                return stepError ? Waited::Failed : Waited::Done;
            }
            if (QORHttpTransport::CancelRequested(generation)) return Waited::Cancelled;
            changed.wait_until(lock, std::min(deadline, now + kWaitSlice));
        }
    }

    // Closes the request handle once, whoever comes first.
    void Close() {
        {
            std::lock_guard lock(mutex);
            if (closed) return;
            closed = true;
        }
        WinHttpCloseHandle(request);
    }

    void Wake() {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }

    const HINTERNET request;
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex.
    bool closed = false;
    bool stepDone = false;
    DWORD stepError = 0;
    DWORD stepBytes = 0;
    bool refused = false;  // the server's certificate does not chain to the CA file

  private:
    ~Exchange() {
        if (roots) CertCloseStore(roots, 0);
    }

    void OnStatus(HINTERNET handle, DWORD status, void* info, DWORD infoLength) {
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
                // The TLS handshake is done and nothing of the request has
                // gone: the moment to refuse a server the CA file does not
                // vouch for.
                if (!roots) return;
                PCCERT_CONTEXT certificate = nullptr;
                DWORD size = sizeof certificate;
                const bool trusted = WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT,
                                                        &certificate, &size) &&
                                     certificate && TrustedBy(roots, certificate, host);
                if (certificate) CertFreeCertificateContext(certificate);
                if (trusted) return;
                {
                    std::lock_guard lock(mutex);
                    refused = true;
                }
                Close();
                return;
            }
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
                std::lock_guard lock(mutex);
                stepDone = true;
                stepError = 0;
                stepBytes = status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE ? infoLength : 0;
                changed.notify_all();
                return;
            }
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
                const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
                std::lock_guard lock(mutex);
                stepDone = true;
                stepError =
                    result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
                changed.notify_all();
                return;
            }
            case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
                Release();  // WinHTTP's reference: no callback comes after this one
                return;
            default:
                return;
        }
    }

    std::atomic<int> refs_{1};
    // For the certificate check; read by the SENDING_REQUEST callback.
    const HCERTSTORE roots;  // owned; null: WinHTTP's own check alone
    const std::wstring host;
};

class QORHttpTransportWinHttp final : public QORHttpTransport {
  public:
    std::string proxy;  // from the constructor; empty: from the environment
    bool hasProxy = false;

    ~QORHttpTransportWinHttp() override {
        if (session_) WinHttpCloseHandle(session_);
    }

    // Opens the session, going to `proxyServer` ("" for direct). wine takes
    // the proxy of a session only when it is opened, so a request with
    // another proxy than the last one gets a new session.
    bool OpenSession(const std::wstring& proxyServer) {
        if (session_ && proxyServer == sessionProxy_) return true;
        if (session_) WinHttpCloseHandle(session_);
        session_ = WinHttpOpen(
            kUserAgent,
            proxyServer.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
            proxyServer.empty() ? WINHTTP_NO_PROXY_NAME : proxyServer.c_str(),
            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        sessionProxy_ = proxyServer;
        return session_ != nullptr;
    }

    Outcome Send(const Request& request, QORHttpAnswerBuffer* answer) override;

    void Wake() override {
        std::lock_guard lock(wakeMutex_);
        if (current_) current_->Wake();
    }

  private:
    using Waited = Exchange::Waited;

    HINTERNET session_ = nullptr;
    std::wstring sessionProxy_;
    // The exchange of the Send in progress, for Wake.
    std::mutex wakeMutex_;
    Exchange* current_ = nullptr;
};

QORHttpTransport::Outcome QORHttpTransportWinHttp::Send(const Request& request,
                                                        QORHttpAnswerBuffer* answer) {
    Outcome outcome;
    const QORHttpSettings& settings = *request.settings;
    const auto deadline = Clock::now() + std::chrono::milliseconds(settings.timeoutMs);
    if (request.size > kLargestBody) {
        outcome.error = QORHttpError_BadArgument;
        return outcome;
    }
    if (CancelRequested(request.cancelGeneration)) {
        outcome.error = QORHttpError_Cancelled;
        return outcome;
    }

    // The URL's parts; only http:// and https:// are taken.
    const std::wstring url = Widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
        parts.dwHostNameLength == 0) {
        outcome.error = QORHttpError_BadArgument;
        return outcome;
    }
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // Client certificates are not carried over WinHTTP yet: refused before
    // anything is sent, rather than reaching the server without one.
    if (secure && !settings.clientCert.empty()) {
        outcome.error = QORHttpError_Tls;
        outcome.detail = "client certificates are not supported by the Windows client";
        return outcome;
    }
    HCERTSTORE roots = nullptr;
    if (secure && !settings.caFile.empty()) {
        roots = ReadCaFile(settings.caFile);
        // An unreadable CA file is a TLS failure, never "trust anything".
        if (!roots) {
            outcome.error = QORHttpError_Tls;
            outcome.detail = "no certificate could be read from " + settings.caFile;
            return outcome;
        }
    }

    // The constructor's proxy, else the standard variables'; no_proxy wins.
    const std::string proxyUrl =
        Bypassed(Narrow(host)) ? std::string() : (hasProxy ? proxy : ProxyFromEnvironment(secure));
    HINTERNET connection = OpenSession(Widen(ProxyServer(proxyUrl)))
                               ? WinHttpConnect(session_, host.c_str(), parts.nPort, 0)
                               : nullptr;
    HINTERNET handle =
        connection
            ? WinHttpOpenRequest(connection, L"POST", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                     WINHTTP_FLAG_ESCAPE_DISABLE_QUERY)
            : nullptr;
    if (!handle) {
        outcome.error = MapWinHttpError(GetLastError());
        if (connection) WinHttpCloseHandle(connection);
        if (roots) CertCloseStore(roots, 0);
        return outcome;
    }
    Exchange* exchange = new (std::nothrow) Exchange(handle, roots, host);
    if (!exchange) {
        WinHttpCloseHandle(handle);
        WinHttpCloseHandle(connection);
        if (roots) CertCloseStore(roots, 0);
        outcome.error = QORHttpError_Other;
        return outcome;
    }

    // Everything set before the first byte goes: where the callbacks go,
    // no redirects, no authentication or cookies of WinHTTP's own, the
    // time-outs (the whole-request one is also the wait's deadline), trust.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange);
    WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    exchange->AddRef();  // WinHTTP's, given back at HANDLE_CLOSING
    if (WinHttpSetStatusCallback(handle, &Exchange::OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                     WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        exchange->Release();  // no callback will come
        exchange->Close();
        exchange->Release();
        WinHttpCloseHandle(connection);
        outcome.error = QORHttpError_Other;
        return outcome;
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    DWORD features =
        WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    const int connectMs = static_cast<int>(settings.connectTimeoutMs);
    const int wholeMs = static_cast<int>(settings.timeoutMs);
    WinHttpSetTimeouts(handle, connectMs, connectMs, wholeMs, wholeMs);
    if (secure) {
        WinHttpSetOption(handle, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT,
                         0);
        if (roots) {
            // The root and the name are judged by TrustedBy before anything
            // is sent; WinHTTP still refuses expired and malformed ones.
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
            WinHttpSetOption(handle, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
        }
    }
    {
        std::lock_guard lock(wakeMutex_);
        current_ = exchange;
    }

    std::string lines;
    for (const std::string& line : *request.headers) lines += line + "\r\n";
    const std::wstring headers = Widen(lines);

    // 1. The request line and headers; the body follows in writes, so that
    //    none of it goes to a server refused in the SENDING_REQUEST step.
    Waited waited = Waited::Failed;
    DWORD startError = 0;
    if (WinHttpSendRequest(handle,
                           headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                           static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
                           static_cast<DWORD>(request.size), context))
        waited = exchange->WaitStep(request.cancelGeneration, deadline);
    else
        startError = GetLastError();

    // 2. The body, in pieces.
    uint64_t written = 0;
    while (startError == 0 && waited == Waited::Done && written < request.size) {
        const DWORD piece =
            static_cast<DWORD>(std::min<uint64_t>(kWritePiece, request.size - written));
        if (!WinHttpWriteData(handle, request.body + written, piece, nullptr)) {
            startError = GetLastError();
            break;
        }
        waited = exchange->WaitStep(request.cancelGeneration, deadline);
        written += piece;
    }

    // 3. The answer's status line and headers.
    uint64_t announced = UINT64_MAX;  // Content-Length, when the answer has one
    std::vector<std::string> fields;  // the values of request.readFields, in order
    if (startError == 0 && waited == Waited::Done) {
        if (WinHttpReceiveResponse(handle, nullptr))
            waited = exchange->WaitStep(request.cancelGeneration, deadline);
        else
            startError = GetLastError();
    }
    if (startError == 0 && waited == Waited::Done) {
        DWORD status = 0;
        DWORD size = sizeof status;
        if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                WINHTTP_NO_HEADER_INDEX))
            outcome.status = static_cast<long>(status);
        wchar_t length[32];
        DWORD lengthBytes = sizeof length;
        if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                                length, &lengthBytes, WINHTTP_NO_HEADER_INDEX))
            announced = std::wcstoull(length, nullptr, 10);
        if (request.readFields) {
            try {
                fields.assign(request.readFields->size(), std::string());
                for (std::size_t i = 0; i < request.readFields->size(); ++i) {
                    // The buffer holds the name going in and the value
                    // coming out; a longer value is read as absent.
                    wchar_t value[256];
                    DWORD valueBytes = sizeof value;
                    const std::wstring name = Widen((*request.readFields)[i]);
                    if (name.size() >= 255) continue;
                    wcsncpy(value, name.c_str(), 255);
                    value[255] = L'\0';
                    if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_CUSTOM, value, value, &valueBytes,
                                            WINHTTP_NO_HEADER_INDEX)) {
                        const std::string text =
                            Narrow(std::wstring(value, valueBytes / sizeof(wchar_t)));
                        fields[i] = QORHttpRequestFields::Trimmed(text.data(), text.size());
                    }
                }
            } catch (const std::bad_alloc&) {
                outcome.error = QORHttpError_OutOfMemory;
            }
        }
        wchar_t retryAfter[64];
        DWORD retryAfterBytes = sizeof retryAfter;
        outcome.retryAfter =
            WinHttpQueryHeaders(handle, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX,
                                retryAfter, &retryAfterBytes, WINHTTP_NO_HEADER_INDEX) != FALSE;
        // An answer that announces more than the cap is refused unread.
        if (announced != UINT64_MAX && announced > static_cast<uint64_t>(settings.maxAnswerBytes))
            outcome.error = QORHttpError_TooLarge;
        // Room for the rest once, so that the body is read into one block;
        // without it the body still grows as it comes.
        else if (announced != UINT64_MAX)
            answer->Reserve(static_cast<size_t>(announced));
    }

    // 4. The body, piece by piece, into the answer.
    std::vector<char> piece;
    bool ended = false;
    while (startError == 0 && waited == Waited::Done && outcome.error == 0 && !ended) {
        try {
            piece.resize(kReadPiece);
        } catch (const std::bad_alloc&) {
            outcome.error = QORHttpError_OutOfMemory;
            break;
        }
        if (!WinHttpReadData(handle, piece.data(), kReadPiece, nullptr)) {
            startError = GetLastError();
            break;
        }
        waited = exchange->WaitStep(request.cancelGeneration, deadline);
        if (waited != Waited::Done) break;
        DWORD bytes = 0;
        {
            std::lock_guard lock(exchange->mutex);
            bytes = exchange->stepBytes;
        }
        if (bytes == 0) {
            ended = true;
            // WinHTTP ends a body cut short by a closed connection as if it
            // were complete: the announced length tells.
            if (announced != UINT64_MAX && answer->Size() != announced)
                outcome.error = QORHttpError_Broken;
            break;
        }
        if (answer->Size() + bytes > static_cast<uint64_t>(settings.maxAnswerBytes)) {
            outcome.error = QORHttpError_TooLarge;
            break;
        }
        if (!answer->Append(piece.data(), bytes)) {
            outcome.error = QORHttpError_OutOfMemory;
            break;
        }
    }

    // Why it ended, when it did not end well.
    DWORD failure = startError;
    bool refused = false;
    {
        std::lock_guard lock(exchange->mutex);
        if (waited == Waited::Failed) failure = exchange->stepError;
        refused = exchange->refused;
    }
    if (outcome.error == 0) {
        if (refused)
            outcome.error = QORHttpError_Tls;
        else if (waited == Waited::Cancelled)
            outcome.error = QORHttpError_Cancelled;
        else if (waited == Waited::TimedOut)
            outcome.error = QORHttpError_Timeout;
        else if (failure != 0)
            outcome.error = MapWinHttpError(failure);
        else if (!ended)
            outcome.error = QORHttpError_Other;
    }
    try {
        if (outcome.error == 0)
            outcome.fields = std::move(fields);
        else if (refused)
            outcome.detail = "the server's certificate is not signed by the CA file's";
        else if (waited == Waited::TimedOut)
            outcome.detail = "the whole-request time-out passed";
        else if (failure != 0)
            outcome.detail = ErrorText(failure);
    } catch (const std::bad_alloc&) {
        // Without the words the result code still says what happened.
    }

    // A request that did not end cleanly takes its connection with it; one
    // that did leaves the connection in the session for the next Send.
    {
        std::lock_guard lock(wakeMutex_);
        current_ = nullptr;
    }
    exchange->Close();
    exchange->Release();
    WinHttpCloseHandle(connection);
    if (outcome.error != 0) answer->Clear(0);
    return outcome;
}

}  // namespace

QORHttpTransport* QORHttpTransport::Create(const char* proxy) {
    auto* d = new (std::nothrow) QORHttpTransportWinHttp;
    if (!d) return nullptr;
    if (proxy) {
        try {
            d->proxy = proxy;
        } catch (const std::bad_alloc&) {
            delete d;
            return nullptr;
        }
        d->hasProxy = true;
    }
    // A first session going direct, so that a client that cannot get one
    // is refused at once; a request with a proxy makes its own.
    if (!d->OpenSession(std::wstring())) {
        delete d;
        return nullptr;
    }
    return d;
}
