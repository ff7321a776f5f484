// The stepper block on the rig's stepper card models: its start, outputs and
// terminate byte for byte, the steps the cards then make, safe conversion of
// wild counts, a refused I/O privilege and the card-selection message. Each
// case needs a process of its own (the block's state lives for the program).
#include <gtest/gtest.h>

#include <limits>

#include "XeloGlobals.h"
#include "plat/kernel.h"
#include "plat/rig.h"
#include "rig_block_fixture.h"
#include "sfun_stepmotor.h"

namespace {

using rigtest::Write;
using rigtest::Writes;
using rigtest::gNow;
using rigtest::kMs;
using StepperBlock = rigtest::Block<9, 1>;

// Indexed by input / 3, so inputs 0 to 2 fall on 0x300, 3 to 5 on 0x310 and 6 to 8 on 0x320.
constexpr uint16_t kBase[3] = {0x300, 0x310, 0x320};

// Appends the writes in the order given, since the expected and traced vectors are compared
// element by element. A place is an offset from the card's base port.
void Regs(std::vector<Write>* w, uint16_t base, std::initializer_list<std::pair<int, uint8_t>> seq) {
    for (auto [place, v] : seq) w->push_back({uint16_t(base + place), v});
}

// The writes of one axis's output for a count n.
void AxisWrites(std::vector<Write>* w, int input, int n) {
    // An axis has four ports, starting at offset 4, 8 or 12. Input 4 is axis 1 of card 1, so c =
    // 0x310 + 4 * 2 = 0x318.
    const uint16_t c = uint16_t(kBase[input / 3] + 4 * (input % 3 + 1));
    w->push_back({c, 0x08});
    // A zero count leaves just the 0x08 write, so an axis adds either one write or seven.
    if (n == 0) return;
    unsigned m = unsigned(n < 0 ? -n : n);
    w->push_back({c, uint8_t(n > 0 ? 0x4C : 0x44)});
    w->push_back({c, 0x80});
    // Only the low 16 bits are sent, low byte first: 4464 is 0x1170, which gives 0x70 and then
    // 0x11.
    w->push_back({uint16_t(c + 1), uint8_t(m)});
    w->push_back({uint16_t(c + 2), uint8_t(m >> 8)});
    w->push_back({uint16_t(c + 3), 0x00});
    w->push_back({c, 0x11});
}

PlatStepperAxisState Axis(int input) {
    PlatStepperAxisState s{};
    PlatStepperGetAxis(PlatRigStepperCard(input / 3), input % 3, &s);
    return s;
}

// The fake clock goes in before the rig and comes out after it. The skip in SetUp leaves that
// function at once, but GoogleTest still runs TearDown.
class StepperBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        RIGTEST_NEEDS_OWN_PROCESS();
        PlatSetClock(&rigtest::kFakeClock);
        ASSERT_EQ(0, PlatRigInstall());
    }
    void TearDown() override {
        PlatRigRemove();
        PlatSetClock(nullptr);
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the memory for
    // messages outlasts the rig.
    rigtest::Prints prints_;
};

