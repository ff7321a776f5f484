// The propeller block on the rig's 4I27 card models: its start's writes byte
// for byte, what a command loads and when it is reloaded (the stall rule and
// the one-third factor of the first 999 steps, on the LM629 model's motion),
// the axis-0 sign, the time steps that give no speed, safe conversion of wild
// commands, silent cards (absent, stuck busy) at the start and in the run,
// a thread held off past the busy bound (not a silent card),
// a refused I/O privilege, and the card-selection message. Each case needs a
// process of its own: the block's state lives for the program.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "XeloGlobals.h"
#include "plat/kernel.h"
#include "plat/rig.h"
#include "rig_block_fixture.h"
#include "sfun_motor.h"

namespace {

using rigtest::Write;
using rigtest::Writes;
using rigtest::gNow;
using rigtest::kMs;
using MotorBlock = rigtest::Block<8, 8>;

constexpr uint16_t kBase[4] = {0x200, 0x210, 0x240, 0x250};

// The writes of one LM629 command with its data words (high byte first).
void Cmd(std::vector<Write>* w, uint16_t base, int axis, uint8_t command, std::initializer_list<uint16_t> words = {}) {
    const uint16_t c = uint16_t(base + 4 * (axis + 1));
    w->push_back({c, command});
    for (uint16_t d : words) {
        w->push_back({uint16_t(c + 1), uint8_t(d >> 8)});
        w->push_back({uint16_t(c + 1), uint8_t(d)});
    }
}

// A card's reset: control word, both H-bridges off, RESET to both chips.
void ResetWrites(std::vector<Write>* w, uint16_t base) {
    w->push_back({uint16_t(base + 3), 0x8B});
    w->push_back({base, 0x03});
    Cmd(w, base, 0, 0x00);
    Cmd(w, base, 1, 0x00);
}

// The start as the cards must see it.
std::vector<Write> StartWrites() {
    std::vector<Write> w;
    for (uint16_t base : kBase) {
        ResetWrites(&w, base);
        uint8_t hbridge = 0x03;
        for (int axis = 0; axis < 2; axis++) {
            Cmd(&w, base, axis, 0x05);                               // PORT8
            Cmd(&w, base, axis, 0x1E, {0x000F, 100, 0, 0, 10});      // LFIL
            Cmd(&w, base, axis, 0x04);                               // UDF
            Cmd(&w, base, axis, 0x1F, {0x0100});                     // LTRJ motor off
            Cmd(&w, base, axis, 0x01);                               // STT
            Cmd(&w, base, axis, 0x1F, {0x0820, 0x0000, 1000});       // LTRJ acceleration 1000
            Cmd(&w, base, axis, 0x1A, {0xFFFF});                     // LPES
            Cmd(&w, base, axis, 0x02);                               // DFH
            hbridge = uint8_t(hbridge & ~(1u << axis));
            w.push_back({base, hbridge});                            // its H-bridge on
        }
    }
    return w;
}

// The eight position reads of a step with nothing to load.
std::vector<Write> PositionReads() {
    std::vector<Write> w;
    for (int j = 0; j < 8; j++) Cmd(&w, kBase[j / 2], j % 2, 0x0A);
    return w;
}

PlatLm629State Chip(int motor) {
    PlatLm629State s{};
    PlatLm629GetState(Plat4I27Chip(PlatRigMotorCard(motor / 2), motor % 2), &s);
    return s;
}

class MotorBlockTest : public ::testing::Test {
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
    // Step k (1, 2, ...) of a 0.1 s model: 100 ms pass on the cards' clock.
    void Step(MotorBlock* b, int k) {
        gNow += 100 * kMs;
        b->Outputs(0.1 * (k - 1));
    }
    rigtest::Prints prints_;
};

TEST_F(MotorBlockTest, SizesAndStartWriteTheCardsByteForByteAndTerminateDisablesEveryBridge) {
    MotorBlock b(sfun_motor);
    EXPECT_EQ(ssGetNumInputPorts(&b.S), 1);
    EXPECT_EQ(ssGetInputPortWidth(&b.S, 0), 8);
    EXPECT_EQ(b.in.directFeedThrough, 0);
    EXPECT_EQ(ssGetOutputPortWidth(&b.S, 0), 8);
    EXPECT_EQ(ssGetOptions(&b.S), 2u);
    EXPECT_EQ(b.st[0], INHERITED_SAMPLE_TIME);
    EXPECT_EQ(b.off[0], 0.0);

    rigtest::Trace trace;
    b.Start();
    EXPECT_EQ(Writes(trace.Stop()), StartWrites());
    EXPECT_EQ(XeloErrorStatus.load(), 0);
    for (int card = 0; card < 4; card++) {
        EXPECT_EQ(Plat4I27HBridge(PlatRigMotorCard(card)), 0x00) << card;
        EXPECT_EQ(Plat4I27Control(PlatRigMotorCard(card)), 0x8B) << card;
    }
    for (int m = 0; m < 8; m++) {
        PlatLm629State s = Chip(m);
        EXPECT_TRUE(s.port8 && s.motorOff && s.driveOn) << m;
        EXPECT_EQ(s.filterControl, 0x000F);
        EXPECT_EQ(s.kp, 100);
        EXPECT_EQ(s.il, 10);
        EXPECT_EQ(s.acceleration, 1000);
        EXPECT_EQ(s.stopError, 0xFFFF);
        EXPECT_EQ(s.busyViolations, 0u) << "a byte reached a busy chip";
    }

    rigtest::Trace end;
    b.Terminate();
    std::vector<Write> expect;
    for (uint16_t base : kBase) ResetWrites(&expect, base);
    EXPECT_EQ(Writes(end.Stop()), expect);
    for (int card = 0; card < 4; card++) EXPECT_EQ(Plat4I27HBridge(PlatRigMotorCard(card)), 0x03) << card;
}

TEST_F(MotorBlockTest, ACommandIsLoadedOnceTruncatedAndAxisZeroTurnsTheOtherWay) {
    MotorBlock b(sfun_motor);
    b.Start();

    // 0 on every motor at the start loads nothing.
    {
        rigtest::Trace trace;
        Step(&b, 1);
        EXPECT_EQ(Writes(trace.Stop()), PositionReads());
    }
    b.u[3] = 1500.7;  // card 1, axis 1
    b.u[2] = 1500.0;  // card 1, axis 0
    {
        rigtest::Trace trace;
        Step(&b, 2);
        std::vector<Write> expect;
        for (int j = 0; j < 8; j++) {
            Cmd(&expect, kBase[j / 2], j % 2, 0x0A);
            if (j == 2) Cmd(&expect, 0x210, 0, 0x1F, {0x0808, 0x000C, 0xCCCC});  // 838860, backward
            if (j == 3) Cmd(&expect, 0x210, 1, 0x1F, {0x1808, 0x000C, 0xCCCC});  // 838860, forward
            if (j == 2 || j == 3) Cmd(&expect, 0x210, j % 2, 0x01);
        }
        EXPECT_EQ(Writes(trace.Stop()), expect);
    }
    for (int k = 3; k <= 6; k++) {
        rigtest::Trace trace;
        Step(&b, k);
        EXPECT_EQ(Writes(trace.Stop()), PositionReads()) << "step " << k;
    }
    // Both run at 1500 rpm, motor 2's chip backwards, and both read as
    // +500 (one third in the first 999 steps).
    EXPECT_NEAR(Chip(3).rpm, 1500.0, 0.01);
    EXPECT_NEAR(Chip(2).rpm, -1500.0, 0.01);
    EXPECT_NEAR(b.y[3], 500.0, 1.0);
    EXPECT_NEAR(b.y[2], 500.0, 1.0);
    EXPECT_EQ(Chip(2).busyViolations + Chip(3).busyViolations, 0u);
}

// When the STT of each motor's loads came, by step.
struct Loads {
    std::vector<int> at[8];
};

TEST_F(MotorBlockTest, TheFirst999StepsReadAThirdAndTheStallRuleReloadsEvery42Steps) {
    MotorBlock b(sfun_motor);
    b.Start();
    // Motor 0 and 1 run at their 1000 rpm; motor 3 is jammed under 1000 rpm.
    PlatLm629SetFaults(Plat4I27Chip(PlatRigMotorCard(1), 1), PLAT_LM629_FAULT_STALLED);
    b.u[0] = b.u[1] = b.u[3] = 1000.0;
    Loads loads;
    uint64_t starts[8];
    for (int m = 0; m < 8; m++) starts[m] = Chip(m).starts;
    double y999[8] = {}, y1000[8] = {};
    for (int k = 1; k <= 1100; k++) {
        Step(&b, k);
        for (int m = 0; m < 8; m++) {
            uint64_t s = Chip(m).starts;
            if (s != starts[m]) loads.at[m].push_back(k);
            starts[m] = s;
        }
        if (k == 999) std::copy(b.y, b.y + 8, y999);
        if (k == 1000) std::copy(b.y, b.y + 8, y1000);
    }
    EXPECT_NEAR(y999[1], 1000.0 / 3, 2.0);
    EXPECT_NEAR(y1000[1], 1000.0, 2.0);
    EXPECT_NEAR(y999[0], 1000.0 / 3, 2.0) << "axis 0 reports the negated chip speed";
    EXPECT_NEAR(y1000[0], 1000.0, 2.0);
    EXPECT_EQ(y1000[3], 0.0);

    std::vector<int> every42, every42To999;
    for (int k = 1; k <= 1100; k += 42) {
        every42.push_back(k);
        if (k <= 999) every42To999.push_back(k);
    }
    EXPECT_EQ(loads.at[3], every42) << "the stalled motor";
    EXPECT_EQ(loads.at[1], every42To999) << "axis 1 at its speed: a third of it misses by more than half";
    EXPECT_EQ(loads.at[0], every42) << "axis 0 at its speed: its speed against the negated command";
    EXPECT_TRUE(loads.at[2].empty());
}

TEST_F(MotorBlockTest, TheSameTimeAgainOrTimeSetBackKeepsTheSpeeds) {
    MotorBlock b(sfun_motor);
    b.Start();
    b.u[1] = 600.0;
    b.u[4] = 900.0;
    for (int k = 1; k <= 5; k++) Step(&b, k);
    const double kept1 = b.y[1], kept4 = b.y[4];
    ASSERT_NEAR(kept1, 200.0, 1.0);
    ASSERT_NEAR(kept4, 300.0, 1.0);
    struct Case {
        const char* what;
        double t;
    } cases[] = {{"same time again", 0.4}, {"time set back", 0.2}};
    for (const Case& c : cases) {
        b.Outputs(c.t);
        EXPECT_EQ(b.y[1], kept1) << c.what;
        EXPECT_EQ(b.y[4], kept4) << c.what;
    }
    // The next step measures from the kept positions.
    gNow += 100 * kMs;
    b.Outputs(0.3);
    EXPECT_NEAR(b.y[1], 200.0, 1.0);
    EXPECT_NEAR(b.y[4], 300.0, 1.0);
}

TEST_F(MotorBlockTest, WildCommandsConvertSafely) {
    MotorBlock b(sfun_motor);
    b.Start();
    b.u[0] = std::numeric_limits<double>::quiet_NaN();
    b.u[1] = -1e12;
    b.u[2] = std::numeric_limits<double>::infinity();
    Step(&b, 1);
    EXPECT_EQ(Chip(0).starts, 1u) << "NaN is 0: nothing loaded after the start's motor-off";
    PlatLm629State s1 = Chip(1), s2 = Chip(2);
    EXPECT_EQ(s1.trajectoryControl, 0x0808);
    EXPECT_EQ(s1.velocity, 0x7FFFFFFF);
    EXPECT_EQ(s2.trajectoryControl, 0x0808) << "axis 0 negates the saturated command";
    EXPECT_EQ(s2.velocity, 0x7FFFFFFF);
}

// A card that does not answer at the start: its first busy poll times out
// once, the card is named, status 3 is set and the card is left alone while
// the others work.
TEST_F(MotorBlockTest, AnAbsentCardAtTheStartSetsStatus3WithinOneBoundAndIsLeftAlone) {
    struct {
        const char* what;
        int card;
    } c = {"absent card", 2};
    Plat4I27SetFaults(PlatRigMotorCard(c.card), PLAT_4I27_FAULT_ABSENT);

    MotorBlock b(sfun_motor);
    const uint64_t t0 = gNow.load();
    b.Start();
    const uint64_t took = gNow.load() - t0;
    EXPECT_EQ(XeloErrorStatus.load(), 3) << c.what;
    EXPECT_STREQ(XeloSourceError, "sfun_motor");
    EXPECT_GE(took, kSfunMotorBusyBoundNs);
    EXPECT_LT(took, 2 * kSfunMotorBusyBoundNs) << "one bound for the card, not one per access";
    char name[64];
    snprintf(name, sizeof name, "4I27 card %d at 0x%03X does not answer", c.card, kBase[c.card]);
    EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), name)) << c.what;
    for (int other = 0; other < 4; other++)
        if (other != c.card) {
            EXPECT_EQ(Plat4I27HBridge(PlatRigMotorCard(other)), 0x00) << other;
        }

    b.u[2 * c.card] = b.u[2 * c.card + 1] = 500.0;
    rigtest::Trace trace;
    for (int k = 1; k <= 3; k++) Step(&b, k);
    for (const PlatPortAccess& a : trace.Stop(false)) {
        EXPECT_FALSE(a.port >= kBase[c.card] && a.port < kBase[c.card] + 16) << "port 0x" << std::hex << a.port;
    }
    EXPECT_EQ(b.y[2 * c.card], 0.0);
}

