// QORSystem.h - the operating-system calls the platform makes, declared once.
//
// Everything else in the platform is the same code on every system; only
// these differ. QORSystemPosix.cpp implements them on Linux (dlopen,
// getifaddrs, getrandom, gettid), QORSystemWindows.cpp on Windows
// (LoadLibrary, GetAdaptersAddresses, BCryptGenRandom, GetCurrentThreadId);
// the build picks one. Every function may be called from any thread, and
// none keeps state.
#pragma once

#include <cstddef>
#include <string>

#include "platform/runtime/QORCompat.h"

class QOR_PLATFORM_API QORSystem {
  public:
    // What a module named M is called on disk: ModulePrefix() + M +
    // ModuleSuffix() ("libM.so" on Linux, "M.dll" on Windows).
    static const char* ModulePrefix();
    static const char* ModuleSuffix();
    // Separates the folders of a list such as QOR_MODULE_PATH (':' or ';').
    static char PathListSeparator();

    // OpenModule loads the module file `path` (a full path, or a bare file
    // name for the system's own search) and answers its handle, or null
    // with the system's reason in *why (when why is not null). Modules stay
    // loaded for the life of the process.
    static void* OpenModule(const std::string& path, std::string* why);
    // CloseModule gives back the reference OpenModule took: the module is
    // unloaded when none is left (only for a module that could not finish
    // registering, so that its next load runs its initialisers again).
    static void CloseModule(void* module);
    // ModuleHolds: whether `address` (code or data) lies in `module`.
    static bool ModuleHolds(void* module, const void* address);
    // LoadedModule answers the handle of `path` if that module is loaded
    // already, else null; it never loads anything, and takes no reference.
    static void* LoadedModule(const std::string& path);
    // ModuleSymbol answers the address of the exported `name` in `module`,
    // or null.
    static void* ModuleSymbol(void* module, const char* name);
    // ModuleFolderOf answers the folder of the module that holds `address`
    // (code or data), with a trailing separator, or "" when unknown.
    static std::string ModuleFolderOf(const void* address);

    // CurrentThreadId answers the system's id of the calling thread (the
    // one debuggers and process listings show).
    static unsigned long long CurrentThreadId();
    // NameCurrentThread gives the calling thread a name for debuggers; the
    // system may keep only its first characters. Best effort.
    static void NameCurrentThread(const char* name);
    // CurrentCpu answers the number of the processor the calling thread runs
    // on at this moment (it may move right after), or -1 when unknown.
    static int CurrentCpu();
    // OnlyCpu answers the one processor the calling thread may run on (its
    // affinity holds just that one), or -1 when it may run on several or
    // that is unknown.
    static int OnlyCpu();
    // ProcessId answers the id of this process.
    static unsigned long long ProcessId();

    // RandomBytes fills `size` bytes from the system's secure random source;
    // false when it could not.
    static bool RandomBytes(void* buffer, size_t size);

    // FirstLocalIPv4 writes the dotted text of this host's first IPv4
    // address on an interface that is up and not the loopback into
    // `buffer` (`size` bytes, at least 16) and answers true; false when
    // there is none or the list could not be read.
    static bool FirstLocalIPv4(char* buffer, size_t size);
};