TEST_F(StepperBlockTest, StartOutputsAndTerminateWriteTheCardsByteForByte) {
    StepperBlock b(sfun_stepmotor);
    EXPECT_EQ(ssGetInputPortWidth(&b.S, 0), 9);
    EXPECT_EQ(b.in.directFeedThrough, 0);
    EXPECT_EQ(ssGetOutputPortWidth(&b.S, 0), 1);
    EXPECT_EQ(ssGetOptions(&b.S), 2u);
    EXPECT_EQ(b.st[0], INHERITED_SAMPLE_TIME);

    {
        // Tracing starts here, after registration and sizing, so just the start's accesses are
        // recorded. Reads are dropped by Writes() before the comparison.
        rigtest::Trace trace;
        b.Start();
        std::vector<Write> expect;
        for (uint16_t base : kBase) {
            for (int axis = 0; axis < 3; axis++) {
                const int c = 4 * (axis + 1);
                Regs(&expect, base, {{c, 0x81}, {c + 1, 0x7F}, {c + 2, 0x00}, {c, 0x82}, {c + 1, 0x7F}, {c + 2, 0x00},
                                     {c, 0x08}});
            }
            Regs(&expect, base, {{0, 0x00}, {1, 0x04}, {0, 0x07}, {1, 0x00}, {1, 0x01}, {1, 0x02}, {0, 0x08},
                                 {1, 0x04}, {1, 0x05}, {1, 0x06}, {0, 0x00}, {1, 0x00}});
        }
        EXPECT_EQ(Writes(trace.Stop(false)), expect);
    }
    EXPECT_EQ(XeloErrorStatus.load(), 0);

    // The block's table of cases: 2.9 on input 4, -3 on input 0, -0.7, and
    // 70000 sent in its low 16 bits.
    b.u[4] = 2.9;
    b.u[0] = -3.0;
    b.u[7] = -0.7;
    b.u[8] = 70000.0;
    b.y[0] = 42.0;
    {
        rigtest::Trace trace;
        b.Outputs(0.0);
        std::vector<PlatPortAccess> all = trace.Stop(false);
        std::vector<Write> expect;
        // Counts are cut toward zero, so 2.9 gives 2 and -0.7 gives 0. 70000 - 65536 leaves 4464.
        const int n[9] = {-3, 0, 0, 0, 2, 0, 0, 0, 4464};
        for (int i = 0; i < 9; i++) AxisWrites(&expect, i, n[i]);
        EXPECT_EQ(Writes(all), expect);
        EXPECT_EQ(Writes(all).size(), all.size()) << "the block reads nothing";
        // Input 0 makes seven writes and inputs 1 to 3 one each, so input 4's seven start at index
        // 10.
        std::vector<Write> input4(expect.begin() + 7 + 3, expect.begin() + 7 + 3 + 7);
        EXPECT_EQ(input4, (std::vector<Write>{{0x318, 0x08}, {0x318, 0x4C}, {0x318, 0x80}, {0x319, 0x02},
                                              {0x31A, 0x00}, {0x31B, 0x00}, {0x318, 0x11}}));
    }
    EXPECT_EQ(b.y[0], 42.0) << "the output is never written";
    // Long enough for the 2 and 3 steps to finish, while input 8 has made 100 of its 4464, one per
    // millisecond. The 50 ns that each look at the clock adds is far too little for another step.
    gNow += 100 * kMs;
    EXPECT_EQ(Axis(4).position, 2);
    EXPECT_EQ(Axis(0).position, -3);
    EXPECT_EQ(Axis(7).position, 0);
    EXPECT_EQ(Axis(8).remaining, 4464u - 100u) << "100 ms at the card's pulse rate";

    {
        rigtest::Trace trace;
        b.Terminate();
        std::vector<Write> expect;
        for (uint16_t base : kBase) {
            Regs(&expect, base, {{4, 0x08}, {8, 0x08}, {12, 0x08}});
            Regs(&expect, base, {{0, 0x00}, {1, 0x04}, {0, 0x08}, {1, 0x00}, {1, 0x01}, {1, 0x02}, {0, 0x00},
                                 {1, 0x00}});
        }
        EXPECT_EQ(Writes(trace.Stop(false)), expect);
    }
    // Input 8 still had about 4364 steps to go, so standing still shows that terminate cut the
    // move short.
    EXPECT_FALSE(Axis(8).moving) << "terminate stops every axis";
}

TEST_F(StepperBlockTest, WildCountsConvertSafely) {
    StepperBlock b(sfun_stepmotor);
    b.Start();
    b.u[0] = std::numeric_limits<double>::quiet_NaN();
    b.u[1] = -1e12;
    b.u[2] = std::numeric_limits<double>::infinity();
    b.Outputs(0.0);
    EXPECT_EQ(Axis(0).starts, 0u) << "NaN is 0: the axis is only stopped";
    // The count must be limited so that its magnitude ends in 0xFFFF. Limiting to the lowest
    // 32-bit integer would not do, as the low 16 bits of 0x80000000 are 0.
    EXPECT_EQ(Axis(1).reg[0], 0xFFFFu);
    EXPECT_FALSE(Axis(1).forward);
    EXPECT_EQ(Axis(2).reg[0], 0xFFFFu);
    EXPECT_TRUE(Axis(2).forward);
}

TEST_F(StepperBlockTest, ARefusedIoPrivilegeFailsTheStartAndNoMethodTouchesThePorts) {
    // The thread must not hold the privilege yet, and the refusal is armed before Start so that it
    // meets the block's own request.
    ASSERT_EQ(PlatThreadHasIo(), 0);
    PlatIoFailNext(1);
    StepperBlock b(sfun_stepmotor);
    b.Start();
    EXPECT_EQ(XeloErrorStatus.load(), 3);
    EXPECT_STREQ(XeloSourceError, "sfun_stepmotor");
    b.u[0] = 3.0;
    b.Outputs(0.0);  // a port access here would end the program
    b.Terminate();
    EXPECT_EQ(Axis(0).starts, 0u);
}

TEST_F(StepperBlockTest, SelectCardOutsideTheThreeSelectsCardOneWithItsMessage) {
    ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
    EXPECT_EQ(sfun_stepmotor_SelectCard(2), 0x320);
    // Take() also empties the queue, so the next call returns just what card 5 printed.
    EXPECT_TRUE(prints_.Take().empty());
    EXPECT_EQ(sfun_stepmotor_SelectCard(5), 0x310);
    std::vector<std::string> printed = prints_.Take();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "No such card, base adress set to BASE_S2 ");
}

}  // namespace
