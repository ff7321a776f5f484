// Counts the allocations of a test or benchmark binary linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc: every malloc, calloc,
// realloc and operator new made while counting is on, for every thread
// (gAllocCountAll) or for the threads that turned it on for themselves
// (tAllocCountThread). Include it in exactly one file of the binary: it
// defines the wrappers and the replaced operators new and delete (every
// form the program uses, so that each pair is malloc and free).
#pragma once
#include <atomic>
#include <cstdlib>
#include <new>

namespace xelotest {
inline std::atomic<bool> gAllocCountAll{false};
inline thread_local bool tAllocCountThread = false;
inline std::atomic<long> gAllocations{0};
inline void CountAllocation() {
    if (tAllocCountThread || gAllocCountAll.load(std::memory_order_relaxed))
        gAllocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace xelotest

extern "C" {
void* __real_malloc(size_t);
void* __real_calloc(size_t, size_t);
void* __real_realloc(void*, size_t);
void* __wrap_malloc(size_t n) {
    xelotest::CountAllocation();
    return __real_malloc(n);
}
void* __wrap_calloc(size_t a, size_t b) {
    xelotest::CountAllocation();
    return __real_calloc(a, b);
}
void* __wrap_realloc(void* p, size_t n) {
    xelotest::CountAllocation();
    return __real_realloc(p, n);
}
}

void* operator new(size_t n, const std::nothrow_t&) noexcept {
    xelotest::CountAllocation();
    return malloc(n ? n : 1);
}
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