TEST_F(MotorBlockTest, AChipStuckBusyAtTheStartSetsStatus3) {
    Plat4I27* card = PlatRigMotorCard(1);
    PlatLm629SetFaults(Plat4I27Chip(card, 1), PLAT_LM629_FAULT_STUCK_BUSY);
    MotorBlock b(sfun_motor);
    const uint64_t t0 = gNow.load();
    b.Start();
    EXPECT_LT(gNow.load() - t0, 2 * kSfunMotorBusyBoundNs);
    EXPECT_EQ(XeloErrorStatus.load(), 3);
    EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), "4I27 card 1 at 0x210 does not answer"));
    EXPECT_EQ(Plat4I27HBridge(card), 0x03) << "the silent card's H-bridges stay off";
    b.Terminate();
    EXPECT_EQ(Plat4I27HBridge(card), 0x03);
}

TEST_F(MotorBlockTest, ACardThatFallsSilentInTheRunSetsStatus43Once) {
    MotorBlock b(sfun_motor);
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0);
    Step(&b, 1);
    PlatLm629SetFaults(Plat4I27Chip(PlatRigMotorCard(3), 0), PLAT_LM629_FAULT_STUCK_BUSY);
    const uint64_t t0 = gNow.load();
    for (int k = 2; k <= 4; k++) Step(&b, k);
    EXPECT_LT(gNow.load() - t0 - 300 * kMs, 2 * kSfunMotorBusyBoundNs) << "one bound, not one per step";
    EXPECT_EQ(XeloErrorStatus.load(), 43);
    EXPECT_STREQ(XeloSourceError, "sfun_motor");
    EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), "4I27 card 3 at 0x250 does not answer"));
}

