// QORMsgFixedAnswer.h - the dispatcher's most frequent answers, kept as
// the bytes they are: a 200 with nothing in it on a connection kept alive
// (a send's answer, a poll that found nothing). They are the very bytes
// the HTTP serializer writes for such an answer, without building and
// serializing a message for each one.
#pragma once

#include <string_view>

class QORMsgFixedAnswer {
  public:
    // The empty 200 of `contentType`, kept alive; empty when none is kept
    // for that type.
    static std::string_view EmptyOk(std::string_view contentType);
};
