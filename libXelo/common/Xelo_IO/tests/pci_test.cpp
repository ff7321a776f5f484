// Finding PCI devices and mapping their BARs: the record VePciFindDevice
// fills from the configuration table, and VeMapPciAddr / VeMapIsaAddr over a
// device memory window served by a small register model.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "XeloIOUtil.h"
#include "plat/mem.h"
#include "plat/pci.h"

namespace {

// Marks the output fields before a lookup, so a field left alone can be told from one set to 0.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Each test starts with an empty configuration table, the server up and the library attached.
// Teardown closes the library before the platform state is reset.
class VePciAccess : public ::testing::Test {
protected:
    void SetUp() override {
        PlatPciReset();
        // Must come before VeInitPciFunc, which returns ENODEV while the server is down.
        PlatPciSetServerUp(1);
        ASSERT_EQ(VeInitPciFunc(), 0);
    }
    void TearDown() override {
        VeClosePciFunc();
        PlatPciReset();
    }
    // Registers a function with two BARs, the rest zero, and returns the devfunc the platform
    // assigned. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    static unsigned Add(uint16_t vendor, uint16_t device, uint32_t bar0, uint32_t bar1, uint8_t irq) {
        PlatPciFunctionDesc d{};
        d.vendor = vendor;
        d.device = device;
        d.bar[0] = bar0;
        d.bar[1] = bar1;
        d.irq = irq;
        unsigned devfunc = 0;
        EXPECT_EQ(PlatPciAddFunction(&d, &devfunc), 0);
        return devfunc;
    }
    // Builds a lookup record with only the inputs set. The 0xA5 fill leaves the other bytes
    // non-zero, so a correct irq or devFuncNum must have come from the lookup.
    static VePciDevice Request(uint16_t vendor, uint16_t device, uint8_t index, uint8_t bar) {
        VePciDevice d;
        memset(&d, 0xA5, sizeof d);
        d.vendorId = vendor;
        d.deviceId = device;
        d.index = index;
        d.barNum = bar;
        d.memWord = kUntouched;
        d.ioBase = kUntouched;
        d.barBase = kUntouched;
        return d;
    }
};

TEST_F(VePciAccess, VerifyBusAndAttachFollowTheServer) {
    EXPECT_EQ(VeVerifyPciBus(), 1);
    PlatPciSetServerUp(0);
    EXPECT_EQ(VeVerifyPciBus(), 0);
    // A failed attach must leave the handle from SetUp in place.
    int kept = VeNtoPCIServerHandle;
    EXPECT_EQ(VeInitPciFunc(), ENODEV) << "the failure's errno";
    EXPECT_EQ(VeNtoPCIServerHandle, kept);
    PlatPciSetServerUp(1);
}

// BAR decoding, one case per kind of BAR.
struct BarCase {
    const char* what;
    uint8_t bar_num;
    // Expected results; kUntouched here means that the lookup must not write the field.
    uint32_t ioBase, barBase, memWord;
};

TEST_F(VePciAccess, FindDeviceFillsTheRecordAndDecodesTheBar) {
    Add(0x1111, 0x2222, 0, 0, 5);  // another pair first, so that bus positions differ
    const unsigned devfunc = Add(0x135E, 0x5258, 0x0000E00Bu, 0xFEB00008u, 11);
    // 0xE00B ends in binary 1011: clearing two bits gives 0xE008, clearing only bit 0 gives
    // 0xE00A, so the two masks cannot be confused. For memory, 0xFEB00008 loses its low 8 and
    // becomes 0xFEB00000.
    const BarCase cases[] = {
        {"I/O BAR: two low bits off for the I/O base, bit 0 for the BAR base", 0, 0xE008, 0xE00A, kUntouched},
        {"memory BAR: four low bits off, memory word 0", 1, kUntouched, 0xFEB00000u, 0},
    };
    for (const BarCase& c : cases) {
        SCOPED_TRACE(c.what);
        VePciDevice d = Request(0x135E, 0x5258, 0, c.bar_num);
        ASSERT_EQ(VePciFindDevice(&d), 1);
        EXPECT_EQ(d.irq, 11);
        EXPECT_EQ(d.busNum, 0u);
        EXPECT_EQ(d.devFuncNum, devfunc);
        EXPECT_EQ(d.ioBase, c.ioBase);
        EXPECT_EQ(d.barBase, c.barBase);
        EXPECT_EQ(d.memWord, c.memWord);
        // The inputs must survive the call, since the caller's record serves as both request and
        // result.
        EXPECT_EQ(d.vendorId, 0x135E);
        EXPECT_EQ(d.deviceId, 0x5258);
        EXPECT_EQ(d.index, 0);
        EXPECT_EQ(d.barNum, c.bar_num);
    }
}

