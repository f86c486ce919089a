#include "platform/threads/QORThrMessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/runtime/QORFillDictionary.h"
#include "platform/runtime/QORSystem.h"

namespace {

// The flat form: the magic, then the class name and the library name, each
// as a 32-bit length (native order) followed by its bytes, no terminator.
const char kMagic[4] = {'Q', 'T', 'M', '1'};
const int kMaxNameLength = 256;  // names are identifiers, never long

bool IsIdentifier(const char* text) {
    if (!text || !*text) return false;
    int length = 0;
    for (const char* p = text; *p; ++p, ++length) {
        const char c = *p;
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok || length >= kMaxNameLength) return false;
    }
    return true;
}

void PutName(char*& out, const char* name) {
    const uint32_t length = static_cast<uint32_t>(std::strlen(name));
    std::memcpy(out, &length, sizeof length);
    out += sizeof length;
    std::memcpy(out, name, length);
    out += length;
}

// Reads one name at data[*offset]; false when the block is too short or the
// name is not an identifier.
bool GetName(const char* data, int length, int* offset, std::string* name) {
    uint32_t size;
    if (length - *offset < static_cast<int>(sizeof size)) return false;
    std::memcpy(&size, data + *offset, sizeof size);
    *offset += sizeof size;
    if (size == 0 || size > static_cast<uint32_t>(kMaxNameLength) ||
        static_cast<uint32_t>(length - *offset) < size)
        return false;
    name->assign(data + *offset, size);
    *offset += static_cast<int>(size);
    return IsIdentifier(name->c_str());
}

// Reads the two names; *headerLength says where a subclass's own part of
// the block begins.
bool ParseHeader(const char* data, int length, std::string* className, std::string* libraryName,
                 int* headerLength) {
    if (!data || length < static_cast<int>(sizeof kMagic)) return false;
    if (std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
    int offset = sizeof kMagic;
    if (!GetName(data, length, &offset, className) || !GetName(data, length, &offset, libraryName))
        return false;
    *headerLength = offset;
    return true;
}

}  // namespace

QORThrMessage::QORThrMessage() = default;

QORThrMessage::~QORThrMessage() = default;

const char* QORThrMessage::GetMessageClassName() { return "QORThrMessage"; }

const char* QORThrMessage::GetMessageLibraryName() { return "QORPlatform"; }

int QORThrMessage::IsAKindOf(const char* className) {
    if (!className) return 0;
    if (std::strcmp(className, "QORThrMessage") == 0) return -1;
    const char* own = GetMessageClassName();
    return own && std::strcmp(className, own) == 0 ? -1 : 0;
}

int QORThrMessage::IsMergeable() { return 0; }

int QORThrMessage::IsDroppable() { return 0; }

ULONG QORThrMessage::AddRef() {
    return static_cast<ULONG>(refCount_.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG QORThrMessage::Release() {
    // acq_rel on the decrement itself (see QORBaseUnknown::Release).
    const int left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

int QORThrMessage::Stream(char** data, int* length) {
    if (!data || !length) return -1;
    *data = nullptr;
    *length = 0;
    const char* className = GetMessageClassName();
    const char* libraryName = GetMessageLibraryName();
    if (!IsIdentifier(className) || !IsIdentifier(libraryName)) return -1;
    const size_t size =
        sizeof kMagic + 2 * sizeof(uint32_t) + std::strlen(className) + std::strlen(libraryName);
    char* block = static_cast<char*>(std::malloc(size));
    if (!block) return -1;
    char* out = block;
    std::memcpy(out, kMagic, sizeof kMagic);
    out += sizeof kMagic;
    PutName(out, className);
    PutName(out, libraryName);
    *data = block;
    *length = static_cast<int>(size);
    return 0;
}

int QORThrMessage::Unstream(char* data, int length) {
    std::string className, libraryName;
    int headerLength = 0;
    if (!ParseHeader(data, length, &className, &libraryName, &headerLength)) return -1;
    // The base's block ends with the names; a block of another class is not
    // this message's.
    if (headerLength != length) return -1;
    const char* own = GetMessageClassName();
    return own && className == own ? 0 : -1;
}

QORThrMessage* QORThrMessage::CreateByName(const char* className, const char* libraryName) {
    // Both names end up in a file name and a symbol name: only identifiers
    // are taken, so that a name from a stream cannot reach another file.
    if (!IsIdentifier(className) || !IsIdentifier(libraryName)) return nullptr;
    void* module = QORLoadModule(libraryName);
    if (!module) return nullptr;
    const std::string symbol = std::string("QORThrMsgCreate") + className;
    auto factory =
        reinterpret_cast<QORThrMessageFactory>(QORSystem::ModuleSymbol(module, symbol.c_str()));
    return factory ? factory() : nullptr;
}

QORThrMessage* QORThrMessage::CreateFromStream(char* data, int length) {
    std::string className, libraryName;
    int headerLength = 0;
    if (!ParseHeader(data, length, &className, &libraryName, &headerLength)) return nullptr;
    QORThrMessage* message = CreateByName(className.c_str(), libraryName.c_str());
    if (!message) return nullptr;
    if (message->Unstream(data, length) != 0) {
        message->Release();
        return nullptr;
    }
    return message;
}

// The base class's own factory, so that CreateByName("QORThrMessage",
// "QORPlatform") works like that of any message library.
extern "C" QOR_PLATFORM_API QORThrMessage* QORThrMsgCreateQORThrMessage() {
    return new (std::nothrow) QORThrMessage();
}
