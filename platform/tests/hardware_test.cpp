// The simulated hardware: the port bus and its trace, the parallel port and
// the 8259 mask bytes, the PCI table, device memory windows and the DMA arena.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>
#include <sys/mman.h>

#include "plat/devices.h"
#include "plat/kernel.h"
#include "plat/mem.h"
#include "plat/pci.h"
#include "plat/ports.h"

namespace {

// Drives the simulated hardware the way a driver would and checks both ends: what the call
// returned and what the model behind it recorded. Small models made of a callback pair and a
// context pointer are put on the port bus or in a memory window, then reached through the ordinary
// port and memory calls. Bus claims and windows outlive the calls that make them while their
// contexts are locals of a test, so each is taken off again before its test ends.
class Hardware : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr)); }
};

struct Latch {
    uint32_t value = 0;
    int last_width = 0;
};
// Returns the whole 32-bit value whatever the width asked for, so the narrowing a caller sees is
// the bus's work.
uint32_t LatchRead(void* ctx, uint16_t, int width) {
    static_cast<Latch*>(ctx)->last_width = width;
    return static_cast<Latch*>(ctx)->value;
}
void LatchWrite(void* ctx, uint16_t, int width, uint32_t v) {
    static_cast<Latch*>(ctx)->value = v;
    static_cast<Latch*>(ctx)->last_width = width;
}
const PlatPortOps kLatchOps = {LatchRead, LatchWrite};

TEST_F(Hardware, PortBusRoutesClaimsAndTraces) {
    EXPECT_EQ(0xFF, in8(0x2F0));
    EXPECT_EQ(0xFFFF, in16(0x2F0));
    EXPECT_EQ(0xFFFFFFFFu, in32(0x2F0));
    Latch l;
    ASSERT_EQ(0, PlatPortClaim(0x2F0, 4, &kLatchOps, &l, "latch"));
    // Asks for 0x2F3 and 0x2F4; the first already belongs to the latch, and one shared port is
    // enough to refuse the whole range.
    EXPECT_EQ(-1, PlatPortClaim(0x2F3, 2, &kLatchOps, &l, "overlap"));
    EXPECT_EQ(0xFF, in8(0x2F4));  // the refused claim took nothing

    // Started after the probes above, so the trace holds just the two accesses that follow.
    PlatPortTraceStart(16);
    out16(0x2F0, 0xBEEF);
    EXPECT_EQ(2, l.last_width);
    EXPECT_EQ(0xEF, in8(0x2F2));  // a byte read of a 16-bit latch keeps the low byte
    PlatPortAccess t[16];
    ASSERT_EQ(2u, PlatPortTraceStop(t, 16));
    EXPECT_EQ(0x2F0, t[0].port);
    EXPECT_EQ(1, t[0].write);
    EXPECT_EQ(0xBEEFu, t[0].value);
    EXPECT_EQ(0, t[1].write);
    EXPECT_EQ(1, t[1].width);

    PlatPortRelease(0x2F0, 4, &l);
    EXPECT_EQ(0xFF, in8(0x2F0));
    // The handle for a port range is the port number itself, hence a difference of zero.
    EXPECT_EQ(0u, uintptr_t(0x300) - mmap_device_io(16, 0x300));
    // 0xFFFC + 16 is 0x1000C, past the end of the 16-bit port space.
    EXPECT_EQ(NTO_MAP_DEVICE_FAILED, mmap_device_io(16, 0xFFFC));
    EXPECT_EQ(0, PlatPortBackendIsHardware());
}

// A released device's entry serves the next claim: a program may put cards
// on the bus and take them off again for as long as it runs.
TEST_F(Hardware, ReleasedDevicesMakeRoomForLaterOnes) {
    std::vector<Latch> latches(600);
    for (size_t i = 0; i < latches.size(); i++) {
        ASSERT_EQ(0, PlatPortClaim(0x2F0, 4, &kLatchOps, &latches[i], i % 2 ? "latch" : nullptr)) << "claim " << i;
        latches[i].value = uint32_t(i);
        // Byte reads keep the low eight bits: claim 300 stores 300 and reads back 44. A stale
        // entry would answer with an earlier latch's value.
        ASSERT_EQ(uint8_t(i), in8(0x2F0));
        PlatPortRelease(0x2F0, 4, &latches[i]);
    }
}

