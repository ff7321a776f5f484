// DMA buffers of the drivers: physically contiguous blocks that never cross a
// 64 KB physical boundary, uncached unless MMAP_PROT_NOCACHE is set, reached
// by their record through a double pointer.
#pragma once
#include <cstdint>

// A DMA buffer. Process-private (the mapping is a native pointer).
struct VeDmaBuffer {
    uint32_t size;   // bytes
    uint32_t paddr;  // physical address of the first byte
    void* vaddr;     // virtual mapping
};

// Maps a block of size bytes for the record *buffer and stores its size,
// physical and virtual address. 0, or -4 when the block cannot be mapped or its
// physical address cannot be had (nothing stays mapped, the record unchanged).
int VeAllocDmaBuf(VeDmaBuffer** buffer, int32_t size);
// Unmaps the record's block and clears its virtual address. 0.
int VeFreeDmaBuf(VeDmaBuffer** buffer);
