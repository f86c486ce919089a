// QORHttpClient.cpp - the HTTP client on libcurl.
//
// Each client owns one easy handle inside its own multi handle. The multi
// handle keeps the connection cache, so the connection stays alive from one
// Post to the next; driving the transfer through curl_multi_poll lets
// CancelAll() wake a request that is waiting on a silent server at once
// (curl_multi_wakeup), where a progress callback would only run about once a
// second on an idle transfer.
#include "platform/http/QORHttpClient.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "platform/http/QORHttpAckMemory.h"
#include "platform/http/QORHttpFailureText.h"
#include "platform/http/QORHttpSettings.h"

namespace {

// Longest single wait in the transfer loop. libcurl shortens it to its own
// next time-out, and a cancel wakes it at once (curl_multi_wakeup, on a
// multi handle registered before the cancel flag is read), so no wake-up
// can be lost: the wait is long, and a held poll costs no wake-ups of its
// own.
constexpr int kPollSliceMs = 60 * 1000;
// An answer buffer grown above this is given back before the next Post, so
// that one large answer does not pin its memory for the client's lifetime.
constexpr size_t kKeptAnswerCapacity = 1u << 20;
// Sent when the caller has no body: libcurl must never fall back to its
// default of reading the body from standard input.
constexpr char kEmptyBody[] = "";

void GlobalInitOnce() {
    static std::once_flag once;
    // curl_global_init is not thread-safe itself; call_once makes it so.
    // No curl_global_cleanup: clients may outlive static destruction.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Process-wide cancel state. The generation lets a request notice a cancel
// even when ResetCancel() followed before it looked.
std::atomic<bool> g_cancelled{false};
std::atomic<uint64_t> g_cancelGeneration{0};

// The multi handles of the Posts in flight, so that CancelAll can wake them.
std::mutex& InFlightMutex() {
    static std::mutex* mu = new std::mutex;  // never destroyed: Posts may run during exit
    return *mu;
}
std::unordered_set<CURLM*>& InFlight() {
    static auto* set = new std::unordered_set<CURLM*>;
    return *set;
}

bool CancelRequested(uint64_t startGeneration) {
    return g_cancelled.load(std::memory_order_acquire) ||
           g_cancelGeneration.load(std::memory_order_acquire) != startGeneration;
}

int MapCurlError(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return QORHttpError_BadArgument;
        case CURLE_COULDNT_CONNECT:
            return QORHttpError_Refused;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return QORHttpError_Resolve;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return QORHttpError_Tls;
        case CURLE_OPERATION_TIMEDOUT:
            return QORHttpError_Timeout;
        case CURLE_FILESIZE_EXCEEDED:
            return QORHttpError_TooLarge;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_WEIRD_SERVER_REPLY:
            return QORHttpError_Broken;
        case CURLE_ABORTED_BY_CALLBACK:
            return QORHttpError_Cancelled;
        default:
            return QORHttpError_Other;
    }
}

}  // namespace

