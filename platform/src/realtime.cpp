// The real-time kernel keeps its processors awake and never pages a real-time
// program out; on Linux a program asks for both: writing a 32-bit 0 to
// /dev/cpu_dma_latency holds every processor at its shallowest idle state as
// long as that file stays open, and mlockall keeps its pages in memory.
// The memory is locked as it is touched (MCL_ONFAULT): the program's mapped
// pages stay, and reserved-but-unused ranges (a sanitizer's shadow memory,
// a thread stack's guard) are not made resident.
// What the step loop will touch is made present beforehand instead: a buffer
// where it is allocated (PlatPrefault), the loop thread's stack and the
// program's image before the first pass, and the stacks of the platform's
// own threads with the hold (PlatOwnThreadStart takes them). MADV_POPULATE_WRITE/READ
// fault the pages in without touching them (a shared page another process
// writes meanwhile keeps what it writes); a kernel without them (before
// 5.14) gets each page read, or written with an atomic add of 0.
// Hazards: both are process-wide; one holder per process (no counting). A
// prefault of memory another thread unmaps meanwhile fails or faults as a
// touch would.
#include "plat/realtime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include "internal.h"

namespace {

constexpr const char* kLatencyDevice = "/dev/cpu_dma_latency";
std::mutex gLock;
const char* gDevice = kLatencyDevice;
int gLatencyFd = -1;
bool gLocked = false;

int HeldLocked(void) { return (gLatencyFd >= 0 ? PLAT_RT_LATENCY_HELD : 0) | (gLocked ? PLAT_RT_MEMORY_LOCKED : 0); }

// ---- prefault ----
constexpr size_t kStackMargin = 32 * 1024;    // left untouched above a stack's end (the frames below the caller's)
constexpr size_t kOwnStackSize = 256 * 1024;  // the platform's own threads' stacks

uintptr_t PageSize(void) {
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    return page;
}
uintptr_t PageDown(uintptr_t a) { return a & ~(PageSize() - 1); }
uintptr_t PageUp(uintptr_t a) { return PageDown(a + PageSize() - 1); }

// Whether the kernel populates page tables on request: -1 not yet asked,
// 0 no (every page is touched instead), 1 yes.
std::atomic<int> gPopulate{-1};
alignas(4096) unsigned char gProbePage[4096];

bool KernelPopulates(void) {
    int v = gPopulate.load(std::memory_order_acquire);
    if (v < 0) {
        // EINVAL: a kernel that does not know the advice
        v = (madvise(gProbePage, sizeof gProbePage, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) ? 1 : 0;
        gPopulate.store(v, std::memory_order_release);
    }
    return v == 1;
}

// One read, or one atomic add of 0, on each page of [lo, hi): outside the
// address sanitizer's view, as the pages may hold memory around the buffer
// that it keeps as redzones.
__attribute__((no_sanitize_address)) void TouchPages(uintptr_t lo, uintptr_t hi, bool write) {
    for (uintptr_t a = lo; a < hi; a += PageSize()) {
        if (write)
            __atomic_fetch_add(reinterpret_cast<volatile unsigned char*>(a), 0, __ATOMIC_RELAXED);
        else
            (void)*reinterpret_cast<const volatile unsigned char*>(a);
    }
}

// [lo, hi), whole pages, present (and writable when write). The touch
// fallback needs every page mapped (mincore says so) and, for write, writable.
int Populate(uintptr_t lo, uintptr_t hi, bool write) {
    if (lo >= hi) return 0;
    if (KernelPopulates())
        return madvise(reinterpret_cast<void*>(lo), hi - lo, write ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
    unsigned char present[64];
    for (uintptr_t a = lo; a < hi; a += sizeof present * PageSize()) {
        const uintptr_t n = std::min(hi - a, sizeof present * PageSize());
        if (mincore(reinterpret_cast<void*>(a), n, present) != 0) return -1;  // ENOMEM: not mapped
    }
    TouchPages(lo, hi, write);
    return 0;
}

// A block of size bytes on the stack, below the caller's frame, written page
// by page from the top down (the main thread's stack grows as it goes).
__attribute__((noinline)) void TouchStackBelow(size_t size) {
    volatile unsigned char* block = static_cast<volatile unsigned char*>(__builtin_alloca(size));
    for (size_t off = size; off > 0;) {
        off = off > PageSize() ? off - PageSize() : 0;
        block[off] = 0;
    }
}

// The program's image, one loaded object at a time: its read-only segments
// (and the part of a writable one that relocation made read-only) read in,
// its writable ones written. The kernel's own object (the vDSO) is left out.
struct ImageWalk {
    uintptr_t vdso;
    int err;
};

int PrefaultObject(struct dl_phdr_info* info, size_t, void* data) {
    ImageWalk* w = static_cast<ImageWalk*>(data);
    uintptr_t relroLo = 0, relroHi = 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_offset == 0 && info->dlpi_addr + ph.p_vaddr == w->vdso) return 0;
        if (ph.p_type == PT_GNU_RELRO) {
            // as the loader protects it: from the page it starts in to the page its end is in
            relroLo = PageDown(info->dlpi_addr + ph.p_vaddr);
            relroHi = PageDown(info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        }
    }
    auto note = [w](int r) {
        if (r != 0 && w->err == 0) w->err = errno ? errno : EFAULT;
    };
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
        const uintptr_t lo = PageDown(info->dlpi_addr + ph.p_vaddr);
        const uintptr_t hi = PageUp(info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
        if (!(ph.p_flags & PF_W)) {
            note(Populate(lo, hi, false));
            continue;
        }
        const uintptr_t roLo = std::clamp(relroLo, lo, hi), roHi = std::clamp(relroHi, roLo, hi);
        note(Populate(lo, roLo, true));
        note(Populate(roLo, roHi, false));
        note(Populate(roHi, hi, true));
    }
    return 0;
}

// The heap's range from the process's mappings: false when it has none.
bool HeapRange(uintptr_t* lo, uintptr_t* hi) {
    FILE* f = fopen("/proc/self/maps", "re");
    if (f == nullptr) return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        unsigned long a = 0, b = 0;
        found = strstr(line, "[heap]") != nullptr && sscanf(line, "%lx-%lx", &a, &b) == 2;
        *lo = a;
        *hi = b;
    }
    fclose(f);
    return found;
}

}  // namespace

