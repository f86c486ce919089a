#include "support/QORBase64Url.h"

#include <openssl/evp.h>

namespace {

bool IsBase64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

std::string QORBase64Url::Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::string> QORBase64Url::Decode(std::string_view text) {
    // One character over three bytes' four carries only six bits: no byte.
    if (text.size() % 4 == 1) return std::nullopt;
    // OpenSSL's decoder wants the standard alphabet, padded, and would skip
    // white space: every character is checked before it sees them.
    std::string padded;
    padded.reserve(text.size() + 3);
    for (char c : text) {
        if (!IsBase64UrlChar(c)) return std::nullopt;
        padded.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    std::size_t padding = 0;
    while (padded.size() % 4 != 0) {
        padded.push_back('=');
        ++padding;
    }
    std::string out(padded.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(padded.data()),
                                  static_cast<int>(padded.size()));
    // EVP_DecodeBlock counts the padding's bytes as zeros.
    if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - padding);
    // Only one text decodes to these bytes: the unused low bits of the last
    // character must be zero.
    if (Encode(out) != text) return std::nullopt;
    return out;
}