// Card 0's ports seen through a stand-in that holds the block's thread off:
// once armed, the second status read since the last write that gives "busy"
// returns and then the injected clock moves on by twice the busy bound, as
// if the thread had been preempted right after that look. The card itself
// sits at kAt, and its chip ends the command meanwhile.
struct HeldOffCard {
    static constexpr uint16_t kAt = 0x3A0;
    int armed = 0;  // hold-offs still to make
    int busy = 0;   // "busy" status reads since the last write
    int made = 0;
    static uint32_t Read(void* ctx, uint16_t port, int width) {
        auto* h = static_cast<HeldOffCard*>(ctx);
        const uint16_t at = uint16_t(kAt + (port - kBase[0]));
        const uint32_t v = width == 2 ? in16(at) : in8(at);
        const bool status = port == kBase[0] + 4 || port == kBase[0] + 8;
        if (status && (v & 0x01) && h->armed > 0 && ++h->busy == 2) {
            gNow += 2 * kSfunMotorBusyBoundNs;
            h->armed--;
            h->made++;
        }
        return v;
    }
    static void Write(void* ctx, uint16_t port, int width, uint32_t v) {
        auto* h = static_cast<HeldOffCard*>(ctx);
        h->busy = 0;
        const uint16_t at = uint16_t(kAt + (port - kBase[0]));
        if (width == 2)
            out16(at, uint16_t(v));
        else
            out8(at, uint8_t(v));
    }
};

