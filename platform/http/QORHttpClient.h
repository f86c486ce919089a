// QORHttpClient.h - the platform's HTTP client.
//
// One client is one connection's worth of state (a libcurl handle, or in the
// Windows build a WinHTTP session, that keeps its connection alive across
// requests). A client is used by one thread at a
// time; different clients may be used from different threads at once.
// It prints nothing: errors are reported through result codes only.
//
// Post result codes:
//   0                 the server answered HTTP 200
//   100..599          the server answered that other HTTP status (201, 204,
//                     302, 404, 500, ...); redirects are not followed
//   negative          no usable answer: one of QORHttpError below
//
// Settings (CA bundle, client certificate, time-outs, answer cap) are in
// QORHttpSettings; every Post uses the settings current when it starts.
#pragma once

#include <chrono>
#include <string>

#include "platform/runtime/QORCompat.h"

struct QORHttpRequestFields;

enum tagTypeFormat : int {
    QORHttpFormat_Raw = 0,  // the body goes as raw bytes (application/octet-stream)
};

// Negative Post results: why no usable answer came.
enum QORHttpError : int {
    QORHttpError_BadArgument = -1,   // null URL, null data with size > 0, a size that
                                     // cannot be a length (a negative length
                                     // sign-extended), unknown format, a URL that is
                                     // not http:// or https:// or cannot be parsed
    QORHttpError_Refused = -2,       // the connection was refused or could not be made
    QORHttpError_Resolve = -3,       // the host (or the proxy) name did not resolve
    QORHttpError_Tls = -4,           // TLS failed: certificate not trusted, wrong host
                                     // name, handshake refused, unreadable CA/cert/key file
    QORHttpError_Timeout = -5,       // the connect or the whole-request time-out passed
    QORHttpError_TooLarge = -6,      // the answer was longer than the answer cap
    QORHttpError_Cancelled = -7,     // QORHttpClient::CancelAll() ended it, or is in force
    QORHttpError_Broken = -8,        // the connection broke: nothing or a cut-short
                                     // answer came, or sending failed
    QORHttpError_Settings = -9,      // an environment setting is invalid (see
                                     // QORHttpSettings::Error()); nothing was sent
    QORHttpError_Other = -10,        // anything else (a failure of the HTTP library)
    QORHttpError_OutOfMemory = -11,  // memory ran out: for the client itself
                                     // (made without it) or for the request or answer
};

class QOR_PLATFORM_API QORHttpClient {
  public:
    // proxy: null to take proxies from the standard environment variables
    // (http_proxy, https_proxy, no_proxy), else the proxy URL for every
    // request of this client. The two shorts are reserved (callers pass 1, 1).
    // A client accepts Post straight away.
    QORHttpClient(const char* proxy, short reservedA, short reservedB);
    // Closes the client's connection. Must not run while a Post of this
    // client is in progress.
    virtual ~QORHttpClient();

    // Post sends `size` bytes from `data` (null only with size 0; every
    // length, 0 included, is sent as given) to `url`, which carries scheme,
    // host, port and path, as an HTTP POST. Synchronous: blocks the calling
    // thread until the answer is complete, a time-out passes, or
    // CancelAll() ends it. `reserved` is ignored (callers pass 1); `format`
    // must be QORHttpFormat_Raw.
    //
    // Out-values (each may be null when the caller does not want it):
    //   *httpStatus    the status of the answer's status line whenever one
    //                  arrived, even if the answer then failed; else 0.
    //   *answer        on a result >= 0: the body's exact bytes, held by the
    //                  client and readable until the next Post on this client
    //                  or its deletion; never free it. A NUL follows the last
    //                  byte (not counted). On a negative result: null.
    //   *answerLength  on a result >= 0: the body's length (never above the
    //                  answer cap); on a negative result: 0.
    virtual int Post(const char* url, int reserved, const char* data, unsigned long long size,
                     tagTypeFormat format, int* httpStatus, char** answer, int* answerLength);

