// QORWinHttpExchange.cpp - the waits of a request's steps, and what
// WinHTTP's callbacks report to them.
#include "platform/http/QORWinHttpExchange.h"

#include <algorithm>

#include "platform/http/QORHttpTransport.h"
#include "platform/http/QORWinHttpTrust.h"

namespace {

// Longest single wait for a step. A completion or a cancel wakes it early;
// it only bounds how long a lost wake-up could go unnoticed.
constexpr std::chrono::milliseconds kWaitSlice{200};

}  // namespace

void CALLBACK QORWinHttpExchange::OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status,
                                           void* info, DWORD infoLength) {
    if (context)
        reinterpret_cast<QORWinHttpExchange*>(context)->OnStatus(handle, status, info, infoLength);
}

QORWinHttpExchange::Waited QORWinHttpExchange::WaitStep(uint64_t generation,
                                                        Clock::time_point deadline) {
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

void QORWinHttpExchange::Close() {
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
    }
    WinHttpCloseHandle(request);
}

void QORWinHttpExchange::Wake() {
    std::lock_guard lock(mutex);
    changed.notify_all();
}

QORWinHttpExchange::~QORWinHttpExchange() {
    if (roots) CertCloseStore(roots, 0);
}

void QORWinHttpExchange::OnStatus(HINTERNET handle, DWORD status, void* info, DWORD infoLength) {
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
                                 certificate &&
                                 QORWinHttpTrust::TrustedBy(roots, certificate, host);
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
            stepError = result && result->dwError ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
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
