// QORSystemWindows.cpp - QORSystem on Windows.
#include "platform/runtime/QORSystem.h"
// QORSystem.h brings windows.h (through QORCompat.h), which these need first.
#include <bcrypt.h>
#include <iphlpapi.h>

#include <cstdio>
#include <limits>
#include <vector>

namespace {

// The system's text for an error code, without the trailing line break.
std::string SystemMessage(DWORD code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = length && text ? std::string(text, length) : std::string();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
        message.pop_back();
    return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}

// A path with a folder, made absolute with the system's separators; a bare
// file name stays as it is, for the loader's own search.
std::string SystemPath(const std::string& path) {
    if (path.find_first_of("\\/") == std::string::npos) return path;
    std::string file = path;
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    if (length > 0 && length < MAX_PATH) file.assign(full, length);
    for (char& c : file)
        if (c == '/') c = '\\';
    return file;
}

// Room for the adapter list of a typical host; GetAdaptersAddresses says
// when it needs more, and a few rounds cover a list that grows meanwhile.
constexpr ULONG kAdapterListBytes = 16 * 1024;
constexpr int kAdapterListTries = 3;

}  // namespace

const char* QORSystem::ModulePrefix() { return ""; }
const char* QORSystem::ModuleSuffix() { return ".dll"; }
char QORSystem::PathListSeparator() { return ';'; }

void* QORSystem::OpenModule(const std::string& path, std::string* why) {
    // Only with an absolute path does the loader take that very file
    // (rather than a module of the same name) and look for its own
    // dependencies beside it first.
    const std::string file = SystemPath(path);
    const DWORD flags =
        path.find_first_of("\\/") == std::string::npos ? 0 : LOAD_WITH_ALTERED_SEARCH_PATH;
    HMODULE module = LoadLibraryExA(file.c_str(), nullptr, flags);
    if (!module && why) *why = SystemMessage(GetLastError());
    return reinterpret_cast<void*>(module);
}

void QORSystem::CloseModule(void* module) {
    if (module) FreeLibrary(static_cast<HMODULE>(module));
}

bool QORSystem::ModuleHolds(void* module, const void* address) {
    HMODULE holder = nullptr;
    if (!module || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                       static_cast<const char*>(address), &holder))
        return false;
    return holder == static_cast<HMODULE>(module);
}

void* QORSystem::LoadedModule(const std::string& path) {
    return reinterpret_cast<void*>(GetModuleHandleA(SystemPath(path).c_str()));
}

void* QORSystem::ModuleSymbol(void* module, const char* name) {
    if (!module || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::string QORSystem::ModuleFolderOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<const char*>(address), &module))
        return "";
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "";
    const std::string file(path, length);
    const size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? "" : file.substr(0, slash + 1);
}

unsigned long long QORSystem::CurrentThreadId() { return GetCurrentThreadId(); }

int QORSystem::CurrentCpu() { return static_cast<int>(GetCurrentProcessorNumber()); }

// Windows has no call that reads a thread's affinity without changing it.
int QORSystem::OnlyCpu() { return -1; }

void QORSystem::NameCurrentThread(const char* name) {
    if (!name) return;
    // SetThreadDescription exists from Windows 10 on: looked up, not linked,
    // so that the DLL still loads on a system without it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto setDescription = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetThreadDescription")));
    if (!setDescription) return;
    wchar_t wide[64];
    const int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64);
    if (n <= 0) return;
    wide[63] = L'\0';
    setDescription(GetCurrentThread(), wide);
}

unsigned long long QORSystem::ProcessId() { return GetCurrentProcessId(); }

bool QORSystem::RandomBytes(void* buffer, size_t size) {
    if (size > std::numeric_limits<ULONG>::max()) return false;
    return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer),
                                          static_cast<ULONG>(size),
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool QORSystem::FirstLocalIPv4(char* buffer, size_t size) {
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                        GAA_FLAG_SKIP_FRIENDLY_NAME;
    std::vector<unsigned char> list(kAdapterListBytes);
    ULONG bytes = static_cast<ULONG>(list.size());
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int i = 0; i < kAdapterListTries && status == ERROR_BUFFER_OVERFLOW; ++i) {
        status = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.data()), &bytes);
        if (status == ERROR_BUFFER_OVERFLOW) list.resize(bytes);
    }
    if (status != NO_ERROR) return false;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.data()); adapter;
         adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp || adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK)
            continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (!address || address->sa_family != AF_INET) continue;
            const auto* bytesOf = reinterpret_cast<const unsigned char*>(
                &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
            const int n = std::snprintf(buffer, size, "%u.%u.%u.%u", bytesOf[0], bytesOf[1],
                                        bytesOf[2], bytesOf[3]);
            return n > 0 && static_cast<size_t>(n) < size;
        }
    }
    return false;
}
