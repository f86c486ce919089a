// qor-bench-alloc-count.cpp - a library preloaded into a process
// (LD_PRELOAD) that counts its heap calls and its large copies and fills,
// and writes the counts to QOR_ALLOC_COUNT_OUT when the process exits.
//
// What a message costs is the difference of two runs that differ only in
// the number of messages (docs/performance.md, the dispatcher's memory):
// start-up and shut-down cancel out.
//
// Only calls that cross into the C library are seen: a copy the compiler
// inlines, or one the C library makes inside itself (a read into a
// buffer), is not. Copies and fills of less than kLargeBytes are counted
// apart from the large ones, which are the ones that move message bytes.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
}

namespace {

// A copy or fill from this size on counts as one of message bytes.
constexpr std::size_t kLargeBytes = 1024;

struct Counts {
    std::atomic<unsigned long long> mallocs{0};  // malloc, calloc, realloc, aligned
    std::atomic<unsigned long long> frees{0};
    std::atomic<unsigned long long> copies{0};  // memcpy and memmove of >= kLargeBytes
    std::atomic<unsigned long long> copyBytes{0};
    std::atomic<unsigned long long> smallCopies{0};
    std::atomic<unsigned long long> fills{0};  // memset of >= kLargeBytes
    std::atomic<unsigned long long> fillBytes{0};
};
Counts counts;

using CopyFn = void* (*)(void*, const void*, std::size_t);
using FillFn = void* (*)(void*, int, std::size_t);
using AlignFn = int (*)(void**, std::size_t, std::size_t);

// The C library's own, found on first use. Until then (inside dlsym
// itself) a plain byte loop stands in.
CopyFn realMemcpy = nullptr;
CopyFn realMemmove = nullptr;
FillFn realMemset = nullptr;
AlignFn realPosixMemalign = nullptr;
std::atomic<bool> resolving{false};

void Resolve() {
    if (realMemcpy || resolving.exchange(true)) return;
    realMemmove = reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memmove"));
    realMemset = reinterpret_cast<FillFn>(dlsym(RTLD_NEXT, "memset"));
    realPosixMemalign = reinterpret_cast<AlignFn>(dlsym(RTLD_NEXT, "posix_memalign"));
    realMemcpy = reinterpret_cast<CopyFn>(dlsym(RTLD_NEXT, "memcpy"));
}

void NoteCopy(std::size_t n) {
    if (n >= kLargeBytes) {
        counts.copies.fetch_add(1, std::memory_order_relaxed);
        counts.copyBytes.fetch_add(n, std::memory_order_relaxed);
    } else {
        counts.smallCopies.fetch_add(1, std::memory_order_relaxed);
    }
}

struct Report {
    ~Report() {
        const char* path = std::getenv("QOR_ALLOC_COUNT_OUT");
        if (!path) return;
        if (FILE* f = std::fopen(path, "w")) {
            std::fprintf(f,
                         "mallocs=%llu\nfrees=%llu\ncopies=%llu\ncopy_bytes=%llu\n"
                         "small_copies=%llu\nfills=%llu\nfill_bytes=%llu\n",
                         counts.mallocs.load(), counts.frees.load(), counts.copies.load(),
                         counts.copyBytes.load(), counts.smallCopies.load(), counts.fills.load(),
                         counts.fillBytes.load());
            std::fclose(f);
        }
    }
};
Report report;

}  // namespace

extern "C" {

void* malloc(std::size_t n) {
    counts.mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) {
    counts.mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) {
    counts.mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p) counts.frees.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    counts.mallocs.fetch_add(1, std::memory_order_relaxed);
    Resolve();
    return realPosixMemalign(out, align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    void* p = nullptr;
    return posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* memcpy(void* to, const void* from, std::size_t n) {
    NoteCopy(n);
    Resolve();
    if (!realMemcpy) {
        auto* t = static_cast<unsigned char*>(to);
        const auto* f = static_cast<const unsigned char*>(from);
        for (std::size_t i = 0; i < n; ++i) t[i] = f[i];
        return to;
    }
    return realMemcpy(to, from, n);
}
void* memmove(void* to, const void* from, std::size_t n) {
    NoteCopy(n);
    Resolve();
    if (!realMemmove) {
        auto* t = static_cast<unsigned char*>(to);
        const auto* f = static_cast<const unsigned char*>(from);
        if (t < f) {
            for (std::size_t i = 0; i < n; ++i) t[i] = f[i];
        } else {
            for (std::size_t i = n; i > 0; --i) t[i - 1] = f[i - 1];
        }
        return to;
    }
    return realMemmove(to, from, n);
}
void* memset(void* to, int c, std::size_t n) {
    if (n >= kLargeBytes) {
        counts.fills.fetch_add(1, std::memory_order_relaxed);
        counts.fillBytes.fetch_add(n, std::memory_order_relaxed);
    }
    Resolve();
    if (!realMemset) {
        auto* t = static_cast<unsigned char*>(to);
        for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<unsigned char>(c);
        return to;
    }
    return realMemset(to, c, n);
}

}  // extern "C"
