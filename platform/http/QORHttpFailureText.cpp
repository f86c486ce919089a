/*
 * Turns a Post result into the line a host prints, choosing by sign: 0 gives an empty string, a
 * positive result is an HTTP status followed by the answer's first line, and a negative one gets
 * fixed words for its kind of failure. Where libcurl's detail can say more, it is joined on after
 * a colon. No state is kept here; the answer-cap and bad-setting texts take their values from
 * QORHttpSettings at the moment of the call.
 */
#include "platform/http/QORHttpFailureText.h"

#include "platform/http/QORHttpClient.h"
#include "platform/http/QORHttpSettings.h"

namespace {

// The first line of the answer, printable bytes only, cut at the limit.
std::string FirstLine(const char* answer, int length) {
    std::string line;
    for (int i = 0; answer && i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(answer[i]);
        // An answer that starts with a line end therefore yields an empty line, and Describe then
        // prints the bare status.
        if (c == '\n' || c == '\r') break;
        // Bytes from 0x80 up pass, so UTF-8 text survives.
        if (c < 0x20 || c == 0x7F) continue;
        // Tested before appending, so 200 printable bytes stay whole and only a 201st brings the
        // dots.
        if (static_cast<int>(line.size()) == QORHttpFailureText::kMaxAnswerChars) {
            line += "...";
            break;
        }
        line += static_cast<char>(c);
    }
    return line;
}

std::string WithDetail(const char* what, const char* detail) {
    std::string text = what;
    if (detail && *detail) {
        text += ": ";
        text += detail;
    }
    return text;
}

}  // namespace

std::string QORHttpFailureText::Describe(int result, const char* answer, int answerLength,
                                         const char* curlDetail) {
    if (result == 0) return "";
    if (result > 0) {
        std::string text = "HTTP " + std::to_string(result);
        const std::string line = FirstLine(answer, answerLength);
        if (!line.empty()) text += ": " + line;
        return text;
    }
    switch (result) {
        case QORHttpError_BadArgument:
            return WithDetail("bad request or URL", curlDetail);
        case QORHttpError_Refused:
            return WithDetail("cannot connect", curlDetail);
        case QORHttpError_Resolve:
            return WithDetail("cannot resolve the host", curlDetail);
        case QORHttpError_Tls:
            return WithDetail("TLS failed", curlDetail);
        case QORHttpError_Timeout:
            return WithDetail("timed out", curlDetail);
        case QORHttpError_TooLarge:
            return "the answer is larger than QOR_HTTP_MAX_ANSWER_BYTES (" +
                   std::to_string(QORHttpSettings::Get().maxAnswerBytes) + ")";
        case QORHttpError_Cancelled:
            return "cancelled: the host is closing";
        case QORHttpError_Broken:
            return WithDetail("the connection broke", curlDetail);
        case QORHttpError_Settings:
            return "bad setting " + QORHttpSettings::Error();
        case QORHttpError_OutOfMemory:
            return "out of memory";
        default:
            return WithDetail("the request failed", curlDetail);
    }
}
