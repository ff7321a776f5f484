// The x86 port bus as the target program sees it: 8/16/32-bit in/out on port
// numbers, and mmap_device_io. Each port range is served by a device model
// (8259s, parallel port, 8237, the rig's cards); unclaimed ports read all
// ones and ignore writes. A second back end uses the real port instructions
// (ioperm/iopl) on a machine that has the cards: set XELO_PORT_BACKEND to
// "hardware"; the simulated bus is the default. A port access from a thread
// without I/O privilege (ThreadCtl NTO_TCTL_IO) aborts the program, as the
// kernel would fault it.
#pragma once
#include <cstddef>
#include <cstdint>

uint8_t in8(uintptr_t port);
uint16_t in16(uintptr_t port);
uint32_t in32(uintptr_t port);
void out8(uintptr_t port, uint8_t value);
void out16(uintptr_t port, uint16_t value);
void out32(uintptr_t port, uint32_t value);

// Maps len ports from io for port access; returns io (the ports are used by
// their numbers), or the all-ones value (MAP_DEVICE_FAILED) for a range past 0xFFFF.
uintptr_t mmap_device_io(size_t len, uint64_t io);
int munmap_device_io(uintptr_t io, size_t len);
#define NTO_MAP_DEVICE_FAILED (~uintptr_t(0))

// ---- Device models ------------------------------------------------------------
// A device model's port operations. width is 1, 2 or 4 bytes. The model
// locks its own state: the calls come from any thread that has I/O privilege.
struct PlatPortOps {
    uint32_t (*read)(void* ctx, uint16_t port, int width);
    void (*write)(void* ctx, uint16_t port, int width, uint32_t value);
};

// Routes ports first..first+count-1 to a model. 0, or -1 when a port of the
// range is already claimed (nothing is claimed then) or the table is full.
int PlatPortClaim(uint16_t first, uint32_t count, const PlatPortOps* ops, void* ctx, const char* name);
// Gives the range back to the bus (only the ports that ctx claimed).
void PlatPortRelease(uint16_t first, uint32_t count, void* ctx);

// Non-zero when the real port instructions are in use.
int PlatPortBackendIsHardware(void);
// The back end a XELO_PORT_BACKEND value selects (read once, at the first
// port access): 1 the real port instructions for exactly "hardware", else
// (also for null) 0, the simulated port bus.
int PlatPortBackendOf(const char* setting);

// ---- Port trace (tests and diagnostics) -------------------------------------
struct PlatPortAccess {
    uint16_t port;
    uint8_t width;   // 1, 2 or 4
    uint8_t write;   // 1 write, 0 read
    uint32_t value;  // written or read
};
// Starts recording every port access of the process (capacity entries; later
// ones are counted but dropped).
void PlatPortTraceStart(size_t capacity);
// Stops recording; copies at most max entries to out and returns how many
// accesses were made while recording (may exceed max).
size_t PlatPortTraceStop(PlatPortAccess* out, size_t max);
