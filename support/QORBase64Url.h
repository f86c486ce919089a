// QORBase64Url.h - base64url (the URL- and file-safe alphabet, '-' and '_'
// for '+' and '/') without padding, as tokens carry their fields, through
// OpenSSL's base64.
//
// Decoding is strict, so that one byte string has exactly one text: it
// refuses padding ('='), white space and every other character outside the
// alphabet, a length that leaves a single character over, and a last
// character whose unused low bits are not zero. A token whose field was
// altered that way is refused, not read as the same bytes.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QORBase64Url {
  public:
    // Encode gives `bytes` in base64url without padding.
    static std::string Encode(std::string_view bytes);
    // Decode gives the bytes of the canonical text `text`; nullopt for any
    // other text. The empty text is the empty string.
    static std::optional<std::string> Decode(std::string_view text);
};
