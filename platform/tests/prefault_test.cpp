// Pages made present before the run: after a prefault, the first touch of a
// buffer, of a stack below the caller, of the program's image or of a
// platform thread's stack costs the touching thread no page fault, both where
// the kernel populates page tables and where every page is touched; the
// content stays as it was; a range that is not mapped, or not writable, is
// refused.
#include <gtest/gtest.h>

#include <link.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "../src/internal.h"
#include "plat/realtime.h"

namespace {

// The address sanitizer reads its shadow of every address touched: the
// shadow's own first touches are faults the prefault is not about.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFaultsSeen = false;
#else
constexpr bool kFaultsSeen = true;
#endif

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

long ThreadFaults() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

// Faults the calling thread takes writing (adding 0 to) a byte of every page of [p, p + n): a
// touch of pages, across whatever objects they hold, so outside the address sanitizer's view.
__attribute__((no_sanitize_address)) long FaultsWriting(void* p, size_t n) {
    const long before = ThreadFaults();
    for (size_t off = 0; off < n; off += kPage)
        __atomic_fetch_add(static_cast<volatile unsigned char*>(p) + off, 0, __ATOMIC_RELAXED);
    return ThreadFaults() - before;
}

__attribute__((no_sanitize_address)) long FaultsReading(const void* p, size_t n) {
    const long before = ThreadFaults();
    for (size_t off = 0; off < n; off += kPage) (void)static_cast<const volatile unsigned char*>(p)[off];
    return ThreadFaults() - before;
}

struct Touch {
    const char* name;
    int touch;
};
const Touch kWays[] = {{"populated by the kernel", 0}, {"touched page by page", 1}};

TEST(Prefault, BuffersPrivateAndSharedArePresentAndKeepTheirContent) {
    const size_t n = 64 * kPage;
    for (const Touch& way : kWays) {
        SCOPED_TRACE(way.name);
        PlatSetPrefaultTouch(way.touch);
        // a private buffer, fresh; a shared memory another mapping of which has written a pattern
        void* fresh = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(fresh, MAP_FAILED);
        const int fd = memfd_create("prefault_test", 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, off_t(n)), 0);
        auto* writer = static_cast<unsigned char*>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        auto* shared = static_cast<unsigned char*>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        ASSERT_NE(writer, MAP_FAILED);
        ASSERT_NE(shared, MAP_FAILED);
        for (size_t i = 0; i < n; i++) writer[i] = static_cast<unsigned char>(i * 7 + 1);

        // a buffer that begins and ends inside a page: its whole pages
        EXPECT_EQ(PlatPrefault(static_cast<unsigned char*>(fresh) + 100, n - 200), 0);
        EXPECT_EQ(PlatPrefault(shared, n), 0);
        if (kFaultsSeen) {
            EXPECT_EQ(FaultsWriting(fresh, n), 0);
            EXPECT_EQ(FaultsWriting(shared, n), 0);
        }
        bool same = true;
        for (size_t i = 0; i < n; i++) same = same && shared[i] == static_cast<unsigned char>(i * 7 + 1);
        EXPECT_TRUE(same);
        const unsigned char* bytes = static_cast<const unsigned char*>(fresh);
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(bytes[n - 1], 0);
        EXPECT_EQ(PlatPrefault(fresh, 0), 0);
        munmap(fresh, n);
        munmap(writer, n);
        munmap(shared, n);
        close(fd);
    }
    PlatSetPrefaultTouch(0);
}

