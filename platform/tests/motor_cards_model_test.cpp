// The rig's card models through their ports, on an injected clock: the
// LM629's busy timing, reset status, word order and velocity mode with its
// acceleration on a 4I27 card whose H-bridge gates the motor; the stepper
// card's stop, direction, count and start at its pulse rate; the fault hooks.
#include <gtest/gtest.h>

#include <atomic>

#include "plat/card4i27_model.h"
#include "plat/clock.h"
#include "plat/kernel.h"
#include "plat/ports.h"
#include "plat/stepper_model.h"

namespace {

constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000000;
constexpr uint16_t B = 0x210;

std::atomic<uint64_t> gNow{0};
uint64_t FakeNs() { return gNow.load(); }
void FakeSleep(uint64_t ns) { gNow += ns; }
const PlatClockOps kFakeClock = {FakeNs, FakeNs, FakeSleep};

class MotorCardModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
        gNow = 5000 * kMs;
        PlatSetClock(&kFakeClock);
        card = Plat4I27Create(B);
        ASSERT_NE(card, nullptr);
    }
    void TearDown() override {
        Plat4I27Destroy(card);
        PlatSetClock(nullptr);
    }
    // Axis 1's chip, its ports at B + 8 and B + 9; every byte waits out the busy time.
    void Command(uint8_t c) {
        out8(B + 8, c);
        gNow += PLAT_LM629_BUSY_NS;
    }
    void Word(uint16_t w) {
        out8(B + 9, uint8_t(w >> 8));
        out8(B + 9, uint8_t(w));
        gNow += PLAT_LM629_BUSY_NS;
    }
    uint16_t ReadWord() {
        uint16_t high = in8(B + 9);
        uint16_t low = in8(B + 9);
        gNow += PLAT_LM629_BUSY_NS;
        return uint16_t(high << 8 | low);
    }
    int32_t ReadPosition() {
        Command(0x0A);
        uint32_t high = ReadWord();
        return int32_t(high << 16 | ReadWord());
    }
    void Velocity(uint16_t control, int32_t acceleration, int32_t velocity) {
        Command(0x1F);
        Word(control);
        Word(uint16_t(uint32_t(acceleration) >> 16));
        Word(uint16_t(acceleration));
        Word(uint16_t(uint32_t(velocity) >> 16));
        Word(uint16_t(velocity));
        Command(0x01);
    }
    PlatLm629State State() {
        PlatLm629State s{};
        PlatLm629GetState(Plat4I27Chip(card, 1), &s);
        return s;
    }
    Plat4I27* card = nullptr;
};

TEST_F(MotorCardModel, BusyAfterEachCommandAndWordAndResetReads0x84) {
    out8(B + 8, 0x00);  // RESET
    EXPECT_EQ(in8(B + 8) & 0x01, 1) << "busy while resetting";
    gNow += PLAT_LM629_RESET_NS;
    EXPECT_EQ(in8(B + 8) & 0xBF, 0x84);
    out8(B + 8, 0x1A);  // LPES
    EXPECT_EQ(in8(B + 8) & 0x01, 1);
    out8(B + 9, 0x12);  // lost: the chip is busy
    gNow += PLAT_LM629_BUSY_NS;
    EXPECT_EQ(in8(B + 8) & 0x01, 0);
    out8(B + 9, 0x12);
    EXPECT_EQ(in8(B + 8) & 0x01, 0) << "not busy between the two bytes of a word";
    out8(B + 9, 0x34);
    EXPECT_EQ(in8(B + 8) & 0x01, 1) << "busy after the word";
    gNow += PLAT_LM629_BUSY_NS;
    PlatLm629State s = State();
    EXPECT_EQ(s.stopError, 0x1234) << "high byte first";
    EXPECT_EQ(s.busyViolations, 1u);
}