struct QORHttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // The fixed fields; each Post adds its Authorization and QOR-Ack to a copy.
    curl_slist* headers = nullptr;
    std::string proxy;  // empty: from the environment
    bool hasProxy = false;

    // The last answer's bytes; what Post hands out points into it.
    std::string answer;
    // Limit for the transfer in progress, and why the write callback stopped.
    uint64_t cap = 0;
    bool overCap = false;
    bool outOfMemory = false;
    // libcurl's words for the last failure, and the reason composed from them.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string failure;

    // The acknowledgements this client owes, and the id the answer in
    // progress carries (0: none).
    QORHttpAckMemory acks;
    uint64_t answerMessageId = 0;

    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    bool Ready() const { return easy && multi && headers; }

    // Runs on the posting thread, from inside curl_multi_perform.
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        Impl* d = static_cast<Impl*>(user);
        const size_t bytes = size * count;
        if (d->answer.size() + bytes > d->cap) {
            d->overCap = true;
            return 0;  // any count other than `bytes` ends the transfer
        }
        try {
            d->answer.append(data, bytes);
        } catch (const std::bad_alloc&) {
            d->outOfMemory = true;
            return 0;
        }
        return bytes;
    }

    // Runs on the posting thread, from inside curl_multi_perform, once per
    // header line (those of a 100 Continue included: a status line starts
    // a new answer).
    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        Impl* d = static_cast<Impl*>(user);
        const size_t bytes = size * count;
        if (bytes >= 5 && std::memcmp(data, "HTTP/", 5) == 0) d->answerMessageId = 0;
        const size_t nameLength = std::strlen(QORHttpAckMemory::kMessageIdHeader);
        if (bytes > nameLength && data[nameLength] == ':' &&
            strncasecmp(data, QORHttpAckMemory::kMessageIdHeader, nameLength) == 0) {
            d->answerMessageId =
                QORHttpAckMemory::ParseMessageId(data + nameLength + 1, bytes - nameLength - 1);
        }
        return bytes;
    }

    // The fixed headers, the bearer token (when set) and this request's
    // acknowledgement; null when memory ran out.
    curl_slist* RequestHeaders(const std::string& token, uint64_t ack) const {
        curl_slist* list = nullptr;
        for (const curl_slist* h = headers; h; h = h->next) {
            curl_slist* more = curl_slist_append(list, h->data);
            if (!more) {
                curl_slist_free_all(list);
                return nullptr;
            }
            list = more;
        }
        if (!token.empty()) {
            const std::string field = "Authorization: Bearer " + token;
            curl_slist* more = curl_slist_append(list, field.c_str());
            if (!more) {
                curl_slist_free_all(list);
                return nullptr;
            }
            list = more;
        }
        const std::string line =
            std::string(QORHttpAckMemory::kAckHeader) + ": " + std::to_string(ack);
        curl_slist* more = curl_slist_append(list, line.c_str());
        if (!more) curl_slist_free_all(list);
        return more;
    }

    // Sets the options that stay the same for every Post of this client.
    void SetFixedOptions() {
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        // The body's bytes are handed out exactly as sent: no decoding.
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        if (hasProxy) curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    }

    void ApplySettings(const QORHttpSettings& s) {
        auto fileOrNull = [](const std::string& f) { return f.empty() ? nullptr : f.c_str(); };
        // CURLOPT_CAINFO null restores libcurl's built-in (system) bundle.
        curl_easy_setopt(easy, CURLOPT_CAINFO, fileOrNull(s.caFile));
        curl_easy_setopt(easy, CURLOPT_SSLCERT, fileOrNull(s.clientCert));
        curl_easy_setopt(easy, CURLOPT_SSLKEY, fileOrNull(s.clientKey));
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, s.connectTimeoutMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, s.timeoutMs);
        // Refuses at once an answer whose announced length is over the cap;
        // OnBody catches answers that announce none.
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(s.maxAnswerBytes));
        cap = static_cast<uint64_t>(s.maxAnswerBytes);
    }

    // Drives the transfer to its end or to a cancel. The result is libcurl's,
    // or CURLE_ABORTED_BY_CALLBACK for a cancel.
    CURLcode Transfer(uint64_t startGeneration) {
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
        {
            std::lock_guard lock(InFlightMutex());
            InFlight().insert(multi);
        }
        CURLcode result = CURLE_OK;
        bool done = false;
        // Checked after registering: a CancelAll that came earlier is seen
        // here, one that comes later wakes the poll.
        while (!done) {
            if (CancelRequested(startGeneration)) {
                result = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    result = msg->data.result;
                    done = true;
                }
            }
            if (done || CancelRequested(startGeneration)) continue;
            if (curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
        }
        {
            std::lock_guard lock(InFlightMutex());
            InFlight().erase(multi);
        }
        // Removing an unfinished transfer closes its connection; a finished
        // one's stays in the multi handle's cache for the next Post.
        curl_multi_remove_handle(multi, easy);
        return result;
    }
};

QORHttpClient::QORHttpClient(const char* proxy, short, short) : impl_(nullptr) {
    GlobalInitOnce();
    Impl* d = new (std::nothrow) Impl;
    if (!d) return;
    d->easy = curl_easy_init();
    d->multi = curl_multi_init();
    curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    // An empty "Expect:" stops libcurl from waiting for 100-continue on large bodies.
    if (h) {
        curl_slist* more = curl_slist_append(h, "Expect:");
        if (more)
            d->headers = more;
        else
            curl_slist_free_all(h);
    }
    if (proxy) {
        d->proxy = proxy;
        d->hasProxy = true;
    }
    if (!d->Ready()) {
        delete d;
        return;
    }
    d->SetFixedOptions();
    impl_ = d;
}

QORHttpClient::~QORHttpClient() { delete impl_; }