int PlatRealTimeHold(int* latencyErrno, int* lockErrno) {
    std::lock_guard<std::mutex> g(gLock);
    if (latencyErrno) *latencyErrno = 0;
    if (lockErrno) *lockErrno = 0;
    if (gLatencyFd < 0) {
        const int fd = open(gDevice, O_WRONLY | O_CLOEXEC);
        const int32_t zero = 0;
        if (fd >= 0 && write(fd, &zero, sizeof zero) == ssize_t(sizeof zero)) {
            gLatencyFd = fd;
        } else {
            if (latencyErrno) *latencyErrno = fd < 0 ? errno : (errno ? errno : EIO);
            if (fd >= 0) close(fd);
        }
    }
    if (!gLocked) {
        if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) {
            gLocked = true;
        } else if (lockErrno) {
            *lockErrno = errno;
        }
    }
    PlatOwnStacksReady();
    return HeldLocked();
}

void PlatRealTimeRelease(void) {
    std::lock_guard<std::mutex> g(gLock);
    if (gLatencyFd >= 0) {
        close(gLatencyFd);
        gLatencyFd = -1;
    }
    if (gLocked) {
        munlockall();
        gLocked = false;
    }
}

int PlatRealTimeHeld(void) {
    std::lock_guard<std::mutex> g(gLock);
    return HeldLocked();
}

void PlatSetLatencyDevice(const char* path) {
    std::lock_guard<std::mutex> g(gLock);
    gDevice = path ? path : kLatencyDevice;
}

int PlatPrefault(void* address, size_t size) {
    if (size == 0) return 0;
    const uintptr_t a = reinterpret_cast<uintptr_t>(address);
    if (a + size < a) {
        errno = ENOMEM;
        return -1;
    }
    return Populate(PageDown(a), PageUp(a + size), true);
}

void PlatSetPrefaultTouch(int touch) { gPopulate.store(touch ? 0 : -1, std::memory_order_release); }

