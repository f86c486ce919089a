// QORMsgSendId.h - the id a sender gives a send, so that the send retried
// with it is stored once (docs/dispatcher.md, retried sends).
//
//   QOR-Send-Id: 0123456789abcdef0123456789abcdef
//
// Exactly 32 hexadecimal digits (128 bits), in either case; a send with
// another value, or with the field twice, is refused with 400.
#pragma once

#include <string>
#include <string_view>

class QORMsgSendId {
  public:
    static constexpr const char* kHeader = "QOR-Send-Id";
    static constexpr std::size_t kDigits = 32;

    // Parse checks `text` and writes it in lower case into `out`; false,
    // and `out` untouched, when it is no send id.
    static bool Parse(std::string_view text, std::string& out);
};
