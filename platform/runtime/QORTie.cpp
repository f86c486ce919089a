#include "platform/runtime/QORTie.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

namespace {

// {00000000-0000-0000-C000-000000000046}
const IID kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct TieState {
    std::mutex mutex;
    // The shared implementation objects made by Tie_Construct. Each keeps
    // the reference it was made with, so that the tie classes' caches never
    // dangle; reachable from here, they are not leaks.
    std::vector<QORBaseUnknown*> kept;
    QORTieConstructCall last{};
    int calls = 0;
};

// Constant-initialised and never destroyed: a tie's constructor reaches it,
// and must not throw for want of memory to make it.
union StateStorage {
    TieState state;
    constexpr StateStorage() : state() {}
    ~StateStorage() {}
};
constinit StateStorage storage;

TieState& State() { return storage.state; }

thread_local QORBaseUnknown* tCurrent = nullptr;

}  // namespace

QORBaseUnknown* Tie_Construct(IUnknown* tie, QORMetaClass* tieClass, QORBaseUnknown** implAddress,
                              int flags, QORBaseUnknown* firstArgument, const IID& iid,
                              ENUMTypeOfClass kind, QORBaseUnknown* cachedObject,
                              QORExtensionCreationFunction createExtension,
                              QORBaseUnknown* secondArgument, QORBaseUnknown** secondAddress) {
    TieState& s = State();
    QORBaseUnknown* object = cachedObject;
    bool made = false;
    if (!object && createExtension) {
        // Room to keep it first: an object made and then not kept would be
        // a leak, and no exception may leave a tie's constructor. Without
        // room the tie stands for nothing, as when the extension cannot be
        // allocated.
        bool room = true;
        try {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.kept.reserve(s.kept.size() + 1);
        } catch (const std::bad_alloc&) {
            room = false;
        }
        object = room ? createExtension() : nullptr;
        made = object != nullptr;
    }
    if (object) object->AddRef();  // the tie's reference
    if (implAddress) *implAddress = object;
    if (secondAddress) *secondAddress = secondArgument;

    std::lock_guard<std::mutex> lock(s.mutex);
    if (made) s.kept.push_back(object);  // within the room reserved above
    s.last = QORTieConstructCall{
        tie,  tieClass,     implAddress,     flags,          firstArgument, iid,
        kind, cachedObject, createExtension, secondArgument, secondAddress, object};
    ++s.calls;
    return object;
}

QORTieConstructCall QORLastTieConstruct() {
    TieState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.last;
}

int QORTieConstructCount() {
    TieState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

int QORTieKeptCount() {
    TieState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<int>(s.kept.size());
}

HRESULT Tie_Query(IUnknown* tie, QORBaseUnknown*, QORBaseUnknown*, QORMetaClass* tieClass, int,
                  const IID& iid, void** out) {
    if (!out) return E_FAIL;
    *out = nullptr;
    if (!tie) return E_NOINTERFACE;
    const bool offered = iid == kIID_IUnknown || (tieClass && tieClass->GetIID() == iid);
    if (!offered) return E_NOINTERFACE;
    tie->AddRef();
    *out = tie;
    return S_OK;
}

ULONG Tie_AddRef(QORBaseUnknown*, ENUMTypeOfClass, int* refCount) {
    if (!refCount) return 0;
    std::atomic_ref<int> count(*refCount);
    return static_cast<ULONG>(count.fetch_add(1, std::memory_order_relaxed) + 1);
}

ULONG Tie_Release(int* deleteFlag, QORBaseUnknown** implAddress, QORBaseUnknown*, ENUMTypeOfClass,
                  int* refCount) {
    if (!refCount) return 0;
    std::atomic_ref<int> count(*refCount);
    const int left = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left < 0) {
        // Released once too often: a fault of the caller. The count stays at
        // 0 and the tie is not told to delete itself a second time.
        count.store(0);
        return 0;
    }
    if (left == 0) {
        if (implAddress && *implAddress) {
            QORBaseUnknown* object = *implAddress;
            *implAddress = nullptr;
            object->Release();
        }
        if (deleteFlag) *deleteFlag = 1;
    }
    return static_cast<ULONG>(left);
}

void Tie_Destruct(IUnknown*, QORBaseUnknown** implAddress, ENUMTypeOfClass, int) {
    // A tie deleted without its last Release still holds its reference.
    if (implAddress && *implAddress) {
        QORBaseUnknown* object = *implAddress;
        *implAddress = nullptr;
        object->Release();
    }
}

QORBaseUnknown* Tie_StackCtx::Run(Tie_StackCtx* context, QORBaseUnknown* cachedObject,
                                  QORBaseUnknown* impl) {
    QORBaseUnknown* object = impl ? impl : cachedObject;
    // Without a context nothing could undo the record, so none is made.
    if (context) {
        context->place = reinterpret_cast<void**>(&tCurrent);
        context->saved = tCurrent;
        tCurrent = object;
    }
    return object;
}

QORBaseUnknown* Tie_StackCtx::Current() { return tCurrent; }
