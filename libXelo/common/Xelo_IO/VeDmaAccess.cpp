// Allocation of DMA buffers: an anonymous, physically contiguous mapping that
// does not cross 64 KB, and the physical address of its first byte for the
// card to be programmed with.
#include "VeDmaAccess.h"

#include <cstdlib>
#include <sys/mman.h>
#include <sys/types.h>

#include "plat/mem.h"

int VeAllocDmaBuf(VeDmaBuffer** buffer, int32_t size) {
    if (!buffer || !*buffer || size <= 0) return -4;
    // The variable's presence alone asks for cached buffers.
    int prot = PROT_READ | PROT_WRITE;
    if (!getenv("MMAP_PROT_NOCACHE")) prot |= NTO_PROT_NOCACHE;
    void* block = NtoMmapPhys(size_t(size), prot, NTO_MAP_ANON | NTO_MAP_PHYS | NTO_MAP_NOX64K);
    if (block == MAP_FAILED) return -4;
    off_t physical = 0;
    if (mem_offset(block, -1, 1, &physical, nullptr) == -1) {
        NtoMunmapPhys(block, size_t(size));
        return -4;
    }
    VeDmaBuffer* b = *buffer;
    b->vaddr = block;
    b->paddr = uint32_t(physical);
    b->size = uint32_t(size);
    return 0;
}

int VeFreeDmaBuf(VeDmaBuffer** buffer) {
    if (!buffer || !*buffer || !(*buffer)->vaddr) return 0;
    NtoMunmapPhys((*buffer)->vaddr, (*buffer)->size);
    (*buffer)->vaddr = nullptr;
    return 0;
}
