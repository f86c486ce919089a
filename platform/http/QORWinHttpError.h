// QORWinHttpError.h - what a WinHTTP error code means to the client: its
// result code, and WinHTTP's words for the failure text.
#pragma once

#include <string>

#include "platform/runtime/QORCompat.h"

struct QORWinHttpError {
    // Result maps a WinHTTP error code (GetLastError(), or a failed step's
    // WINHTTP_ASYNC_RESULT) to a QORHttpError code; QORHttpError_Other for
    // one without a closer meaning.
    static int Result(DWORD error);
    // Text is WinHTTP's words for `error`, e.g. "WinHTTP error 12029: A
    // connection with the server could not be established"; only the number
    // when the system has no words for it.
    static std::string Text(DWORD error);
};
