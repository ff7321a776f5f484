// Counts the allocations of a test or benchmark binary linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free, in two ways:
// - the calls: every malloc, calloc, realloc and operator new made while
//   counting is on, for every thread (gAllocCountAll) or for the threads that
//   turned it on for themselves (tAllocCountThread), in gAllocations;
// - what is live: the blocks allocated and not yet freed, and their bytes as
//   the allocator holds them (malloc_usable_size), for every thread and at
//   all times, in gLiveBlocks and gLiveBytes. Two readings taken around some
//   repeated work tell whether that work keeps what it allocates.
// Only calls made from the binary's own objects pass through the wrappers:
// what the C library allocates and frees itself (a FILE of fopen) is not
// seen, and a free of such a block (strdup's) counts as a block less.
// Include it in exactly one file of the binary: it defines the wrappers and
// the replaced operators new and delete (every form the program uses, so
// that each pair is malloc and free).
#pragma once
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace xelotest {
inline std::atomic<bool> gAllocCountAll{false};
inline thread_local bool tAllocCountThread = false;
inline std::atomic<long> gAllocations{0};
inline std::atomic<long> gLiveBlocks{0};
inline std::atomic<long> gLiveBytes{0};
inline void CountAllocation() {
    if (tAllocCountThread || gAllocCountAll.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}
// A block came (bytes > 0) or went (bytes < 0).
inline void CountLive(long blocks, long bytes) {
    gLiveBlocks.fetch_add(blocks, std::memory_order_relaxed);
    gLiveBytes.fetch_add(bytes, std::memory_order_relaxed);
}
}  // namespace xelotest

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void __real_free(void*);
void* __wrap_malloc(size_t n) {
    xelotest::CountAllocation();
    void* p = __real_malloc(n);
    if (p) xelotest::CountLive(1, long(malloc_usable_size(p)));
    return p;
}
void* __wrap_calloc(size_t a, size_t b) {
    xelotest::CountAllocation();
    void* p = __real_calloc(a, b);
    if (p) xelotest::CountLive(1, long(malloc_usable_size(p)));
    return p;
}
void* __wrap_realloc(void* p, size_t n) {
    xelotest::CountAllocation();
    const long before = p ? long(malloc_usable_size(p)) : 0;
    void* q = __real_realloc(p, n);
    if (q)
        xelotest::CountLive(p ? 0 : 1, long(malloc_usable_size(q)) - before);
    else if (p && n == 0)
        xelotest::CountLive(-1, -before);  // realloc(p, 0) freed p
    return q;
}
void __wrap_free(void* p) {
    if (p) xelotest::CountLive(-1, -long(malloc_usable_size(p)));
    __real_free(p);
}
}

// The operators allocate through malloc and free, so that the wrappers count them once.
void* operator new(size_t n, const std::nothrow_t&) noexcept { return malloc(n ? n : 1); }
void* operator new(size_t n) {
    void* p = operator new(n, std::nothrow);
    if (!p) abort();
    return p;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
