/*
 * Reads one configuration file line by line, looks each name up in the option table and lets that
 * option's setter store the value in the shared result. The first bad line ends the read, and what
 * earlier lines set stays in the result.
 */
#include "dispatcher/program/QORMsgConfigFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "dispatcher/program/QORMsgOptionTable.h"

namespace {

std::string Trim(const std::string& text) {
    // '\r' counts as blank, so files with CRLF line ends read the same.
    const auto begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") + 1 - begin);
}

}  // namespace

bool QORMsgConfigFile::Read(const std::string& path, bool optional,
                            QORMsgDispatcherOptions::Result& r, bool* missing, std::string& why) {
    *missing = false;
    std::ifstream in(path);
    if (!in) {
        // Only a file that does not exist is forgiven; an optional one without read permission is
        // still an error.
        if (optional && errno == ENOENT) {
            *missing = true;
            return true;
        }
        why = "--config: cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::map<std::string, unsigned> seen;  // name -> the line that set it
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::string text = Trim(line);
        // '#' counts only at the start: "a = 1 # x" gives the value "1 # x".
        if (text.empty() || text[0] == '#') continue;
        // The first '=' splits the line, so a value may contain more of them.
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            why = where + "expected name = value, got '" + text + "'";
            return false;
        }
        const std::string name = Trim(text.substr(0, eq));
        const QORMsgOptionTable::Option* option = QORMsgOptionTable::Find(name);
        if (!option) {
            why = where + "unknown setting '" + name + "' (the names are the flags of --help)";
            return false;
        }
        // emplace keeps the existing entry, which is how the message can name the earlier line.
        if (auto [it, fresh] = seen.emplace(name, number); !fresh) {
            why = where + name + " is set again (line " + std::to_string(it->second) + ")";
            return false;
        }
        std::string reason;
        if (!option->set(r, Trim(text.substr(eq + 1)), reason)) {
            why = where + name + ": " + reason;
            return false;
        }
    }
    // getline stops alike at the end and on a read error; bad() tells them apart.
    if (in.bad()) {
        why = "--config: cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
