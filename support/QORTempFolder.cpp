/*
 * Creates the folder in the constructor and deletes it in the destructor, with an empty path_
 * marking one that was never made.
 */
#include "support/QORTempFolder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

QORTempFolder::QORTempFolder(const std::string& prefix) {
    const char* base = ::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data())) path_ = buffer.data();
}

QORTempFolder::~QORTempFolder() {
    if (path_.empty() || keep_) return;
    std::error_code ignored;  // a folder that cannot be removed is only litter
    std::filesystem::remove_all(path_, ignored);
}
