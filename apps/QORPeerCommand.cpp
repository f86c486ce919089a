/*
 * Turns one typed line into a verb with its peer and text. Parse trims the line, splits off the
 * verb at the first blank and handles the remainder by verb. For tell and send, TakeWord first
 * cuts the peer name off the front of that remainder, so what is left is the message or the path.
 * Quoted names and paths are decoded by QORPeerLine::Unquote. A refusal sets *error and answers
 * nullopt, so error must not be null.
 */
#include "apps/QORPeerCommand.h"

#include "apps/QORPeerLine.h"

namespace {

// Reads one argument: a quoted text, or everything up to the next blank.
// Moves `rest` past it and past one blank that follows.
std::optional<std::string> TakeWord(std::string_view& rest, std::string* error) {
    if (rest.empty()) {
        *error = "a peer name is missing";
        return std::nullopt;
    }
    std::string word;
    if (rest[0] == '"') {
        std::size_t used = 0;
        auto text = QORPeerLine::Unquote(rest, &used);
        if (!text) {
            *error = "the quoted name is not closed or has a bad escape";
            return std::nullopt;
        }
        word = std::move(*text);
        rest.remove_prefix(used);
        if (!rest.empty() && rest[0] != ' ') {
            *error = "a blank must follow the quoted name";
            return std::nullopt;
        }
    } else {
        // A second blank after the verb makes the word empty: "tell  bob hi" arrives here as " bob
        // hi", end is 0 and the empty check below refuses it.
        const std::size_t end = rest.find(' ');
        word = std::string(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // Just one blank goes, since further ones belong to the message: "tell bob  hi" keeps the text
    // " hi".
    if (!rest.empty()) rest.remove_prefix(1);
    if (word.empty()) {
        *error = "the peer name is empty";
        return std::nullopt;
    }
    return word;
}

}  // namespace

std::optional<QORPeerCommand> QORPeerCommand::Parse(std::string_view line, std::string* error) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t start = 0;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    line.remove_prefix(start);

    QORPeerCommand command;
    if (line.empty()) return command;

    // Only a blank ends the verb, so a tab after "say" becomes part of an unknown verb.
    const std::size_t verbEnd = line.find(' ');
    const std::string_view verb = line.substr(0, verbEnd);
    std::string_view rest =
        verbEnd == std::string_view::npos ? std::string_view() : line.substr(verbEnd + 1);

    // Words after quit are ignored, unlike those after who.
    if (verb == "quit") {
        command.kind = Kind::Quit;
        return command;
    }
    if (verb == "who") {
        if (!rest.empty()) {
            *error = "who takes no arguments";
            return std::nullopt;
        }
        command.kind = Kind::Who;
        return command;
    }
    if (verb == "say") {
        command.kind = Kind::Say;
        command.text = std::string(rest);
        return command;
    }
    if (verb == "tell" || verb == "send") {
        command.kind = verb == "tell" ? Kind::Tell : Kind::Send;
        auto peer = TakeWord(rest, error);
        if (!peer) return std::nullopt;
        command.peer = std::move(*peer);
        if (command.kind == Kind::Send) {
            // A quoted path must reach the end of the line; not even a blank may follow it. An
            // unquoted one may hold blanks: "send bob a b.txt" means the path "a b.txt".
            if (!rest.empty() && rest[0] == '"') {
                std::size_t used = 0;
                auto path = QORPeerLine::Unquote(rest, &used);
                if (!path || used != rest.size()) {
                    *error =
                        "the quoted file name is not closed, has a bad escape or is followed by "
                        "more";
                    return std::nullopt;
                }
                command.text = std::move(*path);
            } else {
                command.text = std::string(rest);
            }
            if (command.text.empty()) {
                *error = "a file name is missing";
                return std::nullopt;
            }
        } else {
            command.text = std::string(rest);
            // An empty message reaches the peer as nothing at all: a slip of
            // the keyboard, not something to send.
            if (command.text.empty()) {
                *error = "the text is missing (tell PEER TEXT)";
                return std::nullopt;
            }
        }
        return command;
    }
    *error = "unknown command (say TEXT, tell PEER TEXT, send PEER FILE, who, quit)";
    return std::nullopt;
}
