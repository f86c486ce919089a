/*
 * Converts between raw bytes, the quoted line form and JSON. Parse walks a line once from left to
 * right, hands each quoted value to Unquote and records in quoted, index for index with fields,
 * which values had quotes. Json relies on that record to tell a number from a text that merely
 * looks like one. Quote and Unquote are inverses for any bytes, while Json replaces malformed
 * UTF-8 and so cannot always be turned back.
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

bool IsBareChar(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would fail the test against
    // 0x20 without this cast.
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
                // Control characters without a short escape become four characters, so byte 0x1B
                // is written as \x1b; with the terminating null that fits the buffer.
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

std::optional<std::string> QORPeerLine::Unquote(std::string_view input, std::size_t* consumed) {
    if (input.empty() || input[0] != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '"') {
            // The count includes both quotes: for the five characters "a\n" the closing quote is
            // at index 4 and *consumed becomes 5. On failure *consumed is left alone.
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
                // Both digits must exist before they are read. For \x41 the result is 4 * 16 + 1 =
                // 65, 'A'; i then moves to the last digit and the loop's own step goes past it.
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
        // Exactly one blank separates fields. This test also rejects a bare value that stopped at
        // a quote or '=', as in a=b=c.
        if (line[i] != ' ') return std::nullopt;
        ++i;
        const std::size_t keyStart = i;
        while (i < line.size() && line[i] != '=') {
            const char c = line[i];
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
                return std::nullopt;
            ++i;
        }
        // Rejects an empty key and a key with no '=' after it; a trailing blank or a doubled one
        // fails in this loop too.
        if (i == keyStart || i >= line.size()) return std::nullopt;
        std::string key(line.substr(keyStart, i - keyStart));
        ++i;  // '='
        std::string value;
        const bool quoted = i < line.size() && line[i] == '"';
        if (quoted) {
            std::size_t used = 0;
            auto text = Unquote(line.substr(i), &used);
            if (!text) return std::nullopt;
            value = std::move(*text);
            // The count is relative to the opening quote at i, so this lands just after the
            // closing quote.
            i += used;
        } else {
            // A bare value may be empty: "key=" gives the field an empty text.
            const std::size_t valueStart = i;
            while (i < line.size() && IsBareChar(line[i])) ++i;
            value = std::string(line.substr(valueStart, i - valueStart));
        }
        result.fields.emplace_back(std::move(key), std::move(value));
        result.quoted.push_back(quoted);
    }
    return result;
}

const std::string* QORPeerLine::Find(std::string_view key) const {
    // With a repeated key the first field wins. The pointer refers into fields and is valid only
    // until that vector changes.
    for (const auto& field : fields) {
        if (field.first == key) return &field.second;
    }
    return nullptr;
}

std::string QORPeerLine::Get(std::string_view key, std::string_view fallback) const {
    const std::string* value = Find(key);
    return value ? *value : std::string(fallback);
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;   // no overlong forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // A smaller second byte would encode a value below U+10000, which has a shorter form.
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        // Stray continuation bytes, 0xC0, 0xC1 and 0xF5 upwards cannot start a sequence. ASCII
        // ends here too, so the caller must handle it first.
        return 0;
    }
    // Must precede the reads below, since a sequence may be cut off at the end of the text.
    if (i + length > text.size()) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return length;
}

void AppendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = Utf8Length(text, i);
            // Only one byte is skipped, so that reading resumes at the next possible start: E2 82
            // 41 gives two replacement characters and then "A".
            if (length == 0) {
                out += "\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
}

bool IsDecimal(const std::string& text) {
    // Up to 15 digits: every such number is exact in a double, which is
    // what most JSON readers hold numbers in.
    if (text.empty() || text.size() > 15) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    // JSON allows no leading zeros, so "0" is a number but "007" stays a string.
    return text.size() == 1 || text[0] != '0';
}

}  // namespace

std::string QORPeerLine::Json() const {
    std::string out = "{\"event\":";
    AppendJsonString(out, verb);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        out += ',';
        AppendJsonString(out, fields[i].first);
        out += ':';
        // The members are public, so fields may have more entries than quoted; a value without a
        // flag counts as bare.
        const bool wasQuoted = i < quoted.size() && quoted[i];
        if (!wasQuoted && IsDecimal(fields[i].second))
            out += fields[i].second;
        else
            AppendJsonString(out, fields[i].second);
    }
    out += '}';
    return out;
}