// A block held off past the busy bound after it saw "busy" looks at the
// flag once more: the chip has finished, so the card is not silent and the
// run goes on without an error.
TEST_F(MotorBlockTest, AThreadHeldOffPastTheBoundAfterSeeingBusyLooksOnceMore) {
    PlatRigRemove();
    Plat4I27* cards[4] = {Plat4I27Create(HeldOffCard::kAt), Plat4I27Create(kBase[1]), Plat4I27Create(kBase[2]),
                          Plat4I27Create(kBase[3])};
    for (Plat4I27* c : cards) ASSERT_NE(c, nullptr);
    HeldOffCard held;
    static const PlatPortOps ops = {HeldOffCard::Read, HeldOffCard::Write};
    ASSERT_EQ(PlatPortClaim(kBase[0], PLAT_4I27_PORTS, &ops, &held, "held-off 4I27"), 0);

    MotorBlock b(sfun_motor);
    b.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0);
    b.u[0] = 500.0;
    held.armed = 1;
    const uint64_t t0 = gNow.load();
    Step(&b, 1);
    EXPECT_EQ(held.made, 1) << "the block looked at the busy flag twice while busy";
    EXPECT_GE(gNow.load() - t0, 2 * kSfunMotorBusyBoundNs);
    EXPECT_EQ(XeloErrorStatus.load(), 0) << "a chip that finished is not silent";
    EXPECT_FALSE(rigtest::Prints::Has(prints_.Take(), "does not answer"));
    EXPECT_EQ(Plat4I27HBridge(cards[0]), 0x00) << "card 0 is still driven";

    PlatPortRelease(kBase[0], PLAT_4I27_PORTS, &held);
    for (Plat4I27* c : cards) Plat4I27Destroy(c);
}

