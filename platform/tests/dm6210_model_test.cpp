// The DM6210 board model through its ports, on an injected clock: the
// conversion's channel latch, its busy time and data word, the board id,
// the counters, the digital ports, the interrupt flag, the voltage codes of
// each range and the fault hooks.
#include <gtest/gtest.h>

#include <atomic>

#include "plat/clock.h"
#include "plat/dm6210_model.h"
#include "plat/kernel.h"
#include "plat/ports.h"

namespace {

// Works the board by port offsets from B: a write to B + 0 starts a conversion of the channel
// selected at B + 4, bit 0 of B + 6 reports it done, and B + 0 then gives the sample. The fixture
// gives each of the 16 channels its own raw value, so a reading tells which channel was converted.
// Time stands still unless a test moves gNow, which allows checks one nanosecond either side of
// the end of a conversion.
constexpr uint16_t B = 0x350;
std::atomic<uint64_t> gNow{0};
uint64_t FakeNs() { return gNow.load(); }
void FakeSleep(uint64_t ns) { gNow += ns; }
const PlatClockOps kFakeClock = {FakeNs, FakeNs, FakeSleep};

class Dm6210Model : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        gNow = 1000000000;
        PlatSetClock(&kFakeClock);
        board = PlatDm6210Create(B);
        ASSERT_NE(board, nullptr);
        // Channel 5 gets 507 and channel 6 gets 607, so a sample taken from the wrong channel
        // shows.
        for (int ch = 0; ch < 16; ch++) PlatDm6210SetRaw(board, ch, uint16_t(100 * ch + 7));
    }
    void TearDown() override {
        PlatDm6210Destroy(board);
        PlatSetClock(nullptr);
    }
    PlatDm6210* board = nullptr;
};

TEST_F(Dm6210Model, AStartLatchesTheSelectedChannelAndTheStatusShowsTheConversionTime) {
    out8(B + 4, 5);
    out8(B + 0, 0);
    out8(B + 4, 6);  // the next channel, selected at once
    EXPECT_EQ(in8(B + 6) & 0x01, 0) << "converting";
    gNow += PLAT_DM6210_CONVERSION_NS - 1;
    EXPECT_EQ(in8(B + 6) & 0x01, 0);
    gNow += 1;
    EXPECT_EQ(in8(B + 6) & 0x01, 1);
    // 507 shifted by 4 is 0x1FB0, which the byte reads below return as 0xB0 and 0x1F.
    EXPECT_EQ(in16(B + 0), uint16_t(507 << 4)) << "channel 5, not 6; the sample in the top 12 bits";
    EXPECT_EQ(in8(B + 0), uint8_t(507 << 4));
    EXPECT_EQ(in8(B + 1), uint8_t((507 << 4) >> 8));

    // Channel 16, which a scan of 16 channels selects last, is accepted.
    out8(B + 4, 16);
    out8(B + 0, 0);
    gNow += PLAT_DM6210_CONVERSION_NS;
    // Selecting 16 converts channel 0, whose value is 7, while the state still records 16.
    EXPECT_EQ(in16(B + 0) >> 4, 7);
    PlatDm6210State s{};
    PlatDm6210GetState(board, &s);
    EXPECT_EQ(s.conversions, 2u);
    EXPECT_EQ(s.lastChannel, 16);
}