    // Post with fields posts as Post does, with the header lines of
    // `fields.send` after the client's own, and writes the values of the
    // answer's fields named in `fields.read` into `fields.received` (see
    // QORHttpRequestFields). A line or a name that could not go in a header
    // as it is fails the Post with QORHttpError_BadArgument, nothing sent.
    // The way for a caller to speak a protocol of its own over this client:
    // the client adds no field of anyone's protocol by itself.
    virtual int Post(const char* url, const char* data, unsigned long long size,
                     QORHttpRequestFields& fields, int* httpStatus, char** answer,
                     int* answerLength);

    // PostRetried posts as Post does, as one request that may safely be sent
    // more than once: it carries a fresh idempotency key, 32 lower-case hex
    // digits (128 bits from the system's secure random source), in the
    // header field `keyField` (for example "QOR-Send-Id"; null or empty:
    // Post's request, sent once). A try that may not have reached the
    // server, or that it refused for a moment only (QORHttpRetry), is sent
    // again with the same key after a short wait, until it is answered or
    // the settings' whole-request time-out is spent (each try gets at most
    // attemptTimeoutMs of it). Answers as Post does, with the last try's
    // result; GetFailureText then says how many tries were made. A cancel
    // ends the waits and the tries at once. Virtual, as Post is, so that a
    // stand-in client replaces both ways of posting.
    virtual int PostRetried(const char* url, const char* keyField, const char* data,
                            unsigned long long size, int* httpStatus, char** answer,
                            int* answerLength);

    // TakeAnswer hands over the block that holds the last answer's body, so
    // that a caller who keeps the bytes beyond the next Post need not copy
    // them: `answer` must be the pointer that Post wrote into *answer, and
    // the body not empty. The caller then owns the block (std::free), with
    // the body's bytes and a NUL after them; this client starts its next
    // answer in a new block. Null (nothing handed over, the bytes still the
    // client's) for any other pointer, an empty body, or after the next
    // Post. Virtual, as Post is: a stand-in client whose Post hands out
    // bytes of its own answers null, and the caller copies.
    virtual char* TakeAnswer(const char* answer);

    // GetFailureText says, in one line, why the last Post of this client got
    // no HTTP 200 (QORHttpFailureText: the status with the answer's first
    // line, or libcurl's reason); "" after a 200 or before any Post. Valid
    // until the next Post on this client.
    const char* GetFailureText() const;

    // CancelAll ends every Post in flight in the process at once (each
    // returns QORHttpError_Cancelled within milliseconds) and makes every
    // later Post fail at once with that code, until ResetCancel(). For a
    // host's shutdown; any thread; never blocks on a request.
    static void CancelAll();
    // ResetCancel lets Posts run again after CancelAll(). Any thread.
    static void ResetCancel();
    // True between CancelAll() and ResetCancel().
    static bool IsCancelled();
    // Posts of any client in the process whose transfer runs now. After
    // CancelAll() it falls to 0 within milliseconds. Any thread.
    static int InFlightCount();

    QORHttpClient(const QORHttpClient&) = delete;
    QORHttpClient& operator=(const QORHttpClient&) = delete;

  private:
    // Records the reason for a result that ends Post before any transfer.
    int Fail(int result);
    // NoteTries adds to the failure text how many tries PostRetried made.
    void NoteTries(int tries, std::chrono::steady_clock::time_point started);
    // Try is one POST, as Post describes it; `fields`, when not null, as
    // Post with fields says; `extraHeader`, when not null, is one more
    // "Name: value" line of the client's own; `timeoutMs`, when above 0,
    // replaces the settings' whole-request time-out; *retryAfter (when not
    // null) tells whether the answer had a Retry-After field.
    int Try(const char* url, const char* data, unsigned long long size,
            QORHttpRequestFields* fields, const std::string* extraHeader, long timeoutMs,
            int* httpStatus, char** answer, int* answerLength, bool* retryAfter);

    struct Impl;
    Impl* impl_;  // owned; null when set-up ran out of memory (Post then fails)
};
