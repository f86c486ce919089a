#include "platform/runtime/QORFillDictionary.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/runtime/QORGetEnv.h"
#include "platform/runtime/QORICreateInstance.h"
#include "platform/runtime/QORMetaClass.h"
#include "platform/runtime/QORSystem.h"

namespace {

struct Entry {
    std::string lateType;
    std::string interfaceName;
    QORMetaClass* extension;
    QORMetaClass* interfaceClass;
    QORTieCreationFunction createTie;
    int flags;
};

// Entries and module declarations. A deque, so that the texts that
// QORDictionaryAt hands out stay where they are as entries are added.
// Leaked on purpose: plug-ins register from their static initialisers and
// are never unloaded.
struct Dictionary {
    std::mutex mutex;
    std::deque<Entry> entries;
    std::map<std::string, std::string> moduleOf;  // late type -> module name
};

Dictionary& TheDictionary() {
    // Made in static storage rather than on the heap. (The deque's
    // constructor allocates: its first use is inside the try of a record's
    // constructor, or a lookup that may throw.)
    alignas(Dictionary) static unsigned char storage[sizeof(Dictionary)];
    static Dictionary* dictionary = ::new (storage) Dictionary;
    return *dictionary;
}

// Modules loaded so far. Recursive: a module's static initialisers may load
// another module. The dictionary's lock is never held while loading, since
// those initialisers add entries.
struct Modules {
    std::recursive_mutex mutex;
    std::map<std::string, void*> loaded;
};

Modules& TheModules() {
    // Made in static storage rather than on the heap: the first use may
    // come from where an exception must not leave (a destructor, an
    // allocator), and the constructor allocates nothing.
    alignas(Modules) static unsigned char storage[sizeof(Modules)];
    static Modules* modules = ::new (storage) Modules;
    return *modules;
}

// Records this thread's modules could not make complete. Static
// initialisers run on the thread that loads the module, so the loader
// compares the count before and after the load to learn that a module it just
// loaded registered only part of what it provides.
thread_local int tRecordsDropped = 0;

bool IsIdentifier(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_'))
            return false;
    }
    return true;
}

bool FileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

// The folder that holds the platform library, with a trailing separator, or "".
std::string PlatformFolder() {
    return QORSystem::ModuleFolderOf(reinterpret_cast<const void*>(&QORLoadModule));
}

// What the module `name` is called on disk: libNAME.so, NAME.dll.
std::string ModuleFile(const std::string& name) {
    return QORSystem::ModulePrefix() + name + QORSystem::ModuleSuffix();
}

const Entry* FindEntry(const Dictionary& d, const char* lateType, const char* interfaceName) {
    for (const Entry& e : d.entries) {
        if (e.lateType != lateType) continue;
        if (e.interfaceName == interfaceName ||
            (e.interfaceClass && e.interfaceClass->IsAKindOf(interfaceName)))
            return &e;
    }
    return nullptr;
}

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// QORSystem::OpenModule's answer, or null with *why. *registeredPartly says
// that the module loaded but could not register all its records (memory ran
// out in its static initialisers). Such a module is unloaded again, its
// records withdrawn, so that the next load runs its initialisers anew: kept
// half-registered, it would look absent for the rest of the process.
void* OpenModule(const std::string& path, std::string* why, bool* registeredPartly) {
    *registeredPartly = false;
    const int droppedBefore = tRecordsDropped;
    void* handle = QORSystem::OpenModule(path, why);
    if (!handle || tRecordsDropped == droppedBefore) return handle;
    {
        Dictionary& d = TheDictionary();
        std::lock_guard<std::mutex> lock(d.mutex);
        for (auto it = d.entries.begin(); it != d.entries.end();) {
            if (QORSystem::ModuleHolds(handle, reinterpret_cast<const void*>(it->createTie)))
                it = d.entries.erase(it);
            else
                ++it;
        }
    }
    QORSystem::CloseModule(handle);
    *registeredPartly = true;
    *why = "loaded, but out of memory while it registered its late types; unloaded again";
    return nullptr;
}

}  // namespace

QORFillDictionary::QORFillDictionary(QORMetaClass* extension, QORMetaClass* interfaceClass,
                                     QORTieCreationFunction createTie, void*, int flags) {
    if (!extension || !interfaceClass || !createTie || !extension->GetExtendedClassName() ||
        !*extension->GetExtendedClassName()) {
        // Said out loud: a module whose entry is dropped here would otherwise
        // just look absent to the host. (A description is missing when
        // memory ran out as the module loaded; the loader then unloads the
        // module, so that it registers again at the next load.)
        std::fprintf(
            stderr, "QORFillDictionary: incomplete entry for %s ignored\n",
            extension && extension->GetClassName() ? extension->GetClassName() : "(no extension)");
        ++tRecordsDropped;
        return;
    }
    // Called from static initialisers: an exception here would leave the
    // module half initialised from inside the system loader.
    try {
        Dictionary& d = TheDictionary();
        std::lock_guard<std::mutex> lock(d.mutex);
        d.entries.push_back(Entry{extension->GetExtendedClassName(), interfaceClass->GetClassName(),
                                  extension, interfaceClass, createTie, flags});
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "QORFillDictionary: out of memory, entry for %s dropped\n",
                     extension->GetClassName() ? extension->GetClassName() : "(no name)");
        ++tRecordsDropped;
    }
}

// Entries stay for the life of the process, whatever happens to the record.
QORFillDictionary::~QORFillDictionary() = default;

int QORDictionaryCount() {
    Dictionary& d = TheDictionary();
    std::lock_guard<std::mutex> lock(d.mutex);
    return static_cast<int>(d.entries.size());
}