TEST_F(Hardware, ParallelPortRecordsWritesAndCountsReads) {
    PlatParportReset();
    out8(0x378, 0x0C);
    out8(0x378, 0x00);
    in8(0x378);
    in8(0x378);
    in8(0x379);  // the status port is not the data port
    uint8_t w[8];
    ASSERT_EQ(2u, PlatParportWrites(w, 8));
    EXPECT_EQ(0x0C, w[0]);
    EXPECT_EQ(0x00, w[1]);
    EXPECT_EQ(2u, PlatParportReads());
}

TEST_F(Hardware, PicMaskBytesGateTheirLines) {
    out8(0x21, 0x01);
    EXPECT_EQ(0x01, in8(0x21));
    EXPECT_TRUE(PlatPicLineMasked(0));
    EXPECT_FALSE(PlatPicLineMasked(1));
    out8(0xA1, 0x02);
    EXPECT_TRUE(PlatPicLineMasked(9));
    EXPECT_FALSE(PlatPicLineMasked(8));
    out8(0x21, 0x04);  // the cascade line stops the whole slave
    EXPECT_TRUE(PlatPicLineMasked(8));
    out8(0x21, 0x00);
    out8(0xA1, 0x00);
    EXPECT_FALSE(PlatPicLineMasked(9));
}

// Uses no fixture, as its SetUp would grant the privilege. GoogleTest runs suites named *DeathTest
// first, before a fixture has granted it to the main thread.
TEST(PortPrivilegeDeathTest, PortAccessWithoutPrivilegeAborts) {
    EXPECT_DEATH({ in8(0x378); }, "without I/O privilege");
}

TEST_F(Hardware, PciTableIsFoundAndRead) {
    PlatPciReset();
    PlatPciFunctionDesc d{};
    d.vendor = 0x135E;
    d.device = 0x9005;
    // Bit 0 set marks an I/O range; in the next register bit 3 marks prefetchable memory. Reads
    // return these flag bits along with the address.
    d.bar[0] = 0xE000 | 1;
    d.bar[1] = 0xF0001008;
    d.irq = 11;
    unsigned df0, df1;
    ASSERT_EQ(0, PlatPciAddFunction(&d, &df0));
    ASSERT_EQ(0, PlatPciAddFunction(&d, &df1));
    unsigned last = 99, bus, devfunc;
    EXPECT_EQ(NTO_PCI_SUCCESS, pci_present(&last, nullptr, nullptr));
    EXPECT_EQ(0u, last);
    // The index counts matches from zero, so 1 is the second function and 2 finds nothing.
    EXPECT_EQ(NTO_PCI_SUCCESS, pci_find_device(0x9005, 0x135E, 1, &bus, &devfunc));
    EXPECT_EQ(df1, devfunc);
    EXPECT_EQ(NTO_PCI_DEVICE_NOT_FOUND, pci_find_device(0x9005, 0x135E, 2, &bus, &devfunc));
    uint8_t irq = 0;
    uint32_t bar = 0;
    EXPECT_EQ(NTO_PCI_SUCCESS, pci_read_config_bus(0, df0, 0x3C, 1, 1, &irq));
    EXPECT_EQ(11, irq);
    EXPECT_EQ(NTO_PCI_SUCCESS, pci_read_config_bus(0, df0, 0x14, 1, 4, &bar));
    EXPECT_EQ(0xF0001008u, bar);
    uint16_t vendor = 0;
    EXPECT_EQ(NTO_PCI_SUCCESS, pci_read_config_bus(0, 31 << 3, 0, 1, 2, &vendor));
    EXPECT_EQ(0xFFFF, vendor);  // an empty slot
    // Four bytes from 0xFE would run past the 256-byte configuration space.
    EXPECT_EQ(NTO_PCI_BAD_REGISTER_NUMBER, pci_read_config_bus(0, df0, 0xFE, 1, 4, &bar));
    PlatPciSetServerUp(0);
    EXPECT_EQ(-1, pci_attach(0));
    PlatPciSetServerUp(1);
    EXPECT_GE(pci_attach(0), 0);
    PlatPciReset();
}

struct Regs {
    uint32_t reg[4] = {0x11, 0x22, 0x33, 0x44};
    uint32_t last_offset = 0;
};
// Offsets count from the window's start: 4 picks reg[1].
uint32_t RegsRead(void* ctx, uint32_t off, int) { return static_cast<Regs*>(ctx)->reg[(off / 4) % 4]; }
void RegsWrite(void* ctx, uint32_t off, int, uint32_t v) {
    static_cast<Regs*>(ctx)->reg[(off / 4) % 4] = v;
    static_cast<Regs*>(ctx)->last_offset = off;
}
const PlatMemWindowOps kRegsOps = {RegsRead, RegsWrite};

