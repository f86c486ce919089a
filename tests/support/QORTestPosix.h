// QORTestPosix.h - the POSIX environment calls the tests make (setenv,
// unsetenv), for the Windows build; elsewhere the system has them.
//
// Windows' C runtime changes its environment with _putenv_s, which also
// updates the process's (so getenv and child processes see the change). It
// cannot hold an empty value: setting "" removes the variable, which every
// reader here treats the same as unset.
#pragma once

#if defined(_WIN32)
#include <cstdlib>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
