// QORVersion.h - the project's version, as every program prints it for
// --version.
//
// The number comes from the one project(... VERSION ...) in the top-level
// CMakeLists.txt; a build from a git checkout adds what `git describe` said
// when it was built, so that two builds of the same number can be told apart.
#pragma once

#include <string>

class QORVersion {
  public:
    // Number answers the release number, for example "0.1.0".
    static const char* Number();
    // Describe answers `git describe --always --dirty` of the checkout it was
    // built from, or "" for a build outside a checkout.
    static const char* Describe();
    // Line answers the --version line of `program`: "NAME NUMBER", then
    // " (git DESCRIBE)" when there is one. Its first two words are what
    // help2man reads.
    static std::string Line(const char* program);
};
