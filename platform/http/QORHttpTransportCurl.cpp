// QORHttpTransportCurl.cpp - QORHttpTransport on libcurl.
//
// Each client's transport owns one easy handle inside its own multi handle. The multi
// handle keeps the connection cache, so the connection stays alive from one
// Post to the next; driving the transfer through curl_multi_poll lets
// CancelAll() wake a request that is waiting on a silent server at once
// (curl_multi_wakeup), where a progress callback would only run about once a
// second on an idle transfer.
#include "platform/http/QORHttpTransport.h"
// libcurl, then the standard library.
#include <curl/curl.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpRequestFields.h"
#include "platform/http/QORHttpSettings.h"

namespace {

// Longest single wait in the transfer loop. libcurl shortens it to its own
// next time-out, and a cancel wakes it at once (curl_multi_wakeup, on a
// multi handle registered before the cancel flag is read), so no wake-up
// can be lost: the wait is long, and a held poll costs no wake-ups of its
// own.
constexpr int kPollSliceMs = 60 * 1000;
// Left in the handle between Posts: libcurl must never fall back to its
// default of reading the body from standard input, and the caller's data
// pointer must not linger.
constexpr char kEmptyBody[] = "";

void GlobalInitOnce() {
    static std::once_flag once;
    // curl_global_init is not thread-safe itself; call_once makes it so.
    // No curl_global_cleanup: clients may outlive static destruction.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

class QORHttpTransportCurl final : public QORHttpTransport {
  public:
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;  // the request's header lines, rebuilt per Send
    std::string proxy;              // empty: from the environment
    bool hasProxy = false;

    // Where the transfer in progress appends the answer, its limit, and why
    // the write callback stopped.
    QORHttpAnswerBuffer* answer = nullptr;
    uint64_t cap = 0;
    bool overCap = false;
    bool outOfMemory = false;
    // The fields the caller asked for (null: none) and their values in the
    // answer so far, one per name.
    const std::vector<std::string>* readFields = nullptr;
    std::vector<std::string> fieldValues;
    bool retryAfter = false;  // the answer has a Retry-After field
    // libcurl's words for the last failure.
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~QORHttpTransportCurl() override {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (headers) curl_slist_free_all(headers);
    }

    bool Ready() const { return easy && multi; }

    // Runs on the posting thread, from inside curl_multi_perform.
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* d = static_cast<QORHttpTransportCurl*>(user);
        const size_t bytes = size * count;
        if (d->answer->Size() + bytes > d->cap) {
            d->overCap = true;
            return 0;  // any count other than `bytes` ends the transfer
        }
        if (!d->answer->Append(data, bytes)) {
            d->outOfMemory = true;
            return 0;
        }
        return bytes;
    }

    // The decimal value of a header field (blanks around it allowed);
    // UINT64_MAX when it is not one that fits.
    static uint64_t ParseLength(const char* text, size_t length) {
        size_t i = 0;
        while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
        uint64_t value = 0;
        size_t digits = 0;
        for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            if (digits == 19) return UINT64_MAX;
            value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        while (i < length &&
               (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
            ++i;
        return digits > 0 && i == length ? value : UINT64_MAX;
    }

    // Runs on the posting thread, from inside curl_multi_perform, once per
    // header line (those of a 100 Continue included: a status line starts
    // a new answer).
    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* d = static_cast<QORHttpTransportCurl*>(user);
        const size_t bytes = size * count;
        if (bytes >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
            for (std::string& value : d->fieldValues) value.clear();
            d->retryAfter = false;
        }
        // Room for an announced body is made once, so that it is written
        // straight into one block; libcurl refuses a length above the cap
        // before any byte (CURLOPT_MAXFILESIZE_LARGE), so none is reserved
        // for it. Without room, the body still grows as it comes.
        static constexpr char kContentLength[] = "Content-Length:";
        if (bytes > sizeof kContentLength - 1 &&
            strncasecmp(data, kContentLength, sizeof kContentLength - 1) == 0) {
            const uint64_t announced =
                ParseLength(data + sizeof kContentLength - 1, bytes - (sizeof kContentLength - 1));
            if (announced != UINT64_MAX && announced <= d->cap)
                d->answer->Reserve(static_cast<size_t>(announced));
        }
        static constexpr char kRetryAfter[] = "Retry-After:";
        if (bytes >= sizeof kRetryAfter - 1 &&
            strncasecmp(data, kRetryAfter, sizeof kRetryAfter - 1) == 0)
            d->retryAfter = true;
        if (!d->readFields) return bytes;
        for (size_t i = 0; i < d->readFields->size() && i < d->fieldValues.size(); ++i) {
            const std::string& name = (*d->readFields)[i];
            const size_t nameLength = name.size();
            if (bytes > nameLength && data[nameLength] == ':' &&
                strncasecmp(data, name.c_str(), nameLength) == 0) {
                try {
                    d->fieldValues[i] = QORHttpRequestFields::Trimmed(data + nameLength + 1,
                                                                      bytes - nameLength - 1);
                } catch (const std::bad_alloc&) {
                    // Read as absent; the caller's protocol says what follows.
                    d->fieldValues[i].clear();
                }
            }
        }
        return bytes;
    }

    // Sets the options that stay the same for every Post of this client.
    void SetFixedOptions() {
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &QORHttpTransportCurl::OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &QORHttpTransportCurl::OnHeader);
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

    // The client's header lines, and an empty "Expect:" that stops libcurl
    // from waiting for 100-continue on large bodies. False when out of memory.
    bool SetHeaders(const std::vector<std::string>& lines) {
        curl_slist* list = nullptr;
        for (const std::string& line : lines) {
            curl_slist* more = curl_slist_append(list, line.c_str());
            if (!more) {
                curl_slist_free_all(list);
                return false;
            }
            list = more;
        }
        curl_slist* more = curl_slist_append(list, "Expect:");
        if (!more) {
            curl_slist_free_all(list);
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, more);
        if (headers) curl_slist_free_all(headers);
        headers = more;
        return true;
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
        CURLcode result = CURLE_OK;
        bool done = false;
        // The client registered this transport before Send: a CancelAll that
        // came earlier is seen here, one that comes later wakes the poll.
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
        // Removing an unfinished transfer closes its connection; a finished
        // one's stays in the multi handle's cache for the next Post.
        curl_multi_remove_handle(multi, easy);
        return result;
    }

    Outcome Send(const Request& request, QORHttpAnswerBuffer* out) override {
        Outcome outcome;
        // The header list fails only for want of memory.
        if (!SetHeaders(*request.headers)) {
            outcome.error = QORHttpError_OutOfMemory;
            return outcome;
        }
        ApplySettings(*request.settings);
        answer = out;
        overCap = false;
        outOfMemory = false;
        readFields = request.readFields;
        try {
            fieldValues.assign(readFields ? readFields->size() : 0, std::string());
        } catch (const std::bad_alloc&) {
            readFields = nullptr;
            outcome.error = QORHttpError_OutOfMemory;
            return outcome;
        }
        retryAfter = false;
        errorBuffer[0] = '\0';
        curl_easy_setopt(easy, CURLOPT_URL, request.url);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size));

        const CURLcode code = Transfer(request.cancelGeneration);

        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
        outcome.retryAfter = retryAfter;
        // libcurl counts the request bytes it sent across its own quiet
        // retry of a kept connection that died: a refusal after them is
        // not a request that never left.
        long requestBytes = 0;
        curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes);
        outcome.requestWritten = requestBytes > 0;
        if (code == CURLE_OK)
            outcome.error = 0;
        else if (overCap)
            outcome.error = QORHttpError_TooLarge;
        else if (outOfMemory)
            outcome.error = QORHttpError_OutOfMemory;
        else
            outcome.error = MapCurlError(code);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kEmptyBody);
        answer = nullptr;
        try {
            if (outcome.error == 0)
                outcome.fields = std::move(fieldValues);
            else
                outcome.detail = Detail(code);
        } catch (const std::bad_alloc&) {
            // Without the words the result code still says what happened.
        }
        readFields = nullptr;
        fieldValues.clear();
        return outcome;
    }

    // libcurl's words for a failure, with the system's error when it adds
    // something ("Couldn't connect to server" alone does not tell a refusal
    // from an unreachable network). libcurl leaves its buffer empty for some
    // failures; its code's text is the next best.
    std::string Detail(CURLcode code) {
        std::string detail = errorBuffer[0]     ? errorBuffer
                             : code != CURLE_OK ? curl_easy_strerror(code)
                                                : "";
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        if (osErrno != 0 && code != CURLE_OK) {
            const std::string system = std::strerror(static_cast<int>(osErrno));
            if (detail.find(system) == std::string::npos) detail += " (" + system + ")";
        }
        return detail;
    }

    void Wake() override { curl_multi_wakeup(multi); }
};

}  // namespace

QORHttpTransport* QORHttpTransport::Create(const char* proxy) {
    GlobalInitOnce();
    auto* d = new (std::nothrow) QORHttpTransportCurl;
    if (!d) return nullptr;
    d->easy = curl_easy_init();
    d->multi = curl_multi_init();
    if (proxy) {
        try {
            d->proxy = proxy;
        } catch (const std::bad_alloc&) {
            delete d;
            return nullptr;
        }
        d->hasProxy = true;
    }
    if (!d->Ready()) {
        delete d;
        return nullptr;
    }
    d->SetFixedOptions();
    return d;
}
