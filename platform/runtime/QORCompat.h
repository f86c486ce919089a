// QORCompat.h - the few Windows and C-runtime names that the platform and its
// plug-ins are written against: on Windows, the system's own; elsewhere,
// mapped onto POSIX. What differs between the two lives here and in
// QORSystem (the operating-system calls), nowhere else.
//
// Everything here is a type or a thin forwarding function: no state.
//
// The types live in namespace qor (qor::HRESULT, qor::GUID, qor::IUnknown,
// qor::kOk ...), so that a host can include the public headers next to an
// SDK that defines HRESULT, GUID, IUnknown or S_OK itself. The platform's and
// the plug-in's own sources are written against the bare Windows names: they
// define QOR_COMPAT_GLOBAL_NAMES (the build gives it to everything that links
// QORPlatform inside this project, never to an installed consumer), which
// brings the names into the global namespace with the S_OK/E_* and
// SUCCEEDED/FAILED macros.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)

// HRESULT, ULONG, GUID/IID, IUnknown, S_OK and the E_ codes, SUCCEEDED and
// FAILED, _strdup, htons/htonl/inet_addr: all from the Windows headers, so
// that a host's own use of them is the same declaration, and qor:: names
// them too.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
// windows.h after winsock2.h: on its own it would bring the old winsock.h.
#include <windows.h>
// IUnknown.
#include <unknwn.h>

// Symbols a DLL offers to its host. A plug-in's exports are listed in its
// .def file as well, which keeps its export table exactly that list.
#define QOR_EXPORT __declspec(dllexport)

// The platform DLL exports what is marked; everyone else imports it.
#if defined(QOR_BUILDING_PLATFORM)
#define QOR_PLATFORM_API __declspec(dllexport)
#else
#define QOR_PLATFORM_API __declspec(dllimport)
#endif

namespace qor {

using ::GUID;
using ::HRESULT;
using ::IID;
using ::IUnknown;
using ::ULONG;

inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

}  // namespace qor

#else  // POSIX

#include <arpa/inet.h>  // inet_addr, htons, htonl
#include <netinet/in.h>

// Symbols a shared library offers to its host. Everything else stays hidden.
#define QOR_EXPORT __attribute__((visibility("default")))

// The platform library itself is built with hidden visibility too.
#define QOR_PLATFORM_API QOR_EXPORT

namespace qor {

// Result codes are 32-bit signed values, negative on failure.
typedef int32_t HRESULT;
typedef uint32_t ULONG;

inline constexpr HRESULT kOk = 0;
inline constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
inline constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
inline constexpr bool Failed(HRESULT hr) { return hr < 0; }

// A globally unique identifier, laid out as on Windows.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// The three operations every counted object answers, in this slot order.
// No virtual destructor here: the destructor's slot belongs to QORBaseUnknown,
// after its own operations.
class IUnknown {
  public:
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};

}  // namespace qor

#ifdef QOR_COMPAT_GLOBAL_NAMES

using qor::GUID;
using qor::HRESULT;
using qor::IID;
using qor::IUnknown;
using qor::ULONG;

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#endif

#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif

// The C runtime's duplicate-a-string, under its Windows name.
inline char* _strdup(const char* text) { return text ? ::strdup(text) : nullptr; }

#endif  // QOR_COMPAT_GLOBAL_NAMES

#endif  // POSIX