TEST_F(MotorBlockTest, ARefusedIoPrivilegeFailsTheStartAndNoMethodTouchesThePorts) {
    ASSERT_EQ(PlatThreadHasIo(), 0);
    PlatIoFailNext(1);
    MotorBlock b(sfun_motor);
    b.Start();
    EXPECT_EQ(XeloErrorStatus.load(), 3);
    EXPECT_STREQ(XeloSourceError, "sfun_motor");
    EXPECT_TRUE(rigtest::Prints::Has(prints_.Take(), "sfun_motor: no I/O privilege"));
    b.u[1] = 100.0;
    Step(&b, 1);  // a port access here would end the program
    b.Terminate();
    EXPECT_EQ(Chip(1).starts, 0u);
}

TEST_F(MotorBlockTest, SelectCardOutsideTheFourSelectsCardZeroWithItsMessage) {
    ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
    EXPECT_EQ(sfun_motor_SelectCard(2), 0x240);
    EXPECT_TRUE(prints_.Take().empty());
    EXPECT_EQ(sfun_motor_SelectCard(7), 0x200);
    std::vector<std::string> printed = prints_.Take();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "No such card, base adress set to BASE1 ");
}

TEST_F(MotorBlockTest, ParametersMakeTheSizesDeclareNothing) {
    MotorBlock b(sfun_motor, 1);
    EXPECT_EQ(ssGetNumSFcnParams(&b.S), 0);
    EXPECT_EQ(ssGetNumInputPorts(&b.S), 0);
    EXPECT_EQ(ssGetOptions(&b.S), 0u);
}

}  // namespace
