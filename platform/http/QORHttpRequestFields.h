// QORHttpRequestFields.h - the header fields a caller adds to one Post, and
// the answer's fields it wants to read back.
//
// The client sends its own fields (Content-Type, Authorization) on every
// request and no others: whatever a server's protocol needs beyond them
// travels here, given by the caller for each request. The client keeps
// nothing of it from one Post to the next.
//
// Owned by the caller; the client reads `send`, `read` and `timeoutMs` and
// writes `received` during the Post it is given to.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/runtime/QORCompat.h"

struct QOR_PLATFORM_API QORHttpRequestFields {
    // "Name: value" lines sent after the client's own, in this order. A name
    // is an HTTP token; a value holds no CR, LF or NUL (ValidLine). Post
    // refuses a request with any other line (QORHttpError_BadArgument)
    // before anything is sent.
    std::vector<std::string> send;
    // Names of the answer's fields to read back (HTTP tokens, matched
    // without regard to case).
    std::vector<std::string> read;
    // Written by Post: received[i] is the value of the field read[i] in the
    // final answer, blanks around it removed; "" when that answer has no
    // such field or when the Post got no whole answer (a negative result).
    std::vector<std::string> received;
    // Above 0: this request's whole-request time-out in milliseconds, in
    // place of the settings'.
    long timeoutMs = 0;

    // ValidLine: `line` is "Name: value" with a token for a name and a value
    // without CR, LF or NUL.
    static bool ValidLine(const std::string& line);
    // ValidName: `name` is a non-empty HTTP token.
    static bool ValidName(const std::string& name);
    // Trimmed: `text` (of `length` bytes) without the blanks (space, tab, CR,
    // LF) around it.
    static std::string Trimmed(const char* text, std::size_t length);
};
