#include "dispatcher/server/QORMsgLogText.h"

#include <algorithm>

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// it does not start with one (a stray continuation byte, an overlong form,
// a surrogate, a value above U+10FFFF or a sequence cut short).
std::size_t Utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range the second byte must fall in
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

// Appends `text` to `out` escaped (the backslash too with `backslash`),
// stopping before the character that would pass `limit` input bytes;
// answers the input bytes taken.
std::size_t Append(std::string& out, std::string_view text, std::size_t limit, bool backslash) {
    static const char* kHex = "0123456789abcdef";
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        if (c >= 0x80) length = Utf8Length(text.substr(i));
        if (i + (length ? length : 1) > limit) break;
        if (c < 0x20 || c == 0x7f || (backslash && c == '\\') || length == 0) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            i += 1;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return i;
}

}  // namespace

std::string QORMsgLogText::Field(std::string_view outside) {
    std::string out;
    out.reserve(std::min(outside.size(), kShownBytes) + 16);
    if (Append(out, outside, kShownBytes, true) < outside.size()) {
        out += "\xE2\x80\xA6(" + std::to_string(outside.size()) + " bytes)";
    }
    return out;
}

std::string QORMsgLogText::Guard(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Append(out, text, text.size(), false);
    return out;
}
