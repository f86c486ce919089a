// QORHttpFailureText.h - one line that says why a Post did not get its
// HTTP 200, for the reasons a host prints: the status with the server's
// one-line text, libcurl's own words for a network or TLS failure, the
// setting at fault, or the answer cap.
#pragma once

#include <string>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORHttpFailureText {
  public:
    // The longest piece of the server's answer that goes into the text.
    static constexpr int kMaxAnswerChars = 200;

    // Describe answers the reason for a Post's `result` (QORHttpClient's
    // codes): for a status, "HTTP 503: mailbox full" from the first line of
    // the answer's `answerLength` bytes (control characters dropped); for a
    // negative result, what kind of failure it was, then libcurl's
    // `curlDetail` (may be null or empty). "" for result 0.
    static std::string Describe(int result, const char* answer, int answerLength,
                                const char* curlDetail);
};
