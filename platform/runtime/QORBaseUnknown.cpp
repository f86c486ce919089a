/*
 * Implements reference counting, interface lookup and class-description queries for the root
 * object. A new object starts with a count of one, both QueryInterface overloads add a reference
 * when they succeed, and the Release that reaches zero deletes the object. Type questions go
 * through the virtual GetMetaObject, so a derived class that overrides it changes the answers of
 * QueryInterface, IsA and IsAKindOf together. A process-wide counter follows construction and
 * destruction.
 */
#include "platform/runtime/QORBaseUnknown.h"

#include <cstdlib>
#include <cstring>

#include "platform/runtime/QORAllocationSeam.h"
#include "platform/runtime/QORMetaClass.h"

namespace {

// {00000000-0000-0000-C000-000000000046}, the identifier every counted object
// answers to.
const IID kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

std::atomic<int> liveObjects{0};

bool IsZero(const IID& iid) {
    static const IID zero = {};
    return iid == zero;
}

}  // namespace

QORBaseUnknown::QORBaseUnknown() { liveObjects.fetch_add(1, std::memory_order_relaxed); }

QORBaseUnknown::~QORBaseUnknown() { liveObjects.fetch_sub(1, std::memory_order_relaxed); }

// Relaxed order keeps the number exact but orders no other memory, so the result is a snapshot
// while other threads create or destroy objects.
int QORBaseUnknown::LiveCount() { return liveObjects.load(std::memory_order_relaxed); }

HRESULT QORBaseUnknown::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_FAIL;
    *out = nullptr;
    QORMetaClass* meta = GetMetaObject();
    // A description whose IID is zero matches nothing here, so asking for the zero IID gets
    // E_NOINTERFACE.
    const bool own = meta && !IsZero(meta->GetIID()) && meta->GetIID() == iid;
    if (!own && iid != kIID_IUnknown) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
}

ULONG QORBaseUnknown::AddRef() {
    // fetch_add returns the old count, hence the + 1: the first AddRef on a new object answers 2.
    return static_cast<ULONG>(refCount_.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG QORBaseUnknown::Release() {
    // acq_rel on the decrement itself: the last releaser must see every write
    // the other owners made, and ThreadSanitizer does not model a separate
    // fence.
    const int left = refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    // The count is read from the local because the object may be gone by now.
    return static_cast<ULONG>(left);
}

HRESULT QORBaseUnknown::GetTypeInfoCount(unsigned int* count) {
    if (count) *count = 0;
    return E_NOTIMPL;
}

HRESULT QORBaseUnknown::GetTypeInfo(unsigned int, unsigned long, void** info) {
    if (info) *info = nullptr;
    return E_NOTIMPL;
}

HRESULT QORBaseUnknown::GetIDsOfNames(const IID&, char**, unsigned int, unsigned long, long*) {
    return E_NOTIMPL;
}

HRESULT QORBaseUnknown::Invoke(long, const IID&, unsigned long, unsigned short, void*, void*, void*,
                               unsigned int*) {
    return E_NOTIMPL;
}

HRESULT QORBaseUnknown::QueryInterface(const char* interfaceName, void** out) {
    if (!out) return E_FAIL;
    *out = nullptr;
    if (!interfaceName || !IsAKindOf(interfaceName)) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
}

QORMetaClass* QORBaseUnknown::GetMetaObject() const { return MetaObject(); }

const char* QORBaseUnknown::IsA() const {
    QORMetaClass* meta = GetMetaObject();
    return meta ? meta->GetClassName() : "QORBaseUnknown";
}

int QORBaseUnknown::IsAKindOf(const char* name) const {
    QORMetaClass* meta = GetMetaObject();
    if (meta) return meta->IsAKindOf(name);
    return name && std::strcmp(name, "QORBaseUnknown") == 0;
}

QORBaseUnknown* QORBaseUnknown::GetImpl() const {
    return impl_ ? impl_ : const_cast<QORBaseUnknown*>(this);
}

// Stores the pointer without AddRef, and the destructor does not release it, so the caller must
// keep impl alive while it is set.
void QORBaseUnknown::SetImpl(QORBaseUnknown* impl) { impl_ = impl; }

int QORBaseUnknown::IsNull() const { return 0; }

int QORBaseUnknown::IsEqual(QORBaseUnknown* other) const {
    // Compares one step of GetImpl on each side: if A's impl is B and B has none, both yield B and
    // are equal.
    return other && other->GetImpl() == GetImpl();
}

HRESULT QORBaseUnknown::ChangeComponentState(int) { return S_OK; }

QORMetaClass* QORBaseUnknown::MetaObject() {
    // A description that could not be made (allocation seam) is asked for
    // again next time rather than cached as null.
    static std::atomic<QORMetaClass*> meta{nullptr};
    QORMetaClass* m = meta.load(std::memory_order_acquire);
    if (!m) {
        m = fct_RetrieveMetaObject("QORBaseUnknown", QORTypeOfClass_Component, nullptr, "QORnull",
                                   "System", static_cast<int>(sizeof(QORBaseUnknown)));
        // The release store pairs with the acquire load above, so a thread that sees the pointer
        // also sees the description's contents.
        if (m) meta.store(m, std::memory_order_release);
    }
    return m;
}

void* QORBaseUnknown::operator new(std::size_t size) noexcept {
    // Because this operator is noexcept, a null answer makes the new expression skip the
    // constructor, leaving LiveCount unchanged.
    if (QORAllocationSeam::ShouldFail()) return nullptr;
    return std::malloc(size);
}

void QORBaseUnknown::operator delete(void* memory) noexcept { std::free(memory); }
