#include "platform/http/QORHttpRequestFields.h"

namespace {

// RFC 9110's tchar: what a field name may be made of.
bool IsTokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool QORHttpRequestFields::ValidName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    return true;
}

bool QORHttpRequestFields::ValidLine(const std::string& line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !ValidName(line.substr(0, colon))) return false;
    // A CR or LF would end the field early and let the rest pass for fields
    // (or a request) of its own.
    for (std::size_t i = colon + 1; i < line.size(); ++i)
        if (line[i] == '\r' || line[i] == '\n' || line[i] == '\0') return false;
    return true;
}

std::string QORHttpRequestFields::Trimmed(const char* text, std::size_t length) {
    std::size_t begin = 0;
    while (begin < length && IsBlank(text[begin])) ++begin;
    std::size_t end = length;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return std::string(text + begin, end - begin);
}
