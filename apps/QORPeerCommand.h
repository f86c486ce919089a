// QORPeerCommand.h - one command line read by qor-p2p-peer from standard
// input.
//
//     say TEXT            TEXT (the rest of the line, may be empty) to the group
//     tell PEER TEXT      TEXT to one peer
//     send PEER FILE      the file's bytes to one peer
//     who                 the names polling the dispatcher now
//     quit
//
// PEER is a bare word, or a quoted text (QORPeerLine::Quote's form) for a
// name with blanks, quotes or other unusual characters:
//     tell "bob smith" hi
// FILE is the rest of the line as it stands, or a quoted text.
// A blank line is no command. Pure text work: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class QORPeerCommand {
  public:
    enum class Kind { None, Say, Tell, Send, Who, Quit };

    // Parse reads one line (without its end of line; a trailing '\r' is
    // dropped). Nullopt, with *error saying why, for a line that is not a
    // command; Kind::None for a blank line.
    static std::optional<QORPeerCommand> Parse(std::string_view line, std::string* error);

    Kind kind = Kind::None;
    std::string peer;  // Tell, Send
    std::string text;  // Say, Tell: the message; Send: the file's path
};
