// QORMsgTransferCoding.h - whether a request's Transfer-Encoding can be
// read as it says.
//
// The dispatcher decodes one transfer coding: a single `chunked`, last.
// Any other coding would leave the body unread by the parser, which would
// then take the body for the next request: a sender answered 200 would
// lose its body, and a request hidden in the body would be carried out.
// So such a request is refused before its body is read, and its
// connection closed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct QORMsgTransferCoding {
    int status = 0;      // 0: acceptable; else 400 or 501
    std::string reason;  // why, for the answer's body

    // Check looks at the values of every Transfer-Encoding field of a
    // request, in order (no field: acceptable). An unknown coding is 501;
    // `chunked` that is not the last coding, or is given twice, or an empty
    // list, is 400.
    static QORMsgTransferCoding Check(const std::vector<std::string_view>& fieldValues);
};