QORDictionaryEntry QORDictionaryAt(int index) {
    Dictionary& d = TheDictionary();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (index < 0 || index >= static_cast<int>(d.entries.size())) return QORDictionaryEntry{};
    const Entry& e = d.entries[index];
    return QORDictionaryEntry{e.lateType.c_str(), e.interfaceName.c_str(),
                              e.extension,        e.interfaceClass,
                              e.createTie,        e.flags};
}

void QORDeclareLateTypeModule(const char* lateType, const char* moduleName) {
    if (!lateType || !*lateType || !moduleName || !*moduleName) return;
    Dictionary& d = TheDictionary();
    std::lock_guard<std::mutex> lock(d.mutex);
    d.moduleOf[lateType] = moduleName;
}

void* QORLoadModule(const char* moduleName, std::string* error) {
    if (!IsIdentifier(moduleName)) {
        SetError(error, std::string("module name \"") + (moduleName ? moduleName : "") +
                            "\" is not a plain identifier");
        return nullptr;
    }
    Modules& m = TheModules();
    std::lock_guard<std::recursive_mutex> lock(m.mutex);
    auto known = m.loaded.find(moduleName);
    if (known != m.loaded.end()) return known->second;

    const std::string file = ModuleFile(moduleName);
    std::vector<std::string> candidates;
    if (const char* path = QORGetEnv("QOR_MODULE_PATH")) {
        // A list of folders, as in PATH.
        std::string list = path;
        size_t start = 0;
        while (start <= list.size()) {
            size_t end = list.find(QORSystem::PathListSeparator(), start);
            if (end == std::string::npos) end = list.size();
            std::string folder = list.substr(start, end - start);
            if (!folder.empty()) {
                if (folder.back() != '/' && folder.back() != '\\') folder += '/';
                candidates.push_back(folder + file);
            }
            start = end + 1;
        }
    }
    const std::string beside = PlatformFolder();
    if (!beside.empty()) candidates.push_back(beside + file);

    std::string tried;
    std::string why;
    bool registeredPartly = false;
    for (const std::string& candidate : candidates) {
        if (!FileExists(candidate)) {
            tried += "\n  " + candidate + ": no such file";
            continue;
        }
        if (void* handle = OpenModule(candidate, &why, &registeredPartly)) {
            m.loaded[moduleName] = handle;
            return handle;
        }
        // The module was found: another copy elsewhere is not what was meant.
        if (registeredPartly) {
            SetError(error, "module " + candidate + " " + why);
            return nullptr;
        }
        tried += "\n  " + candidate + ": " + why;
    }
    // Last, the dynamic loader's own search (LD_LIBRARY_PATH, run paths, ...).
    if (void* handle = OpenModule(file, &why, &registeredPartly)) {
        m.loaded[moduleName] = handle;
        return handle;
    }
    if (registeredPartly) {
        SetError(error, "module " + file + " " + why);
        return nullptr;
    }
    tried += "\n  " + file + " (loader search): " + why;
    SetError(error, "module " + file + " could not be loaded; tried:" + tried);
    return nullptr;
}

QORTieCreationFunction QORFindTieCreation(const char* lateType, const char* interfaceName,
                                          std::string* error) {
    if (!lateType || !*lateType || !interfaceName || !*interfaceName) {
        SetError(error, "a late type and an interface name are both needed");
        return nullptr;
    }
    Dictionary& d = TheDictionary();
    std::string module;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (const Entry* e = FindEntry(d, lateType, interfaceName)) return e->createTie;
        auto declared = d.moduleOf.find(lateType);
        if (declared != d.moduleOf.end()) module = declared->second;
    }
    if (module.empty()) {
        SetError(error, std::string("late type ") + lateType + " offers no " + interfaceName +
                            ", and no module is declared for it");
        return nullptr;
    }
    std::string loadError;
    if (!QORLoadModule(module.c_str(), &loadError)) {
        SetError(error, std::string("late type ") + lateType + " is unknown: " + loadError);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(d.mutex);
    if (const Entry* e = FindEntry(d, lateType, interfaceName)) return e->createTie;
    SetError(error, "module " + ModuleFile(module) + " was loaded but registers no " +
                        interfaceName + " for late type " + lateType);
    return nullptr;
}

HRESULT QORCreateByLateType(const char* lateType, QORBaseUnknown** newObject, std::string* error) {
    if (!newObject) {
        SetError(error, "no place for the new object was given");
        return E_FAIL;
    }
    *newObject = nullptr;
    // Never an exception: a host is told E_OUTOFMEMORY, and the tie that
    // was made goes back whatever happened after it.
    QORICreateInstance* tie = nullptr;
    try {
        QORTieCreationFunction createTie =
            QORFindTieCreation(lateType, "QORICreateInstance", error);
        if (!createTie) return E_FAIL;
        tie = createTie(nullptr, nullptr);
        if (!tie) {
            SetError(error, std::string("no creation interface could be made for ") + lateType +
                                " (out of memory)");
            return E_OUTOFMEMORY;
        }
        QORBaseUnknown* object = nullptr;
        const HRESULT hr = tie->CreateInstance(&object);
        tie->Release();
        tie = nullptr;
        if (FAILED(hr) || !object) {
            // A failed creation owns nothing; an object handed out anyway is
            // given back rather than leaked.
            if (object) object->Release();
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
            SetError(error, std::string("creating a ") + lateType + " failed (" + code + ")");
            return FAILED(hr) ? hr : E_FAIL;
        }
        *newObject = object;
        return S_OK;
    } catch (const std::bad_alloc&) {
        if (tie) tie->Release();
        if (error) error->clear();
        try {
            SetError(error, std::string("creating a ") + lateType + " ran out of memory");
        } catch (const std::bad_alloc&) {
        }
        return E_OUTOFMEMORY;
    }
}
