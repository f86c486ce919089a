// QORMsgLogLine.h - one line of the dispatcher's log: its text, and what
// it is about (the client's address, the connection), written as text or
// as one JSON object. Every line starts with, or carries, the time it was
// written as an RFC 3339 timestamp in UTC.
//
// Outside text in a line (a peer name, a target) goes in through
// QORMsgLogText::Field; whatever else a line holds, Format writes it as one
// line of valid UTF-8 (QORMsgLogText::Guard), and in JSON as valid JSON.
//
//     ctx.Log(QORMsgLogLine("read failed: end of stream").Client("127.0.0.1:5310").Connection(7));
//
// text:  2026-01-05T10:11:12.345Z 127.0.0.1:5310 connection 7: read failed: end of stream
// json:  {"time":"2026-01-05T10:11:12.345Z","client":"127.0.0.1:5310","connection":7,
//         "message":"read failed: end of stream"}
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class QORMsgLogLine {
  public:
    using Clock = std::chrono::system_clock;

    explicit QORMsgLogLine(std::string text) : text_(std::move(text)) {}

    // The peer's address and port; "" for none.
    QORMsgLogLine& Client(std::string address) {
        client_ = std::move(address);
        return *this;
    }
    // The connection's id; 0 for none.
    QORMsgLogLine& Connection(std::uint64_t id) {
        connection_ = id;
        return *this;
    }
    // A number more, such as the milliseconds a poll was held: a field of
    // its own in JSON; in text the message says it already.
    QORMsgLogLine& Number(std::string key, std::uint64_t value) {
        numbers_.emplace_back(std::move(key), value);
        return *this;
    }

    // Text answers the line as text, or as JSON with `json`, stamped `at`.
    std::string Format(bool json, Clock::time_point at) const;

    // Timestamp answers `at` in RFC 3339, UTC, with milliseconds.
    static std::string Timestamp(Clock::time_point at);
    // Count answers "1 message", "2 messages": `one` or `many` after the number.
    static std::string Count(std::uint64_t count, const char* one, const char* many);

  private:
    std::string text_;
    std::string client_;
    std::uint64_t connection_ = 0;
    std::vector<std::pair<std::string, std::uint64_t>> numbers_;
};
