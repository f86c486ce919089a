// QORPeerLine.h - the line format that qor-p2p-peer writes on standard
// output, and the reading of it back (for the demo and the tests).
//
// One line is a verb followed by fields:
//
//     recv from="bob smith" to=direct type="text" size=2 subject="chat" text="hi"
//
// A field is key=value, where value is either a bare token (no blank, no
// quote) or a quoted text. Quoted texts escape backslash, double quote and
// every control character (\n, \r, \t, \xHH), so that any bytes fit on one
// line; bytes of 0x80 and above (UTF-8) pass through unchanged.
//
// Everything here is pure text work: no state, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QORPeerLine {
  public:
    // Quote wraps `text` in double quotes with the escapes above.
    static std::string Quote(std::string_view text);

    // Unquote reads one quoted text at the start of `input` (which must begin
    // with '"'). On success it answers the text and sets *consumed to the
    // number of input characters it used; nullopt for an unterminated text or
    // a bad escape.
    static std::optional<std::string> Unquote(std::string_view input, std::size_t* consumed);

    // Parse splits a whole line into its verb and fields. Nullopt for a line
    // that is not of this form (the plug-in writes lines of its own on the
    // same stream: readers skip those).
    static std::optional<QORPeerLine> Parse(std::string_view line);

    // The value of field `key`, or null when the line has none.
    const std::string* Find(std::string_view key) const;
    // The same, or `fallback`.
    std::string Get(std::string_view key, std::string_view fallback = {}) const;

    // Json gives the line as one JSON object: {"event":VERB, KEY:VALUE...}
    // in line order. A bare value of decimal digits is a number, any other
    // value a string. Bytes that are not UTF-8 become U+FFFD, so that the
    // object is valid JSON whatever a message held (the text form keeps
    // every byte).
    std::string Json() const;

    std::string verb;
    std::vector<std::pair<std::string, std::string>> fields;  // in line order
    std::vector<bool> quoted;  // per field: its value was a quoted text
};
