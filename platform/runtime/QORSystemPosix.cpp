// QORSystemPosix.cpp - QORSystem on Linux.
#include "platform/runtime/QORSystem.h"
// The system's own headers.
#include <dlfcn.h>
#include <ifaddrs.h>
#include <link.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

const char* QORSystem::ModulePrefix() { return "lib"; }
const char* QORSystem::ModuleSuffix() { return ".so"; }
char QORSystem::PathListSeparator() { return ':'; }

void* QORSystem::OpenModule(const std::string& path, std::string* why) {
    // RTLD_NOW resolves the module's function references during the load, so a missing one fails
    // here with a reason instead of at its first call. RTLD_LOCAL keeps its symbols from
    // satisfying references of modules loaded later.
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    if (why) {
        // Reading dlerror also clears it, so it is called once and the result kept.
        const char* reason = dlerror();
        *why = reason ? reason : "cannot be loaded";
    }
    return nullptr;
}

void QORSystem::CloseModule(void* module) {
    if (module) dlclose(module);
}

bool QORSystem::ModuleHolds(void* module, const void* address) {
    const link_map* map = nullptr;
    if (!module || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) return false;
    Dl_info info;
    void* holder = nullptr;
    if (!dladdr1(address, &info, &holder, RTLD_DL_LINKMAP)) return false;
    // The loader keeps one link_map per loaded object, so equal pointers mean the same module.
    return holder == map;
}

void* QORSystem::LoadedModule(const std::string& path) {
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // Only drops the reference NOLOAD took: whoever loaded it still holds it.
    if (module) dlclose(module);
    return module;
}

void* QORSystem::ModuleSymbol(void* module, const char* name) {
    return module && name ? dlsym(module, name) : nullptr;
}

std::string QORSystem::ModuleFolderOf(const void* address) {
    Dl_info info;
    if (!dladdr(address, &info) || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    // Keeps the slash: "/opt/app/libM.so" gives "/opt/app/", and a name without a slash gives "".
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

unsigned long long QORSystem::CurrentThreadId() {
    return static_cast<unsigned long long>(::syscall(SYS_gettid));
}

void QORSystem::NameCurrentThread(const char* name) {
    if (!name) return;
    char shortName[16];  // the kernel keeps 15 characters
    // Cuts the name to fit, since pthread_setname_np rejects a longer one outright rather than
    // shortening it.
    std::snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
}

int QORSystem::CurrentCpu() { return sched_getcpu(); }

int QORSystem::OnlyCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pid 0 means the calling thread, not the whole process. A failed call answers -1, just like
    // an affinity of several processors.
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) != 1) return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) return cpu;
    return -1;
}

unsigned long long QORSystem::ProcessId() { return static_cast<unsigned long long>(getpid()); }

bool QORSystem::RandomBytes(void* buffer, size_t size) {
    // A short count is a failure too, and may leave the buffer partly filled.
    return getrandom(buffer, size, 0) == static_cast<ssize_t>(size);
}

bool QORSystem::FirstLocalIPv4(char* buffer, size_t size) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that test must come
        // first.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // A buffer too small for the text makes inet_ntop answer null, which leaves `found` false
        // and moves on to the next entry.
        found =
            inet_ntop(AF_INET, &address->sin_addr, buffer, static_cast<socklen_t>(size)) != nullptr;
    }
    // `address` points into the list, so the text is written before this frees it.
    freeifaddrs(list);
    return found;
}
