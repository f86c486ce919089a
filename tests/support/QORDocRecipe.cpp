/*
 * Cuts a marked block out of a documentation page and turns it into pieces a test can run or
 * compare. Block supplies the text the other functions work on: Substitute puts in the test's own
 * values, CommandLines and then Words break up a shell block, and Seconds and Bytes read one
 * directive through the helper Value. Block and Substitute report failure through *error with an
 * empty result, Seconds and Bytes by -1.
 */
#include "tests/support/QORDocRecipe.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Where is each value of `directive` in `block`: the text after the name
// up to the `;`, when the directive appears once at the start of a line.
bool Value(const std::string& block, const std::string& directive, std::string* value) {
    std::istringstream lines(block);
    std::string line;
    int found = 0;
    while (std::getline(lines, line)) {
        const std::size_t start = line.find_first_not_of(' ');
        // The blank is part of the comparison, so a longer name that only begins with `directive`
        // does not match.
        if (start == std::string::npos ||
            line.compare(start, directive.size() + 1, directive + " ") != 0)
            continue;
        const std::size_t end = line.find(';', start);
        if (end == std::string::npos) return false;
        // For "  proxy_read_timeout 40s;" start is 2 and the name 18 long, so the search from 20
        // stops at 21; the `;` is at 24 and the value is "40s".
        const std::size_t from = line.find_first_not_of(' ', start + directive.size());
        *value = line.substr(from, end - from);
        ++found;
    }
    return found == 1;
}

}  // namespace

std::string QORDocRecipe::Block(const std::string& page, const std::string& marker,
                                const std::string& language, std::string* error) {
    const std::string path = std::string(QOR_DOCS_DIR) + "/" + page;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    const std::size_t at = content.find("<!-- " + marker);
    if (at == std::string::npos) {
        *error = "docs/" + page + " has no <!-- " + marker + " --> marker";
        return {};
    }
    // The block must follow the marker's own line, so that a marker whose
    // block was removed does not pick up the next one on the page.
    const std::string open = "```" + language + "\n";
    const std::size_t lineEnd = content.find('\n', at);
    // Searching from the line after the marker leaves out the line end before the opening fence,
    // which would otherwise be found as the closing one.
    const std::size_t end =
        lineEnd == std::string::npos ? std::string::npos : content.find("\n```", lineEnd + 1);
    if (lineEnd == std::string::npos || content.compare(lineEnd + 1, open.size(), open) != 0 ||
        end == std::string::npos) {
        *error = "docs/" + page + ": no ```" + language + " block right after <!-- " + marker;
        return {};
    }
    const std::size_t begin = lineEnd + 1 + open.size();
    // The + 1 keeps the last line end. In a block without lines, end is begin - 1 and the length
    // comes to 0.
    return content.substr(begin, end - begin + 1);
}

std::string QORDocRecipe::Substitute(std::string text, const Changes& changes, std::string* error) {
    for (const auto& [from, to] : changes) {
        const std::size_t at = text.find(from);
        // Looking again from at + 1 finds overlapping repeats too. Each pair is counted in the
        // text as earlier pairs left it, so an inserted `to` can add a match for a later `from`.
        if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
            *error = "'" + from + "' is not in the page's block exactly once";
            return {};
        }
        text.replace(at, from.size(), to);
    }
    return text;
}

std::vector<std::string> QORDocRecipe::CommandLines(const std::string& block) {
    std::vector<std::string> lines;
    std::istringstream in(block);
    std::string joined;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        joined += line;
        // The comment is cut after joining, at the first " #" of the whole command. A blank line
        // gives an empty entry, so callers must expect those.
        lines.push_back(joined.substr(0, joined.find(" #")));
        joined.clear();
    }
    if (!joined.empty()) lines.push_back(joined);
    return lines;
}

std::vector<std::string> QORDocRecipe::Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

double QORDocRecipe::Seconds(const std::string& block, const std::string& directive) {
    std::string value;
    if (!Value(block, directive, &value) || value.empty()) return -1;
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    // What strtod did not read must be exactly a unit: "1.5m" gives 90, while "40s 5" leaves "s 5"
    // and gives -1.
    const std::string unit = end;
    if (end == value.c_str() || number < 0) return -1;
    if (unit == "" || unit == "s") return number;
    if (unit == "ms") return number / 1000;
    if (unit == "m") return number * 60;
    if (unit == "h") return number * 3600;
    return -1;
}

long long QORDocRecipe::Bytes(const std::string& block, const std::string& directive) {
    std::string value;
    if (!Value(block, directive, &value) || value.empty()) return -1;
    char* end = nullptr;
    const long long number = std::strtoll(value.c_str(), &end, 10);
    const std::string unit = end;
    if (end == value.c_str() || number < 0) return -1;
    if (unit == "") return number;
    // Units are powers of 1024, so "16m" is 16 << 20 = 16777216. Only whole numbers parse: "1.5m"
    // leaves ".5m" and gives -1.
    if (unit == "k" || unit == "K") return number << 10;
    if (unit == "m" || unit == "M") return number << 20;
    if (unit == "g" || unit == "G") return number << 30;
    return -1;
}
