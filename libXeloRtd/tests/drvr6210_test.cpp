// The DM6210 register driver on the board model: the interrupt register's
// codes, the counters (user clock, latch and read, the done timer), the
// digital ports' control register updates and the board id.
#include <gtest/gtest.h>

#include "Drvr6210.h"
#include "plat/dm6210_model.h"
#include "plat/kernel.h"
#include "rig_block_fixture.h"

namespace {

using rigtest::Write;
using rigtest::Writes;
constexpr uint16_t B = 0x350;

// Each test gets a newly created board model at base B under the fake clock, so no register or
// counter state carries over from one test to the next.
class Drvr6210Test : public ::testing::Test {
protected:
    void SetUp() override {
        PlatSetClock(&rigtest::kFakeClock);
        // The driver calls access ports from this thread, so it needs I/O privilege before the
        // first of them.
        ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
        board = PlatDm6210Create(B);
        ASSERT_NE(board, nullptr);
    }
    void TearDown() override {
        PlatDm6210Destroy(board);
        PlatSetClock(nullptr);
    }
    PlatDm6210State State() {
        PlatDm6210State s{};
        PlatDm6210GetState(board, &s);
        return s;
    }
    PlatDm6210* board = nullptr;
};

TEST_F(Drvr6210Test, InterruptCodesAndTheBoardId) {
    const struct {
        int irq;
        uint8_t code;
    } cases[] = {{3, 1}, {5, 2}, {9, 3}, {10, 4}, {11, 5}, {12, 6}, {15, 7}, {7, 0}, {0, 0}};
    // A new trace for each case limits the comparison to one call's writes. The code sits above
    // the low three bits, beside the 0x02 passed in: IRQ 5 has code 2, so the byte is 0x02 | 16 =
    // 0x12. IRQs 7 and 0 both give code 0.
    for (const auto& c : cases) {
        rigtest::Trace t;
        SetIRQ6210(B, 0x02, c.irq);
        EXPECT_EQ(Writes(t.Stop()), (std::vector<Write>{{B + 5, uint8_t(0x02 | c.code * 8)}})) << c.irq;
    }
    EXPECT_EQ(ReadBoardID6210(B), PLAT_DM6210_BOARD_ID);
    EXPECT_EQ(IsADConverting6210(B), 0);
    StartConversion6210(B);
    EXPECT_EQ(IsADConverting6210(B), 1);
}

TEST_F(Drvr6210Test, CountersAndDigitalPorts) {
    rigtest::Trace t;
    // 8000000 / 3000 is 2666.67, cut to the divisor 2666 (0x0A6A), so the rate returned is the one
    // really reached, about 3000.75. The divisor goes out low byte first, after the control byte.
    EXPECT_FLOAT_EQ(SetUserClock6210(B, 2, 8000000.0f, 3000.0f), 8000000.0f / 2666.0f);
    EXPECT_EQ(Writes(t.Stop()), (std::vector<Write>{{B + 11, 0xB4}, {B + 10, 0x6A}, {B + 10, 0x0A}}));
    EXPECT_EQ(State().divisor[2], 2666);
    // The exact count depends on when it is latched, so only its limits are checked.
    const uint16_t count = ReadTimerCounter6210(B, 2);
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 2666);

    DoneTimer6210(B);
    EXPECT_EQ(State().divisor[0], 2);
    EXPECT_EQ(State().divisor[1], 2);
    EXPECT_EQ(State().counterMode[0], 2);

    DIOSetPort0Direction6210(B, 1, 1);
    DIOSetPort1Direction6210(B, 1, 0);
    DIOLatchEnable6210(B, 0, 1);
    DIOLatchStrobePolarity6210(B, 1, 1);
    EXPECT_EQ(State().dioControl, 0x03 | 0x04 | 0x20 | 0xC0);
    // Clearing port 0's two bits takes the register from 0xE7 to 0xE4.
    DIOSetPort0Direction6210(B, 0, 0);
    EXPECT_EQ(State().dioControl, 0x04 | 0x20 | 0xC0) << "the other fields are kept";
    DIOWrite6210(B, 1, 0x81);
    EXPECT_EQ(DIORead6210(B, 1), 0x81);
    DIOSelectStrobe6210(B, 0x01);
    EXPECT_EQ(State().strobeSelect, 0x01);
}

}  // namespace
