/*
 * Replaces the global operator new and delete so that one chosen allocation on one chosen thread
 * fails. Every form of new passes through ShouldFail before it reaches the C heap, and the atomics
 * below hold the state that the control functions set and ShouldFail consumes. FailAfter arms it
 * for the calling thread; the failure itself, Disarm or Pause turns it off. With
 * QOR_FAILING_NEW_PRELOAD defined, environment variables do the arming instead of a caller.
 */
#include "tests/support/QORFailingNew.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

// Plain atomics with constant initialisation: operator new is called long
// before, and long after, any dynamic initialiser runs.
std::atomic<bool> armed{false};
std::atomic<long> skipLeft{0};
// Counts the owner's requests while armed, the failing one included. With a skip too large to be
// reached, it measures how many allocations a stretch of code makes.
std::atomic<long> asked{0};
std::atomic<bool> failed{false};
std::atomic<bool> paused{false};  // Pause found it armed
std::atomic<std::thread::id> owner{};

// True when this allocation is to fail.
bool ShouldFail() {
    // The acquire pairs with the release in FailAfter: a thread that sees armed set also sees the
    // owner and counters stored before it.
    if (!armed.load(std::memory_order_acquire)) return false;
    // Other threads neither fail nor count, so their timing cannot shift which allocation is hit.
    if (std::this_thread::get_id() != owner.load(std::memory_order_relaxed)) return false;
    asked.fetch_add(1, std::memory_order_relaxed);
    // fetch_sub gives the value before the subtraction. After FailAfter(2) the owner's requests
    // see 2, 1 and 0, so the third fails and asked stands at 3.
    if (skipLeft.fetch_sub(1, std::memory_order_relaxed) > 0) return false;
    // One failure per arming: what follows runs as it would after a single
    // allocation failed.
    armed.store(false, std::memory_order_release);
    failed.store(true, std::memory_order_relaxed);
    return true;
}

void* Allocate(std::size_t size) {
    if (ShouldFail()) throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhaustion, while operator new owes a
    // non-null pointer even for size 0.
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}

void* AllocateNoThrow(std::size_t size) noexcept {
    if (ShouldFail()) return nullptr;
    return std::malloc(size ? size : 1);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (ShouldFail()) throw std::bad_alloc();
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = (size + align - 1) / align * align;
    if (void* memory = std::aligned_alloc(align, rounded ? rounded : align)) return memory;
    throw std::bad_alloc();
}

}  // namespace

void QORFailingNew::FailAfter(long skip) {
    // Disarmed first and armed last, so that no allocation is judged by half-updated settings. A
    // negative skip acts as 0: the next allocation fails.
    armed.store(false, std::memory_order_release);
    skipLeft.store(skip < 0 ? 0 : skip, std::memory_order_relaxed);
    asked.store(0, std::memory_order_relaxed);
    failed.store(false, std::memory_order_relaxed);
    paused.store(false, std::memory_order_relaxed);
    owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    armed.store(true, std::memory_order_release);
}

void QORFailingNew::Disarm() { armed.store(false, std::memory_order_release); }

// Remembers whether it was armed; the counters and owner stay as they are, so Resume continues the
// same countdown. Pauses do not nest: a second one finds it disarmed and overwrites that memory.
void QORFailingNew::Pause() { paused.store(armed.exchange(false, std::memory_order_acq_rel)); }

void QORFailingNew::Resume() {
    // If the failure had already happened before Pause, nothing is armed again, which keeps to one
    // failure per arming.
    if (paused.exchange(false)) armed.store(true, std::memory_order_release);
}

long QORFailingNew::AskedCount() { return asked.load(std::memory_order_relaxed); }

bool QORFailingNew::Failed() { return failed.load(std::memory_order_relaxed); }

#ifdef QOR_FAILING_NEW_PRELOAD
namespace {

// Armed from the environment as the program starts, on its main thread; the
// count is written when it ends, whichever way exit is reached.
struct PreloadArming {
    PreloadArming() {
        // Text that is not a number reads as 0, which makes the first allocation after this fail.
        if (const char* after = std::getenv("QOR_FAILING_NEW_AFTER"))
            QORFailingNew::FailAfter(std::atol(after));
    }
    ~PreloadArming() {
        const char* file = std::getenv("QOR_FAILING_NEW_COUNT_FILE");
        if (!file) return;
        if (std::FILE* out = std::fopen(file, "w")) {
            std::fprintf(out, "%ld\n", QORFailingNew::AskedCount());
            std::fclose(out);
        }
    }
};
PreloadArming preloadArming;

}  // namespace
#endif

// Each form calls its helper directly, never another operator, so one request is counted once.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNoThrow(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
// Memory from malloc and from aligned_alloc is both released by free, so every form of delete can
// ignore size and alignment.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
