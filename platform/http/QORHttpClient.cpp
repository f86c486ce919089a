// QORHttpClient.cpp - the HTTP client: what every transport shares.
//
// The arguments, the header fields (the fixed ones, the bearer token, those
// the caller gives for one request), the settings, the cancel state, the result codes and
// the reasons are decided here, once; QORHttpTransport (libcurl or WinHTTP)
// only carries the request. A field added here goes out on every system.
#include "platform/http/QORHttpClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/http/QORHttpFailureText.h"
#include "platform/http/QORHttpRequestFields.h"
#include "platform/http/QORHttpRetry.h"
#include "platform/http/QORHttpSettings.h"
#include "platform/http/QORHttpTransport.h"
#include "platform/runtime/QORSystem.h"

namespace {

// An answer buffer grown above this is given back before the next Post, so
// that one large answer does not pin its memory for the client's lifetime.
constexpr size_t kKeptAnswerCapacity = 1u << 20;
// A retried POST's wait between tries looks at the cancel state this often.
constexpr int kRetryWaitSliceMs = 10;
// Sent when the caller has no body, so that a transport never sees null.
constexpr char kEmptyBody[] = "";

// Process-wide cancel state. The generation lets a request notice a cancel
// even when ResetCancel() followed before it looked.
std::atomic<bool> g_cancelled{false};
std::atomic<uint64_t> g_cancelGeneration{0};

// The transports of the Posts in flight, so that CancelAll can wake them.
std::mutex& InFlightMutex() {
    static std::mutex* mu = new std::mutex;  // never destroyed: Posts may run during exit
    return *mu;
}
std::unordered_set<QORHttpTransport*>& InFlight() {
    static auto* set = new std::unordered_set<QORHttpTransport*>;
    return *set;
}

// Registers a transport as in flight for the life of a Send.
class InFlightMark {
  public:
    explicit InFlightMark(QORHttpTransport* transport) : transport_(transport) {
        std::lock_guard lock(InFlightMutex());
        InFlight().insert(transport_);
    }
    ~InFlightMark() {
        std::lock_guard lock(InFlightMutex());
        InFlight().erase(transport_);
    }
    InFlightMark(const InFlightMark&) = delete;
    InFlightMark& operator=(const InFlightMark&) = delete;

  private:
    QORHttpTransport* transport_;
};

}  // namespace

bool QORHttpTransport::CancelRequested(uint64_t startGeneration) {
    return g_cancelled.load(std::memory_order_acquire) ||
           g_cancelGeneration.load(std::memory_order_acquire) != startGeneration;
}

struct QORHttpClient::Impl {
    QORHttpTransport* transport = nullptr;  // owned
    // The fixed header fields; each Post adds its Authorization and the
    // caller's fields to a copy.
    std::vector<std::string> headers;
    // The last answer's bytes; what Post hands out points into it, and
    // TakeAnswer hands it over.
    QORHttpAnswerBuffer answer;
    // Why the last Post got no 200 (QORHttpFailureText).
    std::string failure;
    // Some of the last try's request went out (QORHttpTransport::Outcome).
    bool requestWritten = false;

    ~Impl() { delete transport; }

    // The fixed fields, the bearer token (when set) and the caller's
    // fields for this request. Throws std::bad_alloc.
    std::vector<std::string> RequestHeaders(const std::string& token,
                                            const QORHttpRequestFields* fields) const {
        std::vector<std::string> lines = headers;
        if (!token.empty()) lines.push_back("Authorization: Bearer " + token);
        if (fields) lines.insert(lines.end(), fields->send.begin(), fields->send.end());
        return lines;
    }
};

QORHttpClient::QORHttpClient(const char* proxy, short, short) : impl_(nullptr) {
    Impl* d = new (std::nothrow) Impl;
    if (!d) return;
    try {
        d->headers.push_back("Content-Type: application/octet-stream");
    } catch (const std::bad_alloc&) {
        delete d;
        return;
    }
    d->transport = QORHttpTransport::Create(proxy);
    if (!d->transport) {
        delete d;
        return;
    }
    impl_ = d;
}

QORHttpClient::~QORHttpClient() { delete impl_; }

int QORHttpClient::Post(const char* url, int, const char* data, unsigned long long size,
                        tagTypeFormat format, int* httpStatus, char** answer, int* answerLength) {
    if (format != QORHttpFormat_Raw) {
        if (httpStatus) *httpStatus = 0;
        if (answer) *answer = nullptr;
        if (answerLength) *answerLength = 0;
        // Nothing of the last answer survives into this Post, as in Try.
        if (impl_) impl_->answer.Clear(kKeptAnswerCapacity);
        return Fail(QORHttpError_BadArgument);
    }
    return Try(url, data, size, nullptr, nullptr, 0, httpStatus, answer, answerLength, nullptr);
}