int QORHttpClient::Post(const char* url, int, const char* data, unsigned long long size,
                        tagTypeFormat format, int* httpStatus, char** answer, int* answerLength) {
    if (httpStatus) *httpStatus = 0;
    if (answer) *answer = nullptr;
    if (answerLength) *answerLength = 0;

    // Nothing of the last answer survives into this Post.
    if (impl_) {
        impl_->failure.clear();
        impl_->errorBuffer[0] = '\0';
        impl_->answer.clear();
        if (impl_->answer.capacity() > kKeptAnswerCapacity) impl_->answer.shrink_to_fit();
    }

    // A negative int length sign-extended arrives as a huge size: refuse it
    // rather than read past the caller's buffer.
    if (!url || (!data && size > 0) ||
        size > static_cast<unsigned long long>(std::numeric_limits<curl_off_t>::max()) ||
        format != QORHttpFormat_Raw)
        return Fail(QORHttpError_BadArgument);
    if (!impl_) return QORHttpError_Other;

    const uint64_t generation = g_cancelGeneration.load(std::memory_order_acquire);
    if (g_cancelled.load(std::memory_order_acquire)) return Fail(QORHttpError_Cancelled);
    if (!QORHttpSettings::Error().empty()) return Fail(QORHttpError_Settings);

    Impl& d = *impl_;
    std::string target;
    uint64_t ack = 0;
    curl_slist* requestHeaders = nullptr;
    QORHttpSettings settings;
    try {
        settings = QORHttpSettings::Get();
        target = url;
        ack = d.acks.AckFor(target);
        requestHeaders = d.RequestHeaders(settings.bearerToken, ack);
    } catch (const std::bad_alloc&) {
        requestHeaders = nullptr;
    }
    if (!requestHeaders) return QORHttpError_Other;
    d.ApplySettings(settings);
    d.overCap = false;
    d.outOfMemory = false;
    d.answerMessageId = 0;
    curl_easy_setopt(d.easy, CURLOPT_HTTPHEADER, requestHeaders);
    curl_easy_setopt(d.easy, CURLOPT_URL, url);
    curl_easy_setopt(d.easy, CURLOPT_POSTFIELDS, size > 0 ? data : kEmptyBody);
    curl_easy_setopt(d.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));

    const CURLcode code = d.Transfer(generation);

    long status = 0;
    curl_easy_getinfo(d.easy, CURLINFO_RESPONSE_CODE, &status);
    if (httpStatus) *httpStatus = static_cast<int>(status);

    int result;
    if (code == CURLE_OK)
        result = status == 200 ? 0 : (status > 0 ? static_cast<int>(status) : QORHttpError_Other);
    else if (d.overCap)
        result = QORHttpError_TooLarge;
    else if (d.outOfMemory)
        result = QORHttpError_Other;
    else
        result = MapCurlError(code);
    // The caller's data pointer must not linger in the handle, nor the
    // header list freed here.
    curl_easy_setopt(d.easy, CURLOPT_POSTFIELDS, kEmptyBody);
    curl_easy_setopt(d.easy, CURLOPT_HTTPHEADER, d.headers);
    curl_slist_free_all(requestHeaders);
    // Only a whole answer proves what it carried arrived.
    if (result >= 0) {
        try {
            d.acks.OnAnswer(target, ack, status, d.answerMessageId);
        } catch (const std::bad_alloc&) {
            // Not remembered: the message comes again, a duplicate the core drops.
        }
    }

    if (result != 0) {
        // libcurl leaves its buffer empty for some failures; its code's
        // text is the next best.
        const char* detail = d.errorBuffer[0]   ? d.errorBuffer
                             : code != CURLE_OK ? curl_easy_strerror(code)
                                                : nullptr;
        std::string withErrno = detail ? detail : "";
        // "Couldn't connect to server" alone does not tell a refusal from
        // an unreachable network; the system's error does.
        long osErrno = 0;
        curl_easy_getinfo(d.easy, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno != 0 && code != CURLE_OK) {
            const std::string system = std::strerror(static_cast<int>(osErrno));
            if (withErrno.find(system) == std::string::npos) withErrno += " (" + system + ")";
        }
        d.failure = QORHttpFailureText::Describe(
            result, d.answer.data(), static_cast<int>(d.answer.size()), withErrno.c_str());
    }
    if (result < 0) {
        d.answer.clear();
        return result;
    }
    if (answer) *answer = d.answer.data();
    if (answerLength) *answerLength = static_cast<int>(d.answer.size());
    return result;
}

const char* QORHttpClient::GetFailureText() const {
    if (!impl_) return "out of memory: the HTTP client could not be set up";
    return impl_->failure.c_str();
}

int QORHttpClient::Fail(int result) {
    if (impl_) impl_->failure = QORHttpFailureText::Describe(result, nullptr, 0, nullptr);
    return result;
}

void QORHttpClient::CancelAll() {
    g_cancelled.store(true, std::memory_order_release);
    g_cancelGeneration.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(InFlightMutex());
    for (CURLM* multi : InFlight()) curl_multi_wakeup(multi);
}

void QORHttpClient::ResetCancel() { g_cancelled.store(false, std::memory_order_release); }

bool QORHttpClient::IsCancelled() { return g_cancelled.load(std::memory_order_acquire); }

int QORHttpClient::InFlightCount() {
    std::lock_guard lock(InFlightMutex());
    return static_cast<int>(InFlight().size());
}
