/*
 * Builds the finished log line from what the setters stored, so those can be called in any order
 * before Format. Both forms share Timestamp and pass the message through Guard; the JSON form then
 * quotes it with JsonString, which escapes a second time.
 */
#include "dispatcher/server/QORMsgLogLine.h"

#include <cstdio>
#include <ctime>

#include "dispatcher/server/QORMsgLogText.h"

namespace {

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
        // character below 0x20; the unsigned copy keeps UTF-8 intact.
        const unsigned char b = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
                if (b < 0x20 || b == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", b);
                    out += escape;
                } else {
                    out += c;  // valid UTF-8: the text went through Guard
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string QORMsgLogLine::Timestamp(Clock::time_point at) {
    // Whole milliseconds are split below: 1767607872345 gives second 1767607872 and the fraction
    // .345.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
    const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so threads that stamp lines at once share no buffer.
    gmtime_r(&seconds, &utc);
    char text[64];  // room for any int the format could print, so nothing is cut
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms.count() % 1000));
    return text;
}

std::string QORMsgLogLine::Count(std::uint64_t count, const char* one, const char* many) {
    // Zero takes the plural too: "0 messages".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string QORMsgLogLine::Format(bool json, Clock::time_point at) const {
    // The text form leaves out numbers_, so a value given only through Number shows in JSON alone.
    if (!json) {
        std::string line = Timestamp(at) + " ";
        if (!client_.empty()) line += client_ + " ";
        if (connection_ != 0) line += "connection " + std::to_string(connection_) + ": ";
        return line + QORMsgLogText::Guard(text_);
    }
    std::string line = "{\"time\":\"" + Timestamp(at) + "\"";
    if (!client_.empty()) line += ",\"client\":" + JsonString(client_);
    if (connection_ != 0) line += ",\"connection\":" + std::to_string(connection_);
    // Guard turns a newline into the four characters \x0a, and JsonString doubles that backslash,
    // so a JSON reader gets \x0a back as visible text, not a line break.
    line += ",\"message\":" + JsonString(QORMsgLogText::Guard(text_));
    for (const auto& [key, value] : numbers_) {
        line += ',';
        line += JsonString(key);
        line += ':';
        line += std::to_string(value);
    }
    return line + "}";
}
