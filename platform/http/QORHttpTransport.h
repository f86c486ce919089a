// QORHttpTransport.h - what carries one POST of a QORHttpClient over the wire.
//
// The build picks one transport: libcurl on Linux (QORHttpTransportCurl.cpp),
// WinHTTP on Windows (QORHttpTransportWinHttp.cpp). QORHttpClient does all
// that does not depend on the transport, the same for both: it checks the
// arguments, builds the request's header lines, takes the settings in force,
// keeps the process-wide cancel state and maps the outcome to the result
// codes. A transport only moves the bytes, and answers every failure as one
// of the QORHttpError codes.
//
// A transport belongs to one client and so is used by one thread at a time;
// only Wake() comes from other threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/QORHttpAnswerBuffer.h"
#include "platform/http/QORHttpSettings.h"

class QORHttpTransport {
  public:
    // One POST, as QORHttpClient built it. Everything pointed to stays valid
    // until Send returns.
    struct Request {
        const char* url = nullptr;                          // http:// or https://, checked by Send
        const char* body = nullptr;                         // size bytes; never null
        uint64_t size = 0;                                  // at most INT64_MAX
        const std::vector<std::string>* headers = nullptr;  // "Name: value" lines to send
        const QORHttpSettings* settings = nullptr;          // checked: Check() is ""
        // Names of the answer's fields whose values Outcome::fields brings
        // back (tokens; matched without regard to case); null for none.
        const std::vector<std::string>* readFields = nullptr;
        uint64_t cancelGeneration = 0;  // for CancelRequested
    };

    // How the POST ended.
    struct Outcome {
        int error = 0;    // 0: a whole answer came; else a QORHttpError code
        long status = 0;  // the status line's code whenever one came, else 0
        // After a whole answer: one value per name of request.readFields,
        // as the final answer has it (blanks around it removed; "" when the
        // field is absent). Empty otherwise.
        std::vector<std::string> fields;
        // The final answer has a Retry-After field: the server says its
        // refusal is temporary.
        bool retryAfter = false;
        // Some of the request went out on a connection, even one that then
        // died and was replaced by a connection that failed: the server may
        // have taken it although the result is a refusal.
        bool requestWritten = false;
        // The transport's own words for a failure (libcurl's, WinHTTP's), for
        // QORHttpFailureText; may be "".
        std::string detail;
    };

    // Create makes the transport of one client. `proxy`: null to follow the
    // standard proxy variables (http_proxy, https_proxy, no_proxy), else the
    // proxy for every request. Null when it cannot be set up (out of memory,
    // the library refused).
    static QORHttpTransport* Create(const char* proxy);
    virtual ~QORHttpTransport() = default;

    // Send posts the request and blocks the calling thread until the answer
    // is complete, a time-out of request.settings passes, or a cancel comes
    // (then error is QORHttpError_Cancelled). The answer's body is appended
    // to *answer exactly as received (room for an announced length is made
    // once, up front, when it is within the cap); an answer longer than
    // settings->maxAnswerBytes ends the transfer with QORHttpError_TooLarge.
    // The connection is kept for the next Send when the server allows it.
    // Redirects are never followed (a 3xx is an answer), bodies are never
    // decoded, and certificates and host names are always verified.
    virtual Outcome Send(const Request& request, QORHttpAnswerBuffer* answer) = 0;

    // Wake makes a Send in progress look at the cancel state at once. Any
    // thread; QORHttpClient calls it only while this transport's Send runs.
    // Never blocks on the network.
    virtual void Wake() = 0;

    // CancelRequested is true when QORHttpClient::CancelAll() is in force or
    // came after the request with `generation` started. Kept by the client.
    static bool CancelRequested(uint64_t generation);

  protected:
    QORHttpTransport() = default;
    QORHttpTransport(const QORHttpTransport&) = delete;
    QORHttpTransport& operator=(const QORHttpTransport&) = delete;
};