int PlatPrefaultStack(size_t size) {
    pthread_attr_t attr;
    int r = pthread_getattr_np(pthread_self(), &attr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    void* low = nullptr;
    size_t extent = 0;
    r = pthread_attr_getstack(&attr, &low, &extent);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    const uintptr_t frame = uintptr_t(__builtin_frame_address(0));
    const uintptr_t end = uintptr_t(low) + kStackMargin;
    if (frame < uintptr_t(low) || frame - uintptr_t(low) > extent) {
        errno = EFAULT;  // not on the stack the thread reports
        return -1;
    }
    if (frame > end) TouchStackBelow(std::min(size, size_t(frame - end)));
    return 0;
}

int PlatPrefaultImage(void) {
    ImageWalk w{PageDown(uintptr_t(getauxval(AT_SYSINFO_EHDR))), 0};
    dl_iterate_phdr(PrefaultObject, &w);
    uintptr_t lo = 0, hi = 0;
    if (HeapRange(&lo, &hi) && Populate(lo, hi, true) != 0 && w.err == 0) w.err = errno;
    if (w.err != 0) {
        errno = w.err;
        return -1;
    }
    return 0;
}

// ---- the platform's own threads ----

namespace {
// What the thread runs, kept at the far end of its own stack: the thread
// frees nothing on its way in (its first free would set up the allocator's
// cache for it, and so a heap of its own).
struct OwnStart {
    void* (*entry)(void*);
    void* arg;
};

void* OwnThreadEntry(void* p) {
    const OwnStart start = *static_cast<OwnStart*>(p);
    return start.entry(start.arg);
}

// Stacks made ready by the real-time hold, so that a thread started in a
// run (the first run's attach of IRQ 0 starts the dispatcher and the tick
// source) does not make its stack present then; a joined thread's goes back.
constexpr int kReadyStacks = 2;
std::mutex gStackLock;
void* gReady[kReadyStacks];

size_t OwnMappingSize(void) { return PageSize() + kOwnStackSize; }

// A guard page, then the stack, present: the mapping, or null with errno.
void* MapOwnStack(void) {
    void* map = mmap(nullptr, OwnMappingSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    if (mprotect(map, PageSize(), PROT_NONE) != 0) {
        const int err = errno;
        munmap(map, OwnMappingSize());
        errno = err;
        return nullptr;
    }
    // a stack that cannot be made present still serves: its thread takes the faults as it goes
    (void)PlatPrefault(static_cast<unsigned char*>(map) + PageSize(), kOwnStackSize);
    return map;
}

void* TakeOwnStack(void) {
    {
        std::lock_guard<std::mutex> g(gStackLock);
        for (void*& ready : gReady) {
            if (ready == nullptr) continue;
            void* map = ready;
            ready = nullptr;
            return map;
        }
    }
    return MapOwnStack();
}

void GiveBackOwnStack(void* map) {
    {
        std::lock_guard<std::mutex> g(gStackLock);
        for (void*& ready : gReady) {
            if (ready != nullptr) continue;
            ready = map;
            return;
        }
    }
    munmap(map, OwnMappingSize());
}
}  // namespace

void PlatOwnStacksReady(void) {
    for (int i = 0; i < kReadyStacks; i++) {
        {
            std::lock_guard<std::mutex> g(gStackLock);
            if (gReady[i] != nullptr) continue;
        }
        void* map = MapOwnStack();
        if (map == nullptr) return;  // a thread started later maps its own
        GiveBackOwnStack(map);
    }
}

int PlatOwnThreadStart(PlatOwnThread* t, void* (*entry)(void*), void* arg) {
    void* map = TakeOwnStack();
    if (map == nullptr) return errno;
    unsigned char* stack = static_cast<unsigned char*>(map) + PageSize();
    OwnStart* start = new (stack) OwnStart{entry, arg};
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err == 0) {
        err = pthread_attr_setstack(&attr, stack, kOwnStackSize);
        if (err == 0) err = pthread_create(&t->id, &attr, OwnThreadEntry, start);
        pthread_attr_destroy(&attr);
    }
    if (err != 0) {
        GiveBackOwnStack(map);
        return err;
    }
    t->stack = map;
    t->size = OwnMappingSize();
    return 0;
}

void PlatOwnThreadJoin(PlatOwnThread* t) {
    if (t->stack == nullptr) return;
    pthread_join(t->id, nullptr);
    GiveBackOwnStack(t->stack);
    t->stack = nullptr;
    t->size = 0;
}
