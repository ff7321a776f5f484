// Physical memory as the drivers see it: device memory windows mapped with
// mmap_device_memory and reached through read/write accessors (a window's
// registers are served by its device model), and physically contiguous DMA
// memory from an arena with 32-bit physical addresses below 16 MB that a
// block never crosses a 64 KB boundary in (mem_offset gives the address).
// Plain memory, DMA memory included, is reached by the same accessors.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum : int { NTO_PROT_NOCACHE = 0x0800 };
enum : int { NTO_MAP_PHYS = 0x00010000, NTO_MAP_NOX64K = 0x00020000, NTO_MAP_ANON = 0x00040000 };

// Maps len bytes of physical memory at physical: a device window, or DMA
// arena memory. The address, or MAP_FAILED with errno ENXIO when nothing is there.
void* mmap_device_memory(void* addr, size_t len, int prot, int flags, uint64_t physical);
int munmap_device_memory(void* addr, size_t len);

// Physically contiguous anonymous memory (flags: NTO_MAP_ANON | NTO_MAP_PHYS,
// optionally NTO_MAP_NOX64K: a block of at most 64 KB crosses no 64 KB
// boundary, a larger one starts on one), zeroed. MAP_FAILED with errno ENOMEM when the
// arena has no such block.
void* NtoMmapPhys(size_t len, int prot, int flags);
int NtoMunmapPhys(void* addr, size_t len);
// The physical address of addr (DMA arena memory): 0 with *offset set, or -1/EINVAL.
int mem_offset(const void* addr, int fd, size_t len, off_t* offset, size_t* contig_len);
// The arena's view of a physical address (for device models doing DMA); null
// when the range is not arena memory.
void* PlatDmaPhysToVirt(uint32_t physical, size_t len);

// ---- Accessors ------------------------------------------------------------------
uint8_t VeRead8(const volatile void* addr);
uint16_t VeRead16(const volatile void* addr);
uint32_t VeRead32(const volatile void* addr);
void VeWrite8(volatile void* addr, uint8_t value);
void VeWrite16(volatile void* addr, uint16_t value);
void VeWrite32(volatile void* addr, uint32_t value);

// ---- Device windows -----------------------------------------------------------------
struct PlatMemWindowOps {
    uint32_t (*read)(void* ctx, uint32_t offset, int width);
    void (*write)(void* ctx, uint32_t offset, int width, uint32_t value);
};
// Serves physical..physical+len-1 by a model. 0, or -1 when it overlaps
// another window or the table is full.
int PlatMemWindowAdd(uint64_t physical, uint32_t len, const PlatMemWindowOps* ops, void* ctx);
void PlatMemWindowRemove(uint64_t physical);

// ---- Fault injection ----------------------------------------------------------------
// The next n DMA arena allocations fail with ENOMEM.
void PlatDmaFailNext(int n);

// ---- Heap with fault injection -----------------------------------------------------
// malloc, calloc and realloc for code whose allocation failures are tested:
// the same as the C library's, except that an allocation armed to fail
// returns null (realloc then leaves the block as it was). Release with free.
// A request for 0 bytes gets a block of its own (never null on success).
void* PlatMalloc(size_t size);
void* PlatCalloc(size_t count, size_t size);
void* PlatRealloc(void* block, size_t size);
// Arms the heap: the k-th of these allocations from now fails (1: the next),
// once; 0 disarms it.
void PlatHeapFailAt(int k);