TEST(Prefault, ARangeNotMappedOrNotWritableIsRefused) {
    const size_t n = 8 * kPage;
    for (const Touch& way : kWays) {
        SCOPED_TRACE(way.name);
        PlatSetPrefaultTouch(way.touch);
        auto* p =
            static_cast<unsigned char*>(mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(p, MAP_FAILED);
        ASSERT_EQ(munmap(p + 4 * kPage, kPage), 0);  // a hole in the middle
        errno = 0;
        EXPECT_EQ(PlatPrefault(p, n), -1);
        EXPECT_EQ(errno, ENOMEM);
        munmap(p, n);
    }
    // a read-only page cannot be written: the kernel's populate says so (a touch would fault)
    PlatSetPrefaultTouch(0);
    void* ro = mmap(nullptr, kPage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    errno = 0;
    EXPECT_EQ(PlatPrefault(ro, kPage), -1);
    EXPECT_NE(errno, 0);
    munmap(ro, kPage);
}

// A call chain that uses about `bytes` of stack, every page of it written.
__attribute__((noinline)) void UseStack(size_t bytes) {
    volatile unsigned char block[16 * 1024];
    for (size_t off = 0; off < sizeof block; off += 512) block[off] = 1;
    if (bytes > sizeof block) UseStack(bytes - sizeof block);
}

TEST(Prefault, TheStackBelowTheCallerIsPresent) {
    // each in a thread of its own, so that its stack is fresh: (requested, used, faults seen after it)
    struct Case {
        const char* what;
        size_t requested;
        size_t stack;
        size_t used;
    } cases[] = {
        {"256 KiB asked, 192 KiB used", 256 * 1024, 8u << 20, 192 * 1024},
        {"more than the stack holds: what it holds, less a margin", 8u << 20, 256 * 1024, 160 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long faults = -1;
        int result = -1;
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, c.stack), 0);
        struct Args {
            const Case* c;
            long* faults;
            int* result;
        } args{&c, &faults, &result};
        pthread_t t;
        ASSERT_EQ(pthread_create(
                      &t, &attr,
                      [](void* p) -> void* {
                          Args* a = static_cast<Args*>(p);
                          *a->result = PlatPrefaultStack(a->c->requested);
                          const long before = ThreadFaults();
                          UseStack(a->c->used);
                          *a->faults = ThreadFaults() - before;
                          return nullptr;
                      },
                      &args),
                  0);
        pthread_join(t, nullptr);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(result, 0);
        if (kFaultsSeen) {
            EXPECT_EQ(faults, 0);
        }
    }
}

// Faults taken touching every page of the loaded object's segments: read, or
// written (an add of 0) where the segment is writable and not made read-only
// after relocation. The kernel's own object (the vDSO) is left out.
struct ImageSeen {
    uintptr_t vdso;
    long faults;
    int segments;
};

int TouchObject(dl_phdr_info* info, size_t, void* data) {
    ImageSeen* s = static_cast<ImageSeen*>(data);
    uintptr_t relroLo = 0, relroHi = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_offset == 0 && ((info->dlpi_addr + ph.p_vaddr) & ~(kPage - 1)) == s->vdso)
            return 0;
        if (ph.p_type == PT_GNU_RELRO) {
            relroLo = (info->dlpi_addr + ph.p_vaddr) & ~(kPage - 1);
            relroHi = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(kPage - 1);
        }
    }
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t lo = (info->dlpi_addr + ph.p_vaddr) & ~(kPage - 1);
        const uintptr_t hi = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + kPage - 1) & ~(kPage - 1);
        for (uintptr_t a = lo; a < hi; a += kPage) {
            const bool write = (ph.p_flags & PF_W) && !(a >= relroLo && a < relroHi);
            s->faults += write ? FaultsWriting(reinterpret_cast<void*>(a), 1)
                               : FaultsReading(reinterpret_cast<const void*>(a), 1);
        }
        s->segments++;
    }
    return 0;
}

TEST(Prefault, TheProgramsImageIsPresent) {
    ASSERT_EQ(PlatPrefaultImage(), 0);
    ImageSeen seen{uintptr_t(getauxval(AT_SYSINFO_EHDR)) & ~(kPage - 1), 0, 0};
    dl_iterate_phdr(TouchObject, &seen);
    EXPECT_GT(seen.segments, 4);  // the test program's and its libraries' code and data at least
    if (kFaultsSeen) {
        EXPECT_EQ(seen.faults, 0);
    }
}

TEST(Prefault, APlatformThreadStartsOnAStackMadeReady) {
    PlatOwnStacksReady();
    for (int round = 0; round < 2; round++) {  // the second on the stack the first gave back
        SCOPED_TRACE(round);
        static long entryFaults;
        entryFaults = -1;
        PlatOwnThread t{};
        const long before = ThreadFaults();
        ASSERT_EQ(PlatOwnThreadStart(
                      &t,
                      [](void*) -> void* {
                          entryFaults = ThreadFaults();
                          UseStack(128 * 1024);
                          entryFaults = ThreadFaults();
                          return nullptr;
                      },
                      nullptr),
                  0);
        const long creator = ThreadFaults() - before;
        PlatOwnThreadJoin(&t);
        EXPECT_EQ(t.stack, nullptr);
        if (kFaultsSeen) {
            EXPECT_EQ(creator, 0);
            EXPECT_EQ(entryFaults, 0);
        }
    }
}

}  // namespace
