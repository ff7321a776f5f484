// The 8237 DMA controller model: register programming through the ports as
// the chip's datasheet gives it, and transfers between DMA arena memory and a
// device buffer.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "plat/devices.h"
#include "plat/kernel.h"
#include "plat/mem.h"
#include "plat/ports.h"

namespace {

struct ChannelPorts {
    uint16_t address, count, page, status, mask, mode, flipflop, master_clear, clear_mask, all_mask;
};
// The PC/AT's ports per channel (written out here from the board's port map).
const ChannelPorts kPorts[8] = {
    {0x00, 0x01, 0x87, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
    {0x02, 0x03, 0x83, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
    {0x04, 0x05, 0x81, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
    {0x06, 0x07, 0x82, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F},
    {0xC0, 0xC2, 0x8F, 0xD0, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE},
    {0xC4, 0xC6, 0x8B, 0xD0, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE},
    {0xC8, 0xCA, 0x89, 0xD0, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE},
    {0xCC, 0xCE, 0x8A, 0xD0, 0xD4, 0xD6, 0xD8, 0xDA, 0xDC, 0xDE},
};

enum : uint8_t { kVerify = 0x00, kWriteMem = 0x04, kReadMem = 0x08, kAutoInit = 0x10, kDecrement = 0x20 };

struct DmaBlock {
    uint8_t* virt = nullptr;
    uint32_t phys = 0;
    size_t len = 0;
};

DmaBlock AllocBlock(size_t len) {
    DmaBlock b;
    void* p = NtoMmapPhys(len, PROT_READ | PROT_WRITE, NTO_MAP_ANON | NTO_MAP_PHYS | NTO_MAP_NOX64K);
    if (p == MAP_FAILED) return b;
    off_t off = 0;
    if (mem_offset(p, -1, len, &off, nullptr) != 0) return b;
    b.virt = static_cast<uint8_t*>(p);
    b.phys = uint32_t(off);
    b.len = len;
    return b;
}

class Dma8237Model : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        PlatDma8237Reset();
    }
    void TearDown() override {
        for (auto& b : blocks_) NtoMunmapPhys(b.virt, b.len);
    }
    DmaBlock Block(size_t len) {
        DmaBlock b = AllocBlock(len);
        EXPECT_NE(b.virt, nullptr);
        if (b.virt) blocks_.push_back(b);
        return b;
    }
    // Programs a channel the way a driver does: mask, flip-flop, mode,
    // address, page, count, unmask. address is in the channel's units.
    static void Program(int ch, uint8_t page, uint16_t address, uint16_t count, uint8_t mode) {
        const ChannelPorts& p = kPorts[ch];
        out8(p.mask, uint8_t(4 | (ch & 3)));
        out8(p.flipflop, 0);
        out8(p.mode, uint8_t(mode | (ch & 3)));
        out8(p.address, uint8_t(address));
        out8(p.address, uint8_t(address >> 8));
        out8(p.page, page);
        out8(p.count, uint8_t(count));
        out8(p.count, uint8_t(count >> 8));
        out8(p.mask, uint8_t(ch & 3));
    }
    static void ProgramAt(int ch, uint32_t phys, uint16_t count, uint8_t mode) {
        if (ch >= 4)
            Program(ch, uint8_t((phys >> 16) & 0xFE), uint16_t(phys >> 1), count, mode);
        else
            Program(ch, uint8_t(phys >> 16), uint16_t(phys), count, mode);
    }
    static uint16_t ReadWord(int ch, bool count) {
        const ChannelPorts& p = kPorts[ch];
        out8(p.flipflop, 0);
        uint16_t port = count ? p.count : p.address;
        uint16_t lo = in8(port);
        uint16_t hi = in8(port);
        return uint16_t(lo | (hi << 8));
    }
    static PlatDmaChannelState State(int ch) {
        PlatDmaChannelState s{};
        PlatDma8237State(ch, &s);
        return s;
    }
    std::vector<DmaBlock> blocks_;
};

TEST_F(Dma8237Model, FlipFlopOrdersTheBytesOfAddressAndCount) {
    // A stray byte leaves the flip-flop at the high byte; clearing it makes
    // the next write the low byte again.
    out8(0x0C, 0);
    out8(0x02, 0xAA);
    out8(0x0C, 0);
    out8(0x02, 0x34);
    out8(0x02, 0x12);
    EXPECT_EQ(State(1).address, 0x1234);

    // Without a clear the sequence goes on from where it stands.
    out8(0xD8, 0);
    out8(0xC6, 0x78);  // channel 5 count: low
    out8(0xC4, 0x56);  // channel 5 address: high (shared flip-flop)
    EXPECT_EQ(State(5).count, 0x0078);
    EXPECT_EQ(State(5).address, 0x5600);

    // Reads go through the same flip-flop and give the current registers.
    EXPECT_EQ(ReadWord(1, false), 0x1234);
    out8(0x0C, 0);
    EXPECT_EQ(in8(0x02), 0x34);
    out8(0x0C, 0);  // cleared between the two halves: low byte again
    EXPECT_EQ(in8(0x02), 0x34);
    EXPECT_EQ(in8(0x02), 0x12);

    // Controller 2 answers on the odd port above each register as well.
    out8(0xD9, 0);
    out8(0xC9, 0xCD);
    out8(0xC9, 0xAB);
    EXPECT_EQ(State(6).address, 0xABCD);
}

TEST_F(Dma8237Model, MaskModeAndClearRegisters) {
    for (int ch = 0; ch < 8; ch++) EXPECT_EQ(State(ch).masked, 1) << "power-on mask, channel " << ch;

    out8(0x0A, 0x02);  // single mask: clear channel 2
    out8(0xD4, 0x03);  // clear channel 7
    for (int ch = 0; ch < 8; ch++) EXPECT_EQ(State(ch).masked, (ch == 2 || ch == 7) ? 0 : 1) << ch;
    out8(0x0A, 0x06);  // set channel 2
    EXPECT_EQ(State(2).masked, 1);

    out8(0x0E, 0);  // clear mask: all of controller 1 only
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(State(ch).masked, 0) << ch;
    EXPECT_EQ(State(4).masked, 1);

    out8(0xDE, 0x05);  // write all mask: channels 4 and 6 masked, 5 and 7 not
    EXPECT_EQ(State(4).masked, 1);
    EXPECT_EQ(State(5).masked, 0);
    EXPECT_EQ(State(6).masked, 1);
    EXPECT_EQ(State(7).masked, 0);

    out8(0x0B, 0x46);  // mode, channel 2: single, write to memory
    out8(0xD6, 0x59);  // mode, channel 5: single, auto-init, read from memory
    EXPECT_EQ(State(2).mode, 0x46);
    EXPECT_EQ(State(5).mode, 0x59);
    EXPECT_EQ(State(6).mode, 0x00);

    // Master clear masks every channel of its controller and resets the
    // flip-flop; address, count and mode registers keep their values.
    Program(1, 0x12, 0x3456, 0x0010, kWriteMem);
    out8(0x02, 0xFF);  // leave the flip-flop at the high byte
    out8(0x0D, 0);
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(State(ch).masked, 1) << ch;
    EXPECT_EQ(State(5).masked, 0);
    EXPECT_EQ(State(1).mode, 0x05);
    EXPECT_EQ(State(1).count, 0x0010);
    EXPECT_EQ(State(1).page, 0x12);
    out8(0x02, 0x78);  // low byte after the clear
    out8(0x02, 0x9A);
    EXPECT_EQ(State(1).address, 0x9A78);
}

TEST_F(Dma8237Model, PageRegistersAreTheAtPorts) {
    const uint8_t values[8] = {0x11, 0x22, 0x33, 0x44, 0x56, 0x66, 0x78, 0x88};
    for (int ch = 0; ch < 8; ch++) out8(kPorts[ch].page, values[ch]);
    for (int ch = 0; ch < 8; ch++) {
        EXPECT_EQ(State(ch).page, values[ch]) << ch;
        EXPECT_EQ(in8(kPorts[ch].page), values[ch]) << ch;
    }
}

// One transfer per case: 8- and 16-bit channels, both directions.
struct TransferCase {
    int channel;
    uint8_t mode;
    uint16_t count;  // register value: units - 1
};

TEST_F(Dma8237Model, TransferMovesCountPlusOneUnits) {
    const TransferCase cases[] = {
        {1, kWriteMem, 99}, {2, kReadMem, 255}, {0, kWriteMem, 0}, {5, kWriteMem, 49}, {7, kReadMem, 1000},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel << " mode " << int(c.mode));
        const size_t unit = c.channel >= 4 ? 2 : 1;
        const size_t bytes = (size_t(c.count) + 1) * unit;
        DmaBlock mem = Block(bytes + 64);
        std::vector<uint8_t> dev(bytes + 64, 0xEE);
        for (size_t i = 0; i < mem.len; i++) mem.virt[i] = uint8_t(i * 7 + 1);
        for (size_t i = 0; i < bytes; i++) dev[i] = uint8_t(i * 13 + 5);
        const std::vector<uint8_t> mem_before(mem.virt, mem.virt + mem.len);
        const std::vector<uint8_t> dev_before = dev;

        ProgramAt(c.channel, mem.phys, c.count, c.mode);
        in8(kPorts[c.channel].status);  // drop old TC bits
        ASSERT_EQ(PlatDma8237Transfer(c.channel, dev.data(), dev.size()), long(c.count) + 1);

        if (c.mode == kWriteMem) {
            EXPECT_EQ(0, memcmp(mem.virt, dev_before.data(), bytes));
            EXPECT_EQ(0, memcmp(mem.virt + bytes, mem_before.data() + bytes, mem.len - bytes)) << "past the end";
        } else {
            EXPECT_EQ(0, memcmp(dev.data(), mem_before.data(), bytes));
            EXPECT_EQ(dev[bytes], 0xEE) << "past the end";
        }
        // End of process: TC in the status (cleared by the read), the
        // count register wrapped, the address past the block, channel masked.
        const uint8_t tc = uint8_t(1u << (c.channel & 3));
        EXPECT_EQ(in8(kPorts[c.channel].status) & 0x0F, tc);
        EXPECT_EQ(in8(kPorts[c.channel].status) & 0x0F, 0);
        EXPECT_EQ(State(c.channel).current_count, 0xFFFF);
        EXPECT_EQ(ReadWord(c.channel, true), 0xFFFF);
        const uint16_t start = c.channel >= 4 ? uint16_t(mem.phys >> 1) : uint16_t(mem.phys);
        EXPECT_EQ(ReadWord(c.channel, false), uint16_t(start + c.count + 1));
        EXPECT_EQ(State(c.channel).masked, 1);
        EXPECT_EQ(PlatDma8237Transfer(c.channel, dev.data(), dev.size()), -1) << "masked after TC";
    }
}

TEST_F(Dma8237Model, SixteenBitChannelsIgnorePageBitZero) {
    DmaBlock mem = Block(4096);
    uint8_t dev[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The page's low bit set: a 16-bit channel drops it.
    Program(6, uint8_t(((mem.phys >> 16) & 0xFE) | 1), uint16_t(mem.phys >> 1), 3, kWriteMem);
    ASSERT_EQ(PlatDma8237Transfer(6, dev, sizeof dev), 4);
    EXPECT_EQ(0, memcmp(mem.virt, dev, sizeof dev));
}

TEST_F(Dma8237Model, AutoInitReloadsAndStaysUnmasked) {
    DmaBlock mem = Block(4096);
    uint8_t dev[16];
    for (int i = 0; i < 16; i++) dev[i] = uint8_t(0xA0 + i);
    ProgramAt(3, mem.phys, 15, kWriteMem | kAutoInit);
    for (int round = 0; round < 2; round++) {
        memset(mem.virt, 0, 16);
        ASSERT_EQ(PlatDma8237Transfer(3, dev, sizeof dev), 16) << round;
        EXPECT_EQ(0, memcmp(mem.virt, dev, 16));
        EXPECT_EQ(State(3).masked, 0);
        EXPECT_EQ(State(3).current_count, 15);
        EXPECT_EQ(ReadWord(3, false), uint16_t(mem.phys));
    }
}

TEST_F(Dma8237Model, DecrementFillsDownwards) {
    DmaBlock mem = Block(4096);
    const uint8_t dev[4] = {1, 2, 3, 4};
    ProgramAt(1, mem.phys + 10, 3, kWriteMem | kDecrement);
    ASSERT_EQ(PlatDma8237Transfer(1, const_cast<uint8_t*>(dev), sizeof dev), 4);
    const uint8_t want[5] = {0, 4, 3, 2, 1};
    EXPECT_EQ(0, memcmp(mem.virt + 6, want, sizeof want));
    EXPECT_EQ(ReadWord(1, false), uint16_t(mem.phys + 6));
}

TEST_F(Dma8237Model, AddressWrapsInsideThePage) {
    // The page register does not count: past 0xFFFF the transfer goes on at
    // the start of the same 64 KB page.
    DmaBlock mem = Block(65536);
    ASSERT_EQ(mem.phys & 0xFFFF, 0u);
    const uint8_t dev[4] = {0x11, 0x22, 0x33, 0x44};
    Program(2, uint8_t(mem.phys >> 16), 0xFFFE, 3, kWriteMem);
    ASSERT_EQ(PlatDma8237Transfer(2, const_cast<uint8_t*>(dev), sizeof dev), 4);
    EXPECT_EQ(mem.virt[0xFFFE], 0x11);
    EXPECT_EQ(mem.virt[0xFFFF], 0x22);
    EXPECT_EQ(mem.virt[0], 0x33);
    EXPECT_EQ(mem.virt[1], 0x44);
}

TEST_F(Dma8237Model, VerifyCountsWithoutMovingData) {
    DmaBlock mem = Block(4096);
    memset(mem.virt, 0x5A, 64);
    ProgramAt(0, mem.phys, 63, kVerify);
    EXPECT_EQ(PlatDma8237Transfer(0, nullptr, 0), 64);
    for (int i = 0; i < 64; i++) ASSERT_EQ(mem.virt[i], 0x5A);
    EXPECT_EQ(in8(0x08) & 1, 1);
}

TEST_F(Dma8237Model, RefusedTransfersMoveNothing) {
    DmaBlock mem = Block(4096);
    std::vector<uint8_t> dev(4096, 0x77);

    ProgramAt(1, mem.phys, 99, kWriteMem);
    out8(0x0A, 0x05);  // masked
    EXPECT_EQ(PlatDma8237Transfer(1, dev.data(), dev.size()), -1);
    out8(0x0A, 0x01);
    EXPECT_EQ(PlatDma8237Transfer(1, dev.data(), 50), -1) << "device buffer shorter than the transfer";
    out8(0x08, 0x04);  // command: controller disabled
    EXPECT_EQ(PlatDma8237Transfer(1, dev.data(), dev.size()), -1);
    out8(0x08, 0x00);
    EXPECT_EQ(PlatDma8237Transfer(8, dev.data(), dev.size()), -1);
    for (int i = 0; i < 100; i++) ASSERT_EQ(mem.virt[i], 0) << i;
    EXPECT_EQ(State(1).current_count, 99);
    EXPECT_EQ(in8(0x08) & 0x0F, 0) << "no TC for refused transfers";

    // Memory outside the DMA arena: page 0.
    Program(2, 0x00, 0x1000, 15, kWriteMem);
    EXPECT_EQ(PlatDma8237Transfer(2, dev.data(), dev.size()), -1);
    EXPECT_EQ(State(2).masked, 0) << "a refused transfer is no end of process";
}

}  // namespace
