// The port bus. Stands in for the x86 in/out instructions: a flat table maps
// each of the 65536 ports to the device model that claimed it (unclaimed
// ports read all ones), so an access costs one table load and one indirect
// call. A second back end, chosen by XELO_PORT_BACKEND=hardware, issues the
// real instructions after iopl(3); it is never the default. Privilege is per
// thread as on the real kernel: an access without it aborts.
#include "plat/ports.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/io.h>

#include "internal.h"
#include "plat/devices.h"

namespace {

struct PortDevice {
    const PlatPortOps* ops;
    void* ctx;
    const char* name;
    uint32_t ports;  // ports mapped to it
};

constexpr int kMaxDevices = 255;
PortDevice gDevices[kMaxDevices + 1];            // entry 0: no device
std::atomic<uint8_t> gPortMap[65536];            // device index per port
std::mutex gClaimLock;

thread_local bool tHasIo = false;

// back-end selection, read once
int gBackend = -1;  // 0 simulated, 1 hardware
std::once_flag gBackendOnce;
int Backend() {
    std::call_once(gBackendOnce, [] {
        gBackend = PlatPortBackendOf(getenv("XELO_PORT_BACKEND"));
    });
    return gBackend;
}

// trace
std::atomic<bool> gTraceOn{false};
std::mutex gTraceLock;
PlatPortAccess* gTrace = nullptr;
size_t gTraceCap = 0;
size_t gTraceCount = 0;

void Trace(uint16_t port, int width, int write, uint32_t value) {
    std::lock_guard<std::mutex> g(gTraceLock);
    if (!gTraceOn.load(std::memory_order_relaxed)) return;
    if (gTraceCount < gTraceCap) gTrace[gTraceCount] = PlatPortAccess{port, uint8_t(width), uint8_t(write), value};
    gTraceCount++;
}

[[noreturn]] void NoPrivilege(uintptr_t port, bool write) {
    fprintf(stderr,
            "FATAL: port %s at 0x%04lx by a thread without I/O privilege "
            "(ThreadCtl(NTO_TCTL_IO) was not called in this thread)\n",
            write ? "write" : "read", (unsigned long)port);
    fflush(stderr);
    abort();
}

inline uint32_t Ones(int width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

uint32_t HwIn(uint16_t port, int width) {
#if defined(__x86_64__) || defined(__i386__)
    if (width == 1) return inb(port);
    if (width == 2) return inw(port);
    return inl(port);
#else
    (void)port;
    return Ones(width);
#endif
}

void HwOut(uint16_t port, int width, uint32_t v) {
#if defined(__x86_64__) || defined(__i386__)
    if (width == 1) outb(uint8_t(v), port);
    else if (width == 2) outw(uint16_t(v), port);
    else outl(v, port);
#else
    (void)port; (void)width; (void)v;
#endif
}

uint32_t In(uintptr_t p, int width) {
    if (!tHasIo) NoPrivilege(p, false);
    uint16_t port = uint16_t(p);
    uint32_t v;
    if (Backend() == 1) {
        v = HwIn(port, width);
    } else {
        PlatEnsureInit();
        uint8_t d = gPortMap[port].load(std::memory_order_acquire);
        v = d ? (gDevices[d].ops->read(gDevices[d].ctx, port, width) & Ones(width)) : Ones(width);
    }
    if (gTraceOn.load(std::memory_order_relaxed)) Trace(port, width, 0, v);
    return v;
}

void Out(uintptr_t p, int width, uint32_t v) {
    if (!tHasIo) NoPrivilege(p, true);
    uint16_t port = uint16_t(p);
    v &= Ones(width);
    if (gTraceOn.load(std::memory_order_relaxed)) Trace(port, width, 1, v);
    if (Backend() == 1) {
        HwOut(port, width, v);
        return;
    }
    PlatEnsureInit();
    uint8_t d = gPortMap[port].load(std::memory_order_acquire);
    if (d) gDevices[d].ops->write(gDevices[d].ctx, port, width, v);
}

}  // namespace

int PlatGrantIo(void) {
    if (Backend() == 1) {
#if defined(__x86_64__) || defined(__i386__)
        if (iopl(3) != 0) return -1;
#endif
    }
    tHasIo = true;
    return 0;
}

uint8_t in8(uintptr_t port) { return uint8_t(In(port, 1)); }
uint16_t in16(uintptr_t port) { return uint16_t(In(port, 2)); }
uint32_t in32(uintptr_t port) { return In(port, 4); }
void out8(uintptr_t port, uint8_t value) { Out(port, 1, value); }
void out16(uintptr_t port, uint16_t value) { Out(port, 2, value); }
void out32(uintptr_t port, uint32_t value) { Out(port, 4, value); }

uintptr_t mmap_device_io(size_t len, uint64_t io) {
    if (len == 0 || io > 0xFFFF || io + len > 0x10000) {
        errno = EINVAL;
        return NTO_MAP_DEVICE_FAILED;
    }
    return uintptr_t(io);
}

int munmap_device_io(uintptr_t io, size_t len) {
    (void)io;
    (void)len;
    return 0;
}

int PlatPortClaim(uint16_t first, uint32_t count, const PlatPortOps* ops, void* ctx, const char* name) {
    if (!ops || !ops->read || !ops->write || count == 0 || uint32_t(first) + count > 0x10000) return -1;
    std::lock_guard<std::mutex> g(gClaimLock);
    for (uint32_t p = first; p < first + count; p++)
        if (gPortMap[p].load(std::memory_order_relaxed) != 0) return -1;
    int slot = 0;
    for (int i = 1; i <= kMaxDevices; i++) {
        if (gDevices[i].ops == ops && gDevices[i].ctx == ctx) { slot = i; break; }
    }
    if (!slot) {  // a free entry: never used, or released (no name)
        for (int i = 1; i <= kMaxDevices; i++) {
            if (!gDevices[i].ops || !gDevices[i].name) { slot = i; break; }
        }
    }
    if (!slot) return -1;
    const uint32_t mapped = gDevices[slot].name ? gDevices[slot].ports : 0;
    gDevices[slot] = PortDevice{ops, ctx, name ? name : "device", mapped + count};  // a live entry always has a name
    for (uint32_t p = first; p < first + count; p++) gPortMap[p].store(uint8_t(slot), std::memory_order_release);
    return 0;
}

void PlatPortRelease(uint16_t first, uint32_t count, void* ctx) {
    std::lock_guard<std::mutex> g(gClaimLock);
    int slot = 0;
    for (uint32_t p = first; p < first + count && p < 0x10000; p++) {
        uint8_t d = gPortMap[p].load(std::memory_order_relaxed);
        if (d && gDevices[d].ctx == ctx) {
            gPortMap[p].store(0, std::memory_order_release);
            gDevices[d].ports--;
            slot = d;
        }
    }
    if (!slot || gDevices[slot].ports != 0) return;
    // No port is left: the entry may be reused. A reader that loaded the index
    // before the release still finds the ops, which the model keeps alive.
    gDevices[slot].name = nullptr;
}

int PlatPortBackendOf(const char* setting) { return (setting && strcmp(setting, "hardware") == 0) ? 1 : 0; }

int PlatPortBackendIsHardware(void) { return Backend() == 1; }

void PlatPortTraceStart(size_t capacity) {
    std::lock_guard<std::mutex> g(gTraceLock);
    free(gTrace);
    gTrace = capacity ? static_cast<PlatPortAccess*>(calloc(capacity, sizeof(PlatPortAccess))) : nullptr;
    gTraceCap = gTrace ? capacity : 0;
    gTraceCount = 0;
    gTraceOn.store(true, std::memory_order_relaxed);
}

size_t PlatPortTraceStop(PlatPortAccess* out, size_t max) {
    std::lock_guard<std::mutex> g(gTraceLock);
    gTraceOn.store(false, std::memory_order_relaxed);
    size_t kept = gTraceCount < gTraceCap ? gTraceCount : gTraceCap;
    if (out) memcpy(out, gTrace, sizeof(PlatPortAccess) * (kept < max ? kept : max));
    size_t n = gTraceCount;
    free(gTrace);
    gTrace = nullptr;
    gTraceCap = 0;
    gTraceCount = 0;
    return n;
}

int PlatThreadHasIo(void) { return tHasIo ? 1 : 0; }