TEST_F(Dm6210Model, BoardIdCountersDigitalPortsAndTheInterruptFlag) {
    EXPECT_EQ(in8(B + 2) | in8(B + 3) << 8, PLAT_DM6210_BOARD_ID);

    out8(B + 11, 1 * 64 + 2 * 2 + 0x30);  // counter 1, mode 2, low then high byte
    out8(B + 9, 0x40);
    out8(B + 9, 0x1F);                    // divisor 8000
    gNow += 1000000000ull * 100 / PLAT_DM6210_CLOCK_HZ;  // 100 counts
    // The latch must hold for both byte reads: 8000 - 100 = 7900 is expected although the counter
    // has moved on.
    out8(B + 11, 1 * 64);                 // latch
    gNow += 1000;                         // counting on does not change the latch
    // Separate declarators are evaluated in order, which guarantees that the low byte is read
    // first.
    const unsigned low = in8(B + 9), high = in8(B + 9);
    EXPECT_EQ(high << 8 | low, 8000u - 100u);
    PlatDm6210State s{};
    PlatDm6210GetState(board, &s);
    EXPECT_EQ(s.divisor[1], 8000);
    EXPECT_EQ(s.counterMode[1], 2);

    PlatDm6210SetDigitalInput(board, 0, 0x5A);
    out8(B + 12, 0x33);
    EXPECT_EQ(in8(B + 12), 0x5A) << "an input port reads its input";
    // The 0x33 written while the port was an input was kept, and shows once bit 0 makes the port
    // an output.
    out8(B + 15, 0x01);
    EXPECT_EQ(in8(B + 12), 0x33) << "an output port reads back";
    EXPECT_EQ(in8(B + 15), 0x01);

    out8(B + 5, 0x01 | 2 * 8);
    out8(B + 0, 0);
    gNow += PLAT_DM6210_CONVERSION_NS;
    EXPECT_EQ(in8(B + 6), 0x03) << "done, interrupt raised";
    // Writing to the status port clears the interrupt flag in bit 1 and leaves the done bit set.
    out8(B + 6, 0);
    EXPECT_EQ(in8(B + 6), 0x01);
}

TEST_F(Dm6210Model, VoltagesBecomeCodesByTheBoardsRange) {
    const struct {
        PlatDm6210Range range;
        double volts;
        uint16_t code;
    } cases[] = {
        {PLAT_DM6210_BIPOLAR_5, 0.0, 2048},    {PLAT_DM6210_BIPOLAR_5, -5.0, 0},
        {PLAT_DM6210_BIPOLAR_5, 6.0, 4095},    {PLAT_DM6210_BIPOLAR_10, -10.0, 0},
        {PLAT_DM6210_BIPOLAR_10, 1.0, 2253},   {PLAT_DM6210_UNIPOLAR_10, 0.15, 61},
        {PLAT_DM6210_UNIPOLAR_10, 4.81, 1970}, {PLAT_DM6210_UNIPOLAR_10, -1.0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(PlatDm6210Code(c.range, c.volts), c.code) << c.volts;

    PlatDm6210SetRange(board, PLAT_DM6210_UNIPOLAR_10);
    // Static, so the lambda can use it without a capture and still convert to a plain function
    // pointer.
    static double volts = 2.5;
    PlatDm6210SetSource(board, 3, [](void*, int) { return volts; }, nullptr);
    out8(B + 4, 3);
    out8(B + 0, 0);
    volts = 9.0;  // read at the start of the conversion
    gNow += PLAT_DM6210_CONVERSION_NS;
    // 2.5 V of 10 V is 1024; sampling at the end would have given the code for 9 V.
    EXPECT_EQ(in16(B + 0) >> 4, 1024);
}

TEST_F(Dm6210Model, AStuckBoardNeverEndsItsConversionAndAnAbsentOneReadsAllOnes) {
    PlatDm6210SetFaults(board, PLAT_DM6210_FAULT_STUCK);
    out8(B + 0, 0);
    gNow += 1000000000;
    EXPECT_EQ(in8(B + 6) & 0x01, 0);

    PlatDm6210SetFaults(board, PLAT_DM6210_FAULT_ABSENT);
    EXPECT_EQ(in8(B + 6), 0xFF);
    EXPECT_EQ(in16(B + 0), 0xFFFF) << "full scale, as an empty slot";
    PlatDm6210Destroy(board);
    // Cleared so that TearDown does not destroy the same board again.
    board = nullptr;
    EXPECT_EQ(in16(B + 0), 0xFFFF) << "no board at all reads the same";
}

}  // namespace
