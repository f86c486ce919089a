/*
 * Answers from constant bytes picked by exact content type, so the returned view stays valid for
 * the whole run.
 */
#include "dispatcher/server/QORMsgFixedAnswer.h"

namespace {

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctets = "application/octet-stream";

// HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed; the
// zero length ends the answer at the blank line.
constexpr std::string_view kEmptyOkText =
    "HTTP/1.1 200 OK\r\n"
    "Server: qor-msgdispatcher\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 0\r\n"
    "\r\n";
constexpr std::string_view kEmptyOkOctets =
    "HTTP/1.1 200 OK\r\n"
    "Server: qor-msgdispatcher\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

}  // namespace

std::string_view QORMsgFixedAnswer::EmptyOk(std::string_view contentType) {
    if (contentType == kText) return kEmptyOkText;
    if (contentType == kOctets) return kEmptyOkOctets;
    return {};
}
