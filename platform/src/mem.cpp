// Physical memory. Device windows are reserved address ranges with no access
// rights: the accessors find the window an address falls in and call its
// model, and a stray plain load or store faults at once. The DMA arena is one
// 8 MB block of ordinary memory given fake physical addresses from 8 MB up
// (below the 16 MB that ISA DMA reaches), handed out in 4 KB pages, and a
// no-64 KB-crossing request never straddles a 64 KB physical boundary.
#include "plat/mem.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>

namespace {

// ---- DMA arena ---------------------------------------------------------------------
constexpr uint32_t kArenaPhys = 0x00800000u;
constexpr size_t kArenaSize = 8u << 20;
constexpr size_t kPage = 4096;
// 2048 pages, so a block's page count fits gRun's 16 bits. The arena starts on a 64 KB physical
// boundary, so page index / 16 identifies the 64 KB unit a page lies in.
constexpr size_t kPages = kArenaSize / kPage;

std::mutex gArenaLock;
uint8_t* gArena = nullptr;
uint16_t gRun[kPages];  // at the first page of a block: its page count; 0 elsewhere
bool gUsed[kPages];
std::atomic<int> gFailNext{0};

// Call with gArenaLock held. The arena is mapped on the first request and kept; a failed mmap
// leaves gArena null, so a later request tries again.
bool ArenaReady() {
    if (gArena) return true;
    void* p = mmap(nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    gArena = static_cast<uint8_t*>(p);
    return true;
}

bool InArena(const void* addr, size_t len) {
    const uint8_t* a = static_cast<const uint8_t*>(addr);
    // len is compared with the arena size first, so that the subtraction can't wrap around.
    return gArena && a >= gArena && len <= kArenaSize && size_t(a - gArena) <= kArenaSize - len;
}

// ---- Windows -----------------------------------------------------------------------
struct Window {
    uint64_t phys;
    uint32_t len;
    // A non-null ops marks the slot as in use.
    const PlatMemWindowOps* ops;
    void* ctx;
};
constexpr int kMaxWindows = 32;
Window gWin[kMaxWindows];
std::mutex gWinLock;

struct Mapping {  // one mmap_device_memory of a window
    uint8_t* virt;
    size_t len;
    uint64_t phys;
    int window;
};
constexpr int kMaxMaps = 64;
Mapping gMap[kMaxMaps];
// Bounds around every window mapping made so far, which let accesses to ordinary memory outside
// them skip the lock. They only widen; an address between mappings is settled by the table search.
std::atomic<uintptr_t> gMapLo{~uintptr_t(0)}, gMapHi{0};

// The window and offset behind addr, or false for plain memory.
bool Lookup(const volatile void* addr, int width, const Window** w, uint32_t* off) {
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (a < gMapLo.load(std::memory_order_acquire) || a >= gMapHi.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> g(gWinLock);
    for (auto& m : gMap) {
        if (!m.virt) continue;
        uintptr_t v = reinterpret_cast<uintptr_t>(m.virt);
        // The whole access must fit in the mapping: a 4-byte read that starts 2 bytes before its
        // end is not served.
        if (a >= v && a + width <= v + m.len) {
            // With a mapping made at physical 0xD0010 and a window at 0xD0000, an access 4 bytes
            // into the mapping is physical 0xD0014, offset 0x14.
            uint64_t phys = m.phys + (a - v);
            const Window& win = gWin[m.window];
            // The mapping outlives its window, and the slot may since hold another one. The access
            // is served only if the window there now covers all of it.
            if (!win.ops || phys < win.phys || phys + width > win.phys + win.len) return false;
            *w = &win;
            *off = uint32_t(phys - win.phys);
            return true;
        }
    }
    return false;
}

// served tells a model's value of 0 apart from an address that belongs to no window.
uint32_t WinRead(const volatile void* addr, int width, bool* served) {
    const Window* w;
    uint32_t off;
    *served = Lookup(addr, width, &w, &off);
    return *served ? w->ops->read(w->ctx, off, width) : 0;
}

bool WinWrite(volatile void* addr, int width, uint32_t v) {
    const Window* w;
    uint32_t off;
    if (!Lookup(addr, width, &w, &off)) return false;
    w->ops->write(w->ctx, off, width, v);
    return true;
}

}  // namespace

void* NtoMmapPhys(size_t len, int prot, int flags) {
    (void)prot;
    if (len == 0 || !(flags & NTO_MAP_PHYS)) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    int fail = gFailNext.load();
    // Leaves the loop with fail above 0 only when this call has taken one of the armed failures.
    // Invalid arguments were rejected earlier and use none up.
    while (fail > 0 && !gFailNext.compare_exchange_weak(fail, fail - 1)) {}
    if (fail > 0) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // Rounded up to whole pages: 4097 bytes take 2.
    size_t pages = (len + kPage - 1) / kPage;
    bool nox64k = flags & NTO_MAP_NOX64K;
    if (pages > kPages) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    std::lock_guard<std::mutex> g(gArenaLock);
    if (!ArenaReady()) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    for (size_t first = 0; first + pages <= kPages; first++) {
        // would cross 64 KB; a block larger than 64 KB starts on a 64 KB boundary
        if (nox64k && pages <= 16 && (first / 16) != ((first + pages - 1) / 16)) continue;
        // Pages 14 to 17 would straddle units 0 and 1, so a 4-page request moves on to page 16. A
        // request over 16 pages can't avoid crossing, so it may start only at pages 0, 16, 32 and
        // so on.
        if (nox64k && pages > 16 && first % 16 != 0) continue;
        bool free = true;
        for (size_t i = 0; i < pages; i++) {
            if (gUsed[first + i]) {
                free = false;
                // Together with the loop's own increment this resumes just after the used page:
                // from first 10 with page 12 used, the search goes on at 13.
                first += i;  // skip past the used page
                break;
            }
        }
        if (!free) continue;
        for (size_t i = 0; i < pages; i++) gUsed[first + i] = true;
        gRun[first] = uint16_t(pages);
        uint8_t* p = gArena + first * kPage;
        // Pages are reused after NtoMunmapPhys, so the block is cleared each time to hide what the
        // previous holder left.
        memset(p, 0, pages * kPage);
        return p;
    }
    errno = ENOMEM;
    return MAP_FAILED;
}

int NtoMunmapPhys(void* addr, size_t len) {
    (void)len;
    std::lock_guard<std::mutex> g(gArenaLock);
    if (!InArena(addr, 1) || (static_cast<uint8_t*>(addr) - gArena) % kPage) {
        errno = EINVAL;
        return -1;
    }
    size_t first = size_t(static_cast<uint8_t*>(addr) - gArena) / kPage;
    // Only a block's first page has a count. An address inside a block, or one already released,
    // finds 0 and is refused; the size comes from here and not from len.
    size_t pages = gRun[first];
    if (!pages) {
        errno = EINVAL;
        return -1;
    }
    for (size_t i = 0; i < pages; i++) gUsed[first + i] = false;
    gRun[first] = 0;
    return 0;
}

int mem_offset(const void* addr, int fd, size_t len, off_t* offset, size_t* contig_len) {
    (void)fd;
    std::lock_guard<std::mutex> g(gArenaLock);
    if (!InArena(addr, len ? len : 1)) {
        errno = EINVAL;
        return -1;
    }
    size_t rel = size_t(static_cast<const uint8_t*>(addr) - gArena);
    if (offset) *offset = off_t(kArenaPhys + rel);
    // Measured to the end of the arena, not of the block: for an address 0x3000 into the arena,
    // the offset is 0x803000 and this is 0x7FD000.
    if (contig_len) *contig_len = kArenaSize - rel;
    return 0;
}

void* PlatDmaPhysToVirt(uint32_t physical, size_t len) {
    std::lock_guard<std::mutex> g(gArenaLock);
    // Only the arena's bounds are checked, not whether the pages are handed out. Before the first
    // allocation there is no arena, and the result is null.
    if (!gArena || physical < kArenaPhys || len > kArenaSize || physical - kArenaPhys > kArenaSize - len) return nullptr;
    return gArena + (physical - kArenaPhys);
}

void PlatDmaFailNext(int n) { gFailNext.store(n); }

void* mmap_device_memory(void* addr, size_t len, int prot, int flags, uint64_t physical) {
    (void)addr;
    (void)prot;
    (void)flags;
    if (len == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (physical <= UINT32_MAX) {  // DMA memory maps onto the arena itself
        // The arena is tried first, and its lock is released again before gWinLock is taken. Such
        // a result uses no gMap entry.
        void* v = PlatDmaPhysToVirt(uint32_t(physical), len);
        if (v) return v;
    }
    std::lock_guard<std::mutex> g(gWinLock);
    int win = -1;
    for (int i = 0; i < kMaxWindows; i++) {
        const Window& w = gWin[i];
        // Any overlap is enough to accept the mapping; Lookup later refuses the accesses that fall
        // outside the window.
        if (w.ops && physical + len > w.phys && physical < w.phys + w.len) {
            win = i;
            break;
        }
    }
    if (win < 0) {
        errno = ENXIO;
        return MAP_FAILED;
    }
    for (auto& m : gMap) {
        if (m.virt) continue;
        // PROT_NONE reserves addresses only, so a mapping needs no memory however large the window
        // is.
        void* v = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (v == MAP_FAILED) return MAP_FAILED;
        m = Mapping{static_cast<uint8_t*>(v), len, physical, win};
        uintptr_t lo = reinterpret_cast<uintptr_t>(v), hi = lo + len;
        if (lo < gMapLo.load()) gMapLo.store(lo, std::memory_order_release);
        if (hi > gMapHi.load()) gMapHi.store(hi, std::memory_order_release);
        return v;
    }
    errno = ENOMEM;
    return MAP_FAILED;
}

int munmap_device_memory(void* addr, size_t len) {
    if (InArena(addr, len ? len : 1)) return 0;  // the arena stays
    std::lock_guard<std::mutex> g(gWinLock);
    for (auto& m : gMap) {
        // Needs the exact address mmap_device_memory returned. The recorded length is unmapped
        // whole, whatever len says.
        if (m.virt == addr) {
            munmap(m.virt, m.len);
            m = Mapping{};
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

// Refuses overlapping windows, so a physical address belongs to one window at most; windows that
// merely touch are accepted. ops and ctx are kept as pointers and must stay valid while the window
// is in use.
int PlatMemWindowAdd(uint64_t physical, uint32_t len, const PlatMemWindowOps* ops, void* ctx) {
    if (!ops || !ops->read || !ops->write || len == 0) return -1;
    std::lock_guard<std::mutex> g(gWinLock);
    for (auto& w : gWin)
        if (w.ops && physical + len > w.phys && physical < w.phys + w.len) return -1;
    for (auto& w : gWin) {
        if (w.ops) continue;
        w = Window{physical, len, ops, ctx};
        return 0;
    }
    return -1;
}

// Mappings of the window stay in gMap until they are unmapped, but accesses through them no longer
// reach this model. An unknown address is ignored.
void PlatMemWindowRemove(uint64_t physical) {
    std::lock_guard<std::mutex> g(gWinLock);
    for (auto& w : gWin)
        if (w.ops && w.phys == physical) w = Window{};
}

uint8_t VeRead8(const volatile void* addr) {
    bool s;
    uint32_t v = WinRead(addr, 1, &s);
    // An address no window serves is read directly, so the same accessor works on DMA memory.
    return s ? uint8_t(v) : *static_cast<const volatile uint8_t*>(addr);
}
uint16_t VeRead16(const volatile void* addr) {
    bool s;
    uint32_t v = WinRead(addr, 2, &s);
    return s ? uint16_t(v) : *static_cast<const volatile uint16_t*>(addr);
}
uint32_t VeRead32(const volatile void* addr) {
    bool s;
    uint32_t v = WinRead(addr, 4, &s);
    return s ? v : *static_cast<const volatile uint32_t*>(addr);
}
void VeWrite8(volatile void* addr, uint8_t value) {
    if (!WinWrite(addr, 1, value)) *static_cast<volatile uint8_t*>(addr) = value;
}
void VeWrite16(volatile void* addr, uint16_t value) {
    if (!WinWrite(addr, 2, value)) *static_cast<volatile uint16_t*>(addr) = value;
}
void VeWrite32(volatile void* addr, uint32_t value) {
    if (!WinWrite(addr, 4, value)) *static_cast<volatile uint32_t*>(addr) = value;
}

// ---- Heap with fault injection -----------------------------------------------------
namespace {
std::atomic<int> gHeapFailAt{0};

// True when this allocation is the one armed to fail.
bool HeapFails() {
    int k = gHeapFailAt.load();
    while (k > 0) {
        // Counts down to the chosen allocation: armed with 3, two allocations see 3 and 2 and
        // succeed, the third sees 1 and fails, and later ones pass. Malloc, calloc and realloc
        // calls share the count.
        if (gHeapFailAt.compare_exchange_weak(k, k - 1)) return k == 1;
    }
    return false;
}
}  // namespace

void PlatHeapFailAt(int k) { gHeapFailAt.store(k > 0 ? k : 0); }

void* PlatMalloc(size_t size) {
    if (HeapFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    // A request for 0 bytes asks for 1, so that a null result always means failure.
    return malloc(size ? size : 1);
}

void* PlatCalloc(size_t count, size_t size) {
    if (HeapFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (count == 0 || size == 0) return calloc(1, 1);
    return calloc(count, size);
}

void* PlatRealloc(void* block, size_t size) {
    // An injected failure leaves the old block allocated and unchanged, as a real realloc failure
    // does.
    if (HeapFails()) {
        errno = ENOMEM;
        return nullptr;
    }
    // Size 0 becomes 1 because realloc with 0 may free the block and return null, which a caller
    // would take for a failure with the block still its own.
    return realloc(block, size ? size : 1);
}