TEST_F(Hardware, DeviceWindowsAreServedByTheirModel) {
    Regs r;
    ASSERT_EQ(0, PlatMemWindowAdd(0xF0000800, 16, &kRegsOps, &r));
    EXPECT_EQ(-1, PlatMemWindowAdd(0xF0000804, 16, &kRegsOps, &r));
    // The window begins 0x800 into this page, so page + 0x804 reaches the model as offset 4.
    auto* page = static_cast<uint8_t*>(
        mmap_device_memory(nullptr, 4096, PROT_READ | PROT_WRITE | NTO_PROT_NOCACHE, NTO_MAP_PHYS, 0xF0000000));
    ASSERT_NE(MAP_FAILED, static_cast<void*>(page));
    EXPECT_EQ(0x22u, VeRead32(page + 0x804));
    VeWrite32(page + 0x80C, 0x99);
    EXPECT_EQ(0x99u, r.reg[3]);
    // The register index alone would come out as 3 for 0x80C too; the recorded offset proves the
    // window's base was subtracted.
    EXPECT_EQ(0xCu, r.last_offset);
    EXPECT_EQ(0, munmap_device_memory(page, 4096));
    EXPECT_EQ(MAP_FAILED, mmap_device_memory(nullptr, 4096, PROT_READ, NTO_MAP_PHYS, 0xE0000000));
    EXPECT_EQ(ENXIO, errno);
    PlatMemWindowRemove(0xF0000800);
}

TEST_F(Hardware, DmaArenaBlocksAreContiguousAndNeverCross64K) {
    const int flags = NTO_MAP_ANON | NTO_MAP_PHYS | NTO_MAP_NOX64K;
    void* blocks[40];
    for (int i = 0; i < 40; i++) {
        size_t len = 4096 * size_t(1 + i % 7);  // sizes that would straddle boundaries if packed
        blocks[i] = NtoMmapPhys(len, PROT_READ | PROT_WRITE, flags);
        ASSERT_NE(MAP_FAILED, blocks[i]);
        off_t phys = 0;
        ASSERT_EQ(0, mem_offset(blocks[i], -1, len, &phys, nullptr));
        // The first and last byte must share their upper address bits. A block of 0x2000 at 0xF000
        // would end at 0x10FFF and fail.
        EXPECT_EQ(uint64_t(phys) >> 16, (uint64_t(phys) + len - 1) >> 16) << "block " << i;
        // ISA DMA reaches only the first 16 MB.
        EXPECT_LT(uint64_t(phys) + len, 16u << 20);
        EXPECT_EQ(blocks[i], PlatDmaPhysToVirt(uint32_t(phys), len));
        memset(blocks[i], 0xA5, len);
    }
    void* large = NtoMmapPhys(81920, PROT_READ, flags);  // above 64 KB: starts on a 64 KB boundary
    ASSERT_NE(MAP_FAILED, large);
    // Starts at a value that is not a multiple of 64 KB, so the check below fails if nothing was
    // stored.
    off_t largePhys = 1;
    ASSERT_EQ(0, mem_offset(large, -1, 81920, &largePhys, nullptr));
    EXPECT_EQ(uint64_t(largePhys) % 65536u, 0u);
    EXPECT_EQ(0, NtoMunmapPhys(large, 81920));
    EXPECT_EQ(MAP_FAILED, NtoMmapPhys(32u << 20, PROT_READ, flags)) << "larger than the arena";
    // Fails exactly one allocation; the one after it succeeds again.
    PlatDmaFailNext(1);
    EXPECT_EQ(MAP_FAILED, NtoMmapPhys(4096, PROT_READ, flags));
    void* ok = NtoMmapPhys(4096, PROT_READ, flags);
    EXPECT_NE(MAP_FAILED, ok);
    EXPECT_EQ(0, NtoMunmapPhys(ok, 4096));
    for (void* b : blocks) EXPECT_EQ(0, NtoMunmapPhys(b, 0));
    // A stack variable lies outside the arena, so it has no physical address to give.
    int local = 0;
    off_t phys;
    EXPECT_EQ(-1, mem_offset(&local, -1, 4, &phys, nullptr));
}

}  // namespace
