// QORHttpClient.h - the platform's HTTP client.
//
// One client is one connection's worth of state (a libcurl easy handle that
// keeps its connection alive across requests). A client is used by one
// thread at a time; different clients may be used from different threads.
// It prints nothing: errors are reported through result codes only.
//
// Post result codes:
//   0                 the server answered HTTP 200
//   100..599          the server answered that other HTTP status
//   negative          no answer: see QORHttpError
#pragma once

#include "QORCompat.h"

enum tagTypeFormat : int {
    QORHttpFormat_Raw = 0,  // the body goes as raw bytes (application/octet-stream)
};

class QOR_PLATFORM_API QORHttpClient {
public:
    // proxy: reserved, null (proxies come from the standard environment
    // variables); the two shorts are reserved, 1 and 1.
    QORHttpClient(const char* proxy, short reservedA, short reservedB);
    virtual ~QORHttpClient();

    // POSTs `size` bytes from `data` (null only with size 0) to `url`, which
    // carries scheme, host, port and path. Synchronous. On return, when the
    // server answered: *httpStatus holds its status, *answer the body's
    // bytes (held by the client, readable until the next Post on this
    // client; never free it) and *answerLength their count. When no answer
    // came, *answer is null and *answerLength 0.
    virtual int Post(const char* url, int reserved, const char* data, unsigned long long size,
                     tagTypeFormat format, int* httpStatus, char** answer, int* answerLength);

    QORHttpClient(const QORHttpClient&) = delete;
    QORHttpClient& operator=(const QORHttpClient&) = delete;

private:
    struct Impl;
    Impl* impl_;
};
