/*
 * Writes and reads the one-line format of a verb followed by key=value fields. Quote and Unquote
 * are inverses for whatever bytes the text holds. Parse walks the line once with a single index,
 * taking the verb, then a blank, a key, '=' and a value for each field, and hands quoted values to
 * Unquote, which tells it how far to move on. Parsing is strict: one character out of place
 * refuses the whole line, and no partial result is answered.
 */
#include "apps/QORPeerLine.h"

#include <cstdio>

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quote or '=' ends a bare value, as blanks and control characters do. Without the cast, UTF-8
// bytes would be negative where char is signed and would end it too.
bool IsBareChar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && c != '"' && c != '=';
}

}  // namespace

std::string QORPeerLine::Quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                // The remaining control bytes get two hex digits, so byte 0x1b becomes \x1b. The
                // digit count is fixed because Unquote reads exactly two.
                if (u < 0x20 || u == 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", u);
                    out += hex;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// *consumed counts both quotes and is set on success only: for "hi" followed by more text it is 4.
// Text after the closing quote is left for the caller to judge.
std::optional<std::string> QORPeerLine::Unquote(std::string_view input, std::size_t* consumed) {
    if (input.empty() || input[0] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '"') {
            if (consumed) *consumed = i + 1;
            return out;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= input.size()) return std::nullopt;
        switch (input[i]) {
            case '\\':
                out += '\\';
                break;
            case '"':
                out += '"';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'x': {
                // Both digits must be present: \x41 gives 4 * 16 + 1 = 65, 'A'. i then rests on
                // the last digit, and the loop's own step moves past it.
                if (i + 2 >= input.size()) return std::nullopt;
                const int high = HexDigit(input[i + 1]);
                const int low = HexDigit(input[i + 2]);
                if (high < 0 || low < 0) return std::nullopt;
                out += static_cast<char>(high * 16 + low);
                i += 2;
                break;
            }
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;  // no closing quote
}

std::optional<QORPeerLine> QORPeerLine::Parse(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    QORPeerLine result;
    std::size_t i = 0;
    while (i < line.size() && line[i] != ' ') {
        const char c = line[i];
        if (!(c >= 'a' && c <= 'z')) return std::nullopt;
        result.verb += c;
        ++i;
    }
    if (result.verb.empty()) return std::nullopt;
    while (i < line.size()) {
        // Besides separating fields, this refuses what a value left over: in a=b=c the bare value
        // stops at the second '=', which is not a blank.
        if (line[i] != ' ') return std::nullopt;
        ++i;
        const std::size_t keyStart = i;
        while (i < line.size() && line[i] != '=') {
            const char c = line[i];
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
                return std::nullopt;
            ++i;
        }
        // A blank at the end of the line leaves an empty key and is refused here, as is a key with
        // no '='.
        if (i == keyStart || i >= line.size()) return std::nullopt;
        std::string key(line.substr(keyStart, i - keyStart));
        ++i;  // '='
        std::string value;
        if (i < line.size() && line[i] == '"') {
            std::size_t used = 0;
            auto text = Unquote(line.substr(i), &used);
            if (!text) return std::nullopt;
            value = std::move(*text);
            i += used;
        } else {
            // The value may be empty: "to=" gives "".
            const std::size_t valueStart = i;
            while (i < line.size() && IsBareChar(line[i])) ++i;
            value = std::string(line.substr(valueStart, i - valueStart));
        }
        result.fields.emplace_back(std::move(key), std::move(value));
    }
    return result;
}

// Parse keeps duplicate keys, and the first one wins here. The pointer leads into fields, so it
// holds only while they stay unchanged.
const std::string* QORPeerLine::Find(std::string_view key) const {
    for (const auto& field : fields) {
        if (field.first == key) return &field.second;
    }
    return nullptr;
}

// The fallback stands in for a missing field only; a field that is present but empty answers "".
std::string QORPeerLine::Get(std::string_view key, std::string_view fallback) const {
    const std::string* value = Find(key);
    return value ? *value : std::string(fallback);
}
