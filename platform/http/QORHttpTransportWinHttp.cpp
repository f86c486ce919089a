// QORHttpTransportWinHttp.cpp - QORHttpTransport on WinHTTP.
//
// Asynchronous WinHTTP under the synchronous Send: each step (send the
// request line and headers, write the body, receive the answer's headers,
// read a piece of the body) is started on the posting thread, which then
// waits for that step's completion callback, for a cancel (Wake) or for the
// whole-request deadline (QORWinHttpExchange). A cancel or a time-out
// closes the request handle and returns at once: what the callbacks touch
// (the exchange) is counted, and goes only when WinHTTP reports the handle
// gone, which can be much later (wine does not wake a receive that waits on
// a silent server). The session keeps the connection alive from one Send to
// the next.
//
// Trust: without a CA file, WinHTTP verifies the server against the
// system's roots. With one (QOR_HTTP_CA_FILE), WinHTTP is told to accept an
// unknown root (it still checks the host name and the dates), and the
// chain is built against the CA file's certificates alone
// (QORWinHttpTrust) before a byte of the request leaves: when the server's
// certificate does not chain to one of them, the request handle is closed
// at that point and the body is never written.
//
// The proxy comes from the constructor, else from the standard variables
// (QORWinHttpProxy); WinHTTP's error codes become result codes and failure
// texts in QORWinHttpError.
#include "platform/http/QORHttpTransport.h"
// QORHttpTransport.h brings windows.h (through QORCompat.h), which these need first.
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpRequestFields.h"
#include "platform/http/QORWinHttpError.h"
#include "platform/http/QORWinHttpExchange.h"
#include "platform/http/QORWinHttpProxy.h"
#include "platform/http/QORWinHttpText.h"
#include "platform/http/QORWinHttpTrust.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes asked for per read of the answer's body, and written per write of
// the request's body.
constexpr DWORD kReadPiece = 64 * 1024;
constexpr DWORD kWritePiece = 1024 * 1024;
// WinHTTP takes a body's length as a DWORD.
constexpr uint64_t kLargestBody = 0xFFFFFFFFull;

constexpr wchar_t kUserAgent[] = L"QORHttpClient";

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
    using Waited = QORWinHttpExchange::Waited;

    HINTERNET session_ = nullptr;
    std::wstring sessionProxy_;
    // The exchange of the Send in progress, for Wake.
    std::mutex wakeMutex_;
    QORWinHttpExchange* current_ = nullptr;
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
    const std::wstring url = QORWinHttpText::Widen(request.url);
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
        roots = QORWinHttpTrust::ReadCaFile(settings.caFile);
        // An unreadable CA file is a TLS failure, never "trust anything".
        if (!roots) {
            outcome.error = QORHttpError_Tls;
            outcome.detail = "no certificate could be read from " + settings.caFile;
            return outcome;
        }
    }

    // The constructor's proxy, else the standard variables'; no_proxy wins.
    const std::string proxyUrl =
        QORWinHttpProxy::Bypassed(QORWinHttpText::Narrow(host))
            ? std::string()
            : (hasProxy ? proxy : QORWinHttpProxy::FromEnvironment(secure));
    HINTERNET connection = OpenSession(QORWinHttpText::Widen(QORWinHttpProxy::Server(proxyUrl)))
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
        outcome.error = QORWinHttpError::Result(GetLastError());
        if (connection) WinHttpCloseHandle(connection);
        if (roots) CertCloseStore(roots, 0);
        return outcome;
    }
    QORWinHttpExchange* exchange = new (std::nothrow) QORWinHttpExchange(handle, roots, host);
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
    if (WinHttpSetStatusCallback(handle, &QORWinHttpExchange::OnStatus,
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
    const std::wstring headers = QORWinHttpText::Widen(lines);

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
                    const std::wstring name = QORWinHttpText::Widen((*request.readFields)[i]);
                    if (name.size() >= 255) continue;
                    wcsncpy(value, name.c_str(), 255);
                    value[255] = L'\0';
                    if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_CUSTOM, value, value, &valueBytes,
                                            WINHTTP_NO_HEADER_INDEX)) {
                        const std::string text = QORWinHttpText::Narrow(
                            std::wstring(value, valueBytes / sizeof(wchar_t)));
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
            outcome.error = QORWinHttpError::Result(failure);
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
            outcome.detail = QORWinHttpError::Text(failure);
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