// The index counts from 0 among functions with the same vendor and device. With two such
// functions, index 1 finds the second and index 2 finds nothing.
TEST_F(VePciAccess, IndexCountsEqualDevicesAndStopsAfterTheLast) {
    Add(0x10EC, 0x8139, 0xD001, 0, 3);
    const unsigned second = Add(0x10EC, 0x8139, 0xD101, 0, 4);
    VePciDevice d = Request(0x10EC, 0x8139, 1, 0);
    ASSERT_EQ(VePciFindDevice(&d), 1);
    EXPECT_EQ(d.devFuncNum, second);
    EXPECT_EQ(d.irq, 4);
    EXPECT_EQ(d.barBase, 0xD100u);

    VePciDevice past = Request(0x10EC, 0x8139, 2, 0);
    const VePciDevice before = past;
    EXPECT_EQ(VePciFindDevice(&past), 0);
    // Compares every byte, so a failed lookup may not write even part of the record.
    EXPECT_EQ(0, memcmp(&past, &before, sizeof past)) << "record changed";

    VePciDevice absent = Request(0x10EC, 0x9999, 0, 0);
    EXPECT_EQ(VePciFindDevice(&absent), 0);
}

// A device memory window that records the last access and answers reads
// with a value made of the offset.
struct WindowModel {
    // Stands for no access yet, because offset 0 is a valid one.
    uint32_t last_offset = ~0u;
    int last_width = 0;
    uint32_t last_written = 0;
    int reads = 0, writes = 0;
};
// The offset shows in the result: a read at 0x804 returns 0xC0DE0804. Offsets below 0x10000 stay
// readable in the low half.
uint32_t WinRead(void* ctx, uint32_t offset, int width) {
    auto* m = static_cast<WindowModel*>(ctx);
    m->last_offset = offset;
    m->last_width = width;
    m->reads++;
    return 0xC0DE0000u | offset;
}
void WinWrite(void* ctx, uint32_t offset, int width, uint32_t value) {
    auto* m = static_cast<WindowModel*>(ctx);
    m->last_offset = offset;
    m->last_width = width;
    m->last_written = value;
    m->writes++;
}
const PlatMemWindowOps kWinOps = {WinRead, WinWrite};

TEST_F(VePciAccess, MapPciAddrMapsThePageAndKeepsTheInPageOffset) {
    constexpr uint64_t kPhys = 0xFEB00000u;
    WindowModel model;
    ASSERT_EQ(PlatMemWindowAdd(kPhys, 4096, &kWinOps, &model), 0);

    void* regs = nullptr;
    // The address is not page aligned: the page is 0xFEB00000 and the returned pointer lies 0x800
    // into it. Adding 4 therefore reaches window offset 0x804.
    ASSERT_EQ(VeMapPciAddr(&regs, 0xFEB00800u, 1), 1);
    EXPECT_EQ(VeRead32(static_cast<char*>(regs) + 4), 0xC0DE0804u);
    EXPECT_EQ(model.last_offset, 0x804u);
    EXPECT_EQ(model.last_width, 4);
    VeWrite32(regs, 0x12345678u);
    EXPECT_EQ(model.last_offset, 0x800u);
    EXPECT_EQ(model.last_written, 0x12345678u);
    // The mapping starts at the page: its first byte is the window's offset 0.
    EXPECT_EQ(VeRead32(static_cast<char*>(regs) - 0x800), 0xC0DE0000u);
    // Unmapping takes the pointer as VeMapPciAddr returned it, still 0x800 into the page, together
    // with the same address and size.
    EXPECT_EQ(VeUnmapPciAddr(regs, 0xFEB00800u, 1), 0) << "unmap from the page start";

    PlatMemWindowRemove(kPhys);
}

TEST_F(VePciAccess, MapPciAddrRefusesIoBarsAndReportsFailedMappings) {
    // A recognisable non-null value that is only compared, never dereferenced.
    void* out = reinterpret_cast<void*>(uintptr_t(0x1234));
    // Bit 0 is set in 0xE001, which marks an I/O BAR, so the call returns before writing the
    // pointer.
    EXPECT_EQ(VeMapPciAddr(&out, 0x0000E001u, 1), 0);
    EXPECT_EQ(out, reinterpret_cast<void*>(uintptr_t(0x1234))) << "out touched for an I/O BAR";

    // No window at that address: the mapping fails.
    EXPECT_EQ(VeMapPciAddr(&out, 0xFD000000u, 1), 0);
    // Both refusals return 0, but a failed mapping does overwrite the pointer, with MAP_FAILED and
    // not null.
    EXPECT_EQ(out, MAP_FAILED);
}

TEST_F(VePciAccess, MapIsaAddrMapsWithoutTheIoTest) {
    constexpr uint64_t kPhys = 0x000D0000u;
    WindowModel model;
    // Two pages, because the address used below lies in the second one, at offset 0x1011.
    ASSERT_EQ(PlatMemWindowAdd(kPhys, 8192, &kWinOps, &model), 0);
    void* mem = nullptr;
    // Bit 0 set: an ISA address is never taken for an I/O BAR.
    ASSERT_EQ(VeMapIsaAddr(&mem, 0x000D1011u, 1), 1);
    // An 8-bit read keeps the low byte of 0xC0DE1011, which is 0x11. Offset 0x11 in the first page
    // would give the same byte, so the recorded offset is checked as well.
    EXPECT_EQ(VeRead8(mem), uint8_t(0x11));
    EXPECT_EQ(model.last_offset, 0x1011u);
    EXPECT_EQ(model.last_width, 1);
    EXPECT_EQ(VeUnmapPciAddr(mem, 0x000D1011u, 1), 0);
    PlatMemWindowRemove(kPhys);
}

}  // namespace
