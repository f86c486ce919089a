// QORMsgLogText.h - outside text (a peer name, a request target, a token's
// name) as the dispatcher's log writes it.
//
// Anyone may send any bytes as a name, and a name may be as long as the
// request head allows (16 KiB). Written as it came, a name holding "\n"
// would forge a line of its own, and every refusal would write kilobytes.
// So every field of outside text in a log line goes through Field:
//
//   - bytes below 0x20, 0x7f and the backslash become \xHH, so that the
//     line stays one line and an escape reads back unambiguously;
//   - bytes of 0x80 and above pass when they form valid UTF-8, and become
//     \xHH when not, so that a JSON line stays valid JSON;
//   - past kShownBytes of the input, the rest is left out and its length
//     told: "bob…(15000 bytes)".
//
// Pure text work: no state, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class QORMsgLogText {
  public:
    // At most this many bytes of one field's input are shown.
    static constexpr std::size_t kShownBytes = 200;

    // Field answers `outside` escaped and cut as above.
    static std::string Field(std::string_view outside);

    // Guard answers a whole line's `text` with its control bytes and
    // invalid UTF-8 escaped, uncut. The backslash passes: the fields in the
    // line are escaped already. The last guard of a text line, so that no
    // text that skipped Field can break the line.
    static std::string Guard(std::string_view text);
};
