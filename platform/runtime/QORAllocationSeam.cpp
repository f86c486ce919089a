#include "platform/runtime/QORAllocationSeam.h"

#include <atomic>
#include <mutex>

namespace {

// The seam's state. `armed` is read without the lock on every allocation, so
// that an unarmed seam costs one atomic load.
// Names the calling thread without std::thread::id, whose constructor is not
// constexpr: the address of a per-thread byte.
thread_local char tThreadMarker;
const void* ThisThread() { return &tThreadMarker; }

struct SeamState {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    bool failAll = false;
    int skip = 0;   // allocations still to let pass
    int count = 0;  // allocations still to fail after those
    int failed = 0;
    int asked = 0;
    bool callerOnly = false;
    const void* caller = nullptr;  // ThisThread() of the thread counted when callerOnly
};

// Constant-initialised and never destroyed, so that asking the seam needs
// no allocation of its own (it is asked from inside allocators that must not
// throw) and still works during static destruction.
union StateStorage {
    SeamState state;
    constexpr StateStorage() : state() {}
    ~StateStorage() {}
};
constinit StateStorage storage;

SeamState& State() { return storage.state; }

}  // namespace

void QORAllocationSeam::FailAfter(int skip, int count, Threads threads) {
    SeamState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failAll = false;
    s.skip = skip < 0 ? 0 : skip;
    s.count = count < 0 ? 0 : count;
    s.failed = 0;
    s.asked = 0;
    s.callerOnly = threads == Threads::Caller;
    s.caller = ThisThread();
    s.armed.store(s.count > 0, std::memory_order_release);
}

void QORAllocationSeam::FailAll() {
    SeamState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failAll = true;
    s.failed = 0;
    s.asked = 0;
    s.callerOnly = false;
    s.armed.store(true, std::memory_order_release);
}

void QORAllocationSeam::Disarm() {
    SeamState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failAll = false;
    s.skip = 0;
    s.count = 0;
    s.callerOnly = false;
    s.armed.store(false, std::memory_order_release);
}

bool QORAllocationSeam::ShouldFail() {
    SeamState& s = State();
    if (!s.armed.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.callerOnly && ThisThread() != s.caller) return false;
    ++s.asked;
    if (s.failAll) {
        ++s.failed;
        return true;
    }
    if (s.count <= 0) return false;
    if (s.skip > 0) {
        --s.skip;
        return false;
    }
    --s.count;
    ++s.failed;
    if (s.count == 0) s.armed.store(false, std::memory_order_release);
    return true;
}

int QORAllocationSeam::FailedCount() {
    SeamState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.failed;
}

int QORAllocationSeam::AskedCount() {
    SeamState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.asked;
}