int QORHttpClient::Post(const char* url, const char* data, unsigned long long size,
                        QORHttpRequestFields& fields, int* httpStatus, char** answer,
                        int* answerLength) {
    return Try(url, data, size, &fields, nullptr, fields.timeoutMs, httpStatus, answer,
               answerLength, nullptr);
}

int QORHttpClient::PostRetried(const char* url, const char* keyField, const char* data,
                               unsigned long long size, int* httpStatus, char** answer,
                               int* answerLength) {
    if (!keyField || !*keyField)
        return Try(url, data, size, nullptr, nullptr, 0, httpStatus, answer, answerLength, nullptr);
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    std::string keyLine;
    long budgetMs = 0;
    long attemptMs = 0;
    try {
        unsigned char key[16];
        if (!QORSystem::RandomBytes(key, sizeof key)) {
            // Without a key a repeat could store the request twice: sent once.
            return Try(url, data, size, nullptr, nullptr, 0, httpStatus, answer, answerLength,
                       nullptr);
        }
        static constexpr char kHex[] = "0123456789abcdef";
        keyLine = std::string(keyField) + ": ";
        for (unsigned char b : key) {
            keyLine += kHex[b >> 4];
            keyLine += kHex[b & 15];
        }
        const QORHttpSettings settings = QORHttpSettings::Get();
        budgetMs = settings.timeoutMs;
        attemptMs = settings.attemptTimeoutMs;
    } catch (const std::bad_alloc&) {
        return Fail(QORHttpError_OutOfMemory);
    }
    const auto deadline = started + std::chrono::milliseconds(budgetMs);
    bool mayHaveArrived = false;
    for (int tryNumber = 1;; ++tryNumber) {
        const long left = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        bool retryAfter = false;
        const int result =
            Try(url, data, size, nullptr, &keyLine, std::max(1L, std::min(left, attemptMs)),
                httpStatus, answer, answerLength, &retryAfter);
        // Refused, after the request went out on a kept connection that then
        // died: the server may have stored it before it went away. Its
        // outcome is unknown, so it is sent again rather than told "failed".
        if (result == QORHttpError_Refused && impl_ && impl_->requestWritten) mayHaveArrived = true;
        if (result == 0 || !QORHttpRetry::Again(result, retryAfter, mayHaveArrived)) {
            if (tryNumber > 1 && result != 0) NoteTries(tryNumber, started);
            return result;
        }
        mayHaveArrived = mayHaveArrived || QORHttpRetry::MayHaveArrived(result);
        const auto resume =
            Clock::now() + std::chrono::milliseconds(QORHttpRetry::WaitMs(tryNumber + 1));
        if (resume >= deadline) {
            NoteTries(tryNumber, started);
            return result;
        }
        // In short slices, so that a cancel ends the wait within milliseconds.
        while (Clock::now() < resume && !IsCancelled())
            std::this_thread::sleep_for(std::min<Clock::duration>(
                resume - Clock::now(), std::chrono::milliseconds(kRetryWaitSliceMs)));
        if (IsCancelled()) {
            if (httpStatus) *httpStatus = 0;
            if (answer) *answer = nullptr;
            if (answerLength) *answerLength = 0;
            return Fail(QORHttpError_Cancelled);
        }
    }
}

void QORHttpClient::NoteTries(int tries, std::chrono::steady_clock::time_point started) {
    if (!impl_) return;
    try {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        impl_->failure += " (" + std::to_string(tries) + " tries in " + std::to_string(ms) + " ms)";
    } catch (const std::bad_alloc&) {
        // The reason stays without the count.
    }
}

