#include "platform/runtime/QORMetaClass.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "platform/runtime/QORAllocationSeam.h"

namespace {

// One description per class name for the life of the process. Leaked on
// purpose: plug-ins keep pointers to descriptions in their own statics, which
// may be read during static destruction.
struct Registry {
    std::mutex mutex;
    std::map<std::string, QORMetaClass*> byName;
    int created = 0;
};

Registry& TheRegistry() {
    // Made in static storage rather than on the heap: the first use may
    // come from where an exception must not leave (a destructor, an
    // allocator), and the constructor allocates nothing.
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = ::new (storage) Registry;
    return *registry;
}

char* Copy(const char* text) { return text ? ::strdup(text) : nullptr; }

}  // namespace

QORMetaClass::QORMetaClass(const char* className, ENUMTypeOfClass kind, QORMetaClass* base,
                           const char* extendedClassName, const char* frameworkName, int objectSize)
    : className_(Copy(className ? className : "")),
      kind_(kind),
      base_(base),
      extendedClassName_(Copy(extendedClassName ? extendedClassName : "")),
      frameworkName_(Copy(frameworkName ? frameworkName : "")),
      objectSize_(objectSize),
      iid_{},
      implementingClass_(nullptr) {}

QORMetaClass::QORMetaClass(const IID* iid, const char* interfaceName, QORMetaClass* base,
                           QORMetaClass* implementingClass, ENUMTypeOfClass kind)
    : className_(Copy(interfaceName ? interfaceName : "")),
      kind_(kind),
      base_(base),
      // A tie presents the implementing class: that is the class it extends.
      extendedClassName_(Copy(implementingClass ? implementingClass->GetClassName() : "")),
      frameworkName_(Copy(implementingClass ? implementingClass->GetFrameworkName() : "")),
      objectSize_(0),
      iid_(iid ? *iid : IID{}),
      implementingClass_(implementingClass) {}

QORMetaClass::~QORMetaClass() {
    std::free(className_);
    std::free(extendedClassName_);
    std::free(frameworkName_);
}

void* QORMetaClass::operator new(std::size_t size) noexcept {
    if (QORAllocationSeam::ShouldFail()) return nullptr;
    return std::malloc(size);
}

void QORMetaClass::operator delete(void* memory) noexcept { std::free(memory); }

int QORMetaClass::IsAKindOf(const char* name) const {
    if (!name) return 0;
    // Bounded walk: a chain of bases is short, and a cycle made by mistake
    // must not hang the caller.
    int depth = 0;
    for (const QORMetaClass* m = this; m && depth < 64; m = m->base_, ++depth) {
        if (m->className_ && std::strcmp(m->className_, name) == 0) return 1;
    }
    return 0;
}

QORMetaClass* QORMetaClass::Find(const char* className) {
    if (!className) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.byName.find(className);
    return it == r.byName.end() ? nullptr : it->second;
}

int QORMetaClass::CreatedCount() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.created;
}

QORMetaClass* fct_RetrieveMetaObject(const char* className, ENUMTypeOfClass kind,
                                     QORMetaClass* base, const char* extendedClassName,
                                     const char* frameworkName, int objectSize) {
    if (!className) return nullptr;
    // Null, never an exception, when memory runs out: modules ask from their
    // static initialisers, which an exception would leave half done from
    // inside dlopen. The next call tries again.
    QORMetaClass* meta = nullptr;
    try {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.byName.find(className);
        if (it != r.byName.end()) return it->second;
        meta =
            new QORMetaClass(className, kind, base, extendedClassName, frameworkName, objectSize);
        if (!meta) return nullptr;
        r.byName.emplace(className, meta);
        ++r.created;
        return meta;
    } catch (const std::bad_alloc&) {
        delete meta;
        return nullptr;
    }
}
