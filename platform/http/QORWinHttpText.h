// QORWinHttpText.h - text between the client's UTF-8 and WinHTTP's UTF-16.
#pragma once

#include <string>

#include "platform/runtime/QORCompat.h"

struct QORWinHttpText {
    // Widen: `text` (UTF-8) as UTF-16; "" when it is empty or not UTF-8.
    static std::wstring Widen(const std::string& text);
    // Narrow: `wide` (UTF-16) as UTF-8; "" when it is empty or cannot be
    // converted.
    static std::string Narrow(const std::wstring& wide);
};
