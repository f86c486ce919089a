// QORDocRecipe.h - a recipe taken out of a page in docs/ at run time, so
// that a test runs what the page shows rather than a copy of its own.
//
// A recipe is the fenced block that follows an HTML comment starting with
// `<!-- MARKER` on the page. A test may change only the texts the page
// names as the reader's own (a port, an address, a file), each of which
// must appear in the block exactly once: a text that is missing or
// repeated means the page changed under the test, which then fails rather
// than run something else. Thread-safe: no state.
#pragma once

#include <string>
#include <utility>
#include <vector>

class QORDocRecipe {
  public:
    using Changes = std::vector<std::pair<std::string, std::string>>;

    // Block gives the ````language` block after `<!-- marker` in
    // docs/`page`, as it stands (with its last line end); empty, with
    // *error saying why, when the page, the marker or the block is missing.
    static std::string Block(const std::string& page, const std::string& marker,
                             const std::string& language, std::string* error);

    // Substitute replaces each `from` of `changes` in `text` with its `to`,
    // in turn. Empty, with *error naming the text, when one of them does
    // not appear exactly once.
    static std::string Substitute(std::string text, const Changes& changes, std::string* error);

    // CommandLines gives the command lines of a shell block: a line ending
    // in a backslash joined with the next, and a comment ("  # ...") cut.
    static std::vector<std::string> CommandLines(const std::string& block);

    // Words splits a command line at its blanks. No quoting: a recipe run
    // through this has no quoted word (run one that has by the shell).
    static std::vector<std::string> Words(const std::string& line);

    // Seconds gives nginx's time `directive` in `block` ("proxy_read_timeout
    // 40s;") in seconds; -1 when the directive is not there once, or its
    // value is not a number of seconds (ms, m and h are read too).
    static double Seconds(const std::string& block, const std::string& directive);

    // Bytes gives nginx's size `directive` in `block` ("client_max_body_size
    // 16m;"); -1 when it is not there once or does not parse (k, m, g).
    static long long Bytes(const std::string& block, const std::string& directive);
};
