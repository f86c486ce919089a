/*
 * Turns the build's version macros into the strings programs print, adding the git part only when
 * it isn't empty.
 */
#include "version/QORVersion.h"

#include "QORVersionData.h"

const char* QORVersion::Number() { return QOR_VERSION_NUMBER; }

const char* QORVersion::Describe() { return QOR_VERSION_DESCRIBE; }

std::string QORVersion::Line(const char* program) {
    std::string line = std::string(program) + " " + Number();
    if (*Describe()) line += std::string(" (git ") + Describe() + ")";
    return line;
}