int QORHttpClient::Try(const char* url, const char* data, unsigned long long size,
                       QORHttpRequestFields* fields, const std::string* extraHeader, long timeoutMs,
                       int* httpStatus, char** answer, int* answerLength, bool* retryAfter) {
    if (retryAfter) *retryAfter = false;
    if (httpStatus) *httpStatus = 0;
    if (answer) *answer = nullptr;
    if (answerLength) *answerLength = 0;
    if (fields) {
        // One value per name, each "" until an answer says otherwise: nothing
        // read back from an earlier answer survives. Allocates only the
        // first time a caller's list grows.
        for (std::string& value : fields->received) value.clear();
        try {
            fields->received.resize(fields->read.size());
        } catch (const std::bad_alloc&) {
            fields->received.clear();
            return Fail(QORHttpError_OutOfMemory);
        }
    }

    // Nothing of the last answer survives into this Post.
    if (impl_) {
        impl_->failure.clear();
        impl_->requestWritten = false;
        impl_->answer.Clear(kKeptAnswerCapacity);
    }

    // A negative int length sign-extended arrives as a huge size: refuse it
    // rather than read past the caller's buffer.
    if (!url || (!data && size > 0) ||
        size > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()))
        return Fail(QORHttpError_BadArgument);
    // A caller's line with a line break in it would be a header (or a
    // request) of its own on the wire.
    if (fields) {
        for (const std::string& line : fields->send)
            if (!QORHttpRequestFields::ValidLine(line)) return Fail(QORHttpError_BadArgument);
        for (const std::string& name : fields->read)
            if (!QORHttpRequestFields::ValidName(name)) return Fail(QORHttpError_BadArgument);
    }
    // Only a client made without memory has no transport.
    if (!impl_) return QORHttpError_OutOfMemory;

    const uint64_t generation = g_cancelGeneration.load(std::memory_order_acquire);
    if (g_cancelled.load(std::memory_order_acquire)) return Fail(QORHttpError_Cancelled);
    if (!QORHttpSettings::Error().empty()) return Fail(QORHttpError_Settings);

    Impl& d = *impl_;
    std::vector<std::string> requestHeaders;
    QORHttpSettings settings;
    try {
        settings = QORHttpSettings::Get();
        requestHeaders = d.RequestHeaders(settings.BearerTokenNow(), fields);
        if (extraHeader) requestHeaders.push_back(*extraHeader);
        if (timeoutMs > 0) settings.timeoutMs = timeoutMs;
    } catch (const std::bad_alloc&) {
        return QORHttpError_OutOfMemory;
    }
    QORHttpTransport::Request request;
    request.url = url;
    request.body = size > 0 ? data : kEmptyBody;
    request.size = size;
    request.headers = &requestHeaders;
    request.settings = &settings;
    request.readFields = fields && !fields->read.empty() ? &fields->read : nullptr;
    request.cancelGeneration = generation;

    QORHttpTransport::Outcome outcome;
    // Never an exception out of Post: the polling thread calls it, and a
    // std::bad_alloc there would end the process.
    try {
        // Registered before Send looks at the cancel state: a CancelAll that
        // came earlier is seen there, one that comes later wakes it.
        InFlightMark mark(d.transport);
        outcome = d.transport->Send(request, &d.answer);
    } catch (const std::bad_alloc&) {
        d.answer.Clear(kKeptAnswerCapacity);
        return QORHttpError_OutOfMemory;
    }
    const long status = outcome.status;
    d.requestWritten = outcome.requestWritten;
    if (httpStatus) *httpStatus = static_cast<int>(status);
    if (retryAfter) *retryAfter = outcome.retryAfter;

    int result;
    if (outcome.error != 0)
        result = outcome.error;
    else
        result = status == 200 ? 0 : (status > 0 ? static_cast<int>(status) : QORHttpError_Other);

    // Only a whole answer's fields are handed back.
    if (result >= 0 && fields) {
        for (std::size_t i = 0; i < fields->received.size() && i < outcome.fields.size(); ++i)
            fields->received[i].swap(outcome.fields[i]);
    }
    if (result != 0) {
        try {
            d.failure = QORHttpFailureText::Describe(
                result, d.answer.Data(), static_cast<int>(d.answer.Size()), outcome.detail.c_str());
        } catch (const std::bad_alloc&) {
            d.failure.clear();  // the result code still says what happened
        }
    }
    if (result < 0) {
        d.answer.Clear(kKeptAnswerCapacity);
        return result;
    }
    if (answer) *answer = d.answer.Data();
    if (answerLength) *answerLength = static_cast<int>(d.answer.Size());
    return result;
}

char* QORHttpClient::TakeAnswer(const char* answer) {
    // Only the block this client handed out, and only while it holds it.
    if (!impl_ || !answer || answer != impl_->answer.Data() || impl_->answer.Size() == 0)
        return nullptr;
    return impl_->answer.Release();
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
    for (QORHttpTransport* transport : InFlight()) transport->Wake();
}

void QORHttpClient::ResetCancel() { g_cancelled.store(false, std::memory_order_release); }

bool QORHttpClient::IsCancelled() { return g_cancelled.load(std::memory_order_acquire); }

int QORHttpClient::InFlightCount() {
    std::lock_guard lock(InFlightMutex());
    return static_cast<int>(InFlight().size());
}