TEST_F(MotorCardModel, VelocityModeRampsAtTheLoadedAccelerationAndAnOffBridgeHoldsTheMotor) {
    out8(B + 0, 0x01);  // axis 1's H-bridge on, axis 0's off
    Command(0x02);      // DFH
    // 3000 rpm: 1677721 in 16.16 counts per sample; acceleration 1000.
    Velocity(0x1828, 1000, 1677721);
    gNow += 1000 * kMs;
    // Ramp time: v / a samples, then full speed; positions in counts.
    const double v = 1677721 / 65536.0, a = 1000 / 65536.0, samples = 1000e6 / 256e3;
    const double ramp = v / a;
    ASSERT_LT(ramp, samples);
    const double expect = 0.5 * a * ramp * ramp + v * (samples - ramp);
    EXPECT_NEAR(ReadPosition(), expect, 2.0);
    EXPECT_NEAR(State().rpm, 3000.0, 0.01);
    Command(0x0B);  // RDRV
    uint32_t high = ReadWord();
    EXPECT_EQ(int32_t(high << 16 | ReadWord()), 1677721);

    // A disabled axis stays still, and reads no velocity.
    out8(B + 0, 0x03);
    int32_t held = ReadPosition();
    gNow += 50 * kMs;
    EXPECT_EQ(ReadPosition(), held);
    EXPECT_EQ(State().rpm, 0.0);
    // Backwards.
    out8(B + 0, 0x00);
    Velocity(0x0828, 1000, 1677721);
    gNow += 2000 * kMs;
    EXPECT_LT(ReadPosition(), held);
    EXPECT_NEAR(State().rpm, -3000.0, 0.01);
}

TEST_F(MotorCardModel, FaultHooks) {
    PlatLm629SetFaults(Plat4I27Chip(card, 1), PLAT_LM629_FAULT_STUCK_BUSY);
    gNow += 10 * kMs;
    EXPECT_EQ(in8(B + 8) & 0x01, 1);
    EXPECT_EQ(in8(B + 4) & 0x01, 0) << "the other chip answers";
    Plat4I27SetFaults(card, PLAT_4I27_FAULT_ABSENT);
    EXPECT_EQ(in8(B + 4), 0xFF);
    out8(B + 0, 0x00);
    Plat4I27SetFaults(card, 0);
    EXPECT_EQ(in8(B + 0), 0x03) << "an absent card's writes are lost";
}

TEST(StepperCardModel, StepsAtItsPulseRateInItsDirectionAndStopDropsTheRest) {
    ASSERT_EQ(ThreadCtl(NTO_TCTL_IO, nullptr), 0);
    gNow = 5000 * kMs;
    PlatSetClock(&kFakeClock);
    PlatStepperCard* card = PlatStepperCreate(0x320);
    ASSERT_NE(card, nullptr);
    auto run = [](int axis, uint8_t dir, uint32_t count) {
        const uint16_t c = uint16_t(0x320 + 4 * (axis + 1));
        out8(c, 0x08);
        out8(c, dir);
        out8(c, 0x80);
        out8(c + 1, uint8_t(count));
        out8(c + 2, uint8_t(count >> 8));
        out8(c + 3, uint8_t(count >> 16));
        out8(c, 0x11);
    };
    run(2, 0x4C, 300);
    run(0, 0x44, 5);
    gNow += 100 * kMs;  // 100 steps at 1000 Hz
    PlatStepperAxisState s{};
    ASSERT_EQ(PlatStepperGetAxis(card, 2, &s), 0);
    EXPECT_EQ(s.position, int64_t(PLAT_STEPPER_PULSE_HZ / 10));
    EXPECT_TRUE(s.moving);
    EXPECT_EQ(in8(0x320 + 12) & 0x01, 1);
    ASSERT_EQ(PlatStepperGetAxis(card, 0, &s), 0);
    EXPECT_EQ(s.position, -5);
    EXPECT_FALSE(s.moving);
    out8(0x320 + 12, 0x08);
    gNow += 1000 * kMs;
    ASSERT_EQ(PlatStepperGetAxis(card, 2, &s), 0);
    EXPECT_EQ(s.position, 100);
    EXPECT_EQ(s.remaining, 0u);
    // Card registers through the select/data pair.
    out8(0x320, 0x07);
    out8(0x321, 0x02);
    uint64_t writes = 0;
    EXPECT_EQ(PlatStepperRegister(card, 7, &writes), 0x02);
    EXPECT_EQ(writes, 1u);
    PlatStepperSetFaults(card, PLAT_STEPPER_FAULT_ABSENT);
    run(1, 0x4C, 10);
    gNow += 100 * kMs;
    ASSERT_EQ(PlatStepperGetAxis(card, 1, &s), 0);
    EXPECT_EQ(s.position, 0) << "an absent card makes no steps";
    PlatStepperDestroy(card);
    PlatSetClock(nullptr);
}

}  // namespace
