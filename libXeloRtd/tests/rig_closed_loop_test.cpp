// The thrusters' orientation loop on the simulated rig with a fixture model
// of the rig controller's part that closes it: the DM6210 block reads the
// potentiometers, the angle conversion gives each azimuth, the stepper law
// gives each axis its steps, and the stepper block sends them, one step late
// (its output method runs before the law of the same step). Also the rig's
// potentiometer readings and the output methods' allocations.
#include <gtest/gtest.h>

#include <cmath>

#include "XeloGlobals.h"
#include "XeloIO.h"
#include "dm6210_fixture.h"
#include "plat/kernel.h"
#include "plat/ports.h"
#include "plat/rig.h"
#include "sfun_stepmotor.h"
#include "xelo_alloc_count.h"

namespace {

using dm6210test::AinBlock;
using rigtest::gNow;
using rigtest::kMs;

constexpr double kBias[8] = {0, 38, -43, -70, 268, 2, 44, 42};
constexpr double kCount = 360.0 / 4.66 / 409.6;  // degrees of one converter count
constexpr double kDeadBand = 10.0 / 3.0;         // below it the law makes no step

double Sign(double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }
double Rem360(double a) { return a - std::trunc(a / 360.0) * 360.0; }
double Sat(double x, double lo, double hi) { return x > hi ? hi : (x < lo ? lo : x); }
// An angle difference wrapped into (-180, 180].
double Wrap(double e) {
    const double s = 180.0 * Sign(e);
    return Rem360(e + s) - s;
}

// The fixture model: its blocks and the two computations between them.
struct OrientationModel {
    AinBlock ain{"0x350", 3, 0, 16};
    rigtest::Block<9, 1> stepper{sfun_stepmotor};
    double setPoint[8] = {};
    double x[8] = {};        // unwrapped azimuth of the step
    double azimuth[8] = {};  // wrapped
    double cmd[8] = {};

    void Start() {
        ain.Start();
        stepper.Start();
    }
    // One 0.1 s step: 100 ms pass on the rig's clock first.
    void Step(int k) {
        gNow += 100 * kMs;
        const double t = 0.1 * k;
        ain.Outputs(t);
        for (int j = 0; j < 8; j++) {
            x[j] = (ain.outputs[size_t(8 + j)] - 0.15) / 4.66 * 360.0 - kBias[j];
            azimuth[j] = Wrap(x[j]);
        }
        for (int j = 0; j < 8; j++) cmd[j] = Sat(Wrap(setPoint[j] - x[j]) * 0.3, -5.0, 5.0);
        stepper.Outputs(t);
        const double u[9] = {cmd[0], cmd[1], cmd[2], cmd[6], cmd[7], cmd[3], cmd[4], cmd[5], 0.0};
        for (int i = 0; i < 9; i++) stepper.u[i] = u[i];
    }
};

class RigLoop : public ::testing::Test {
protected:
    void SetUp() override {
        RIGTEST_NEEDS_OWN_PROCESS();
        PlatSetClock(&rigtest::kFakeClock);
        ASSERT_EQ(0, PlatRigInstall());
        XeloSyncOS = 1;
        XeloSimulationMode = 0;
    }
    void TearDown() override {
        PlatRigRemove();
        PlatSetClock(nullptr);
    }
    rigtest::Prints prints_;
};

PlatStepperAxisState Axis(int axis) {
    PlatStepperAxisState s{};
    PlatStepperGetAxis(PlatRigStepperCard(axis / 3), axis % 3, &s);
    return s;
}

TEST_F(RigLoop, EachPotentiometerFollowsItsThrustersAxis) {
    // Thruster k's axis by the rig's map, and its reading with the bias.
    const int axisOf[8] = {0, 1, 2, 5, 6, 7, 3, 4};
    ASSERT_EQ(0, ThreadCtl(NTO_TCTL_IO, nullptr));
    for (int k = 0; k < 8; k++) {
        const int axis = axisOf[k];
        const uint16_t c = uint16_t(0x300 + 0x10 * (axis / 3) + 4 * (axis % 3 + 1));
        const double before[8] = {PlatRigAzimuth(0), PlatRigAzimuth(1), PlatRigAzimuth(2), PlatRigAzimuth(3),
                                  PlatRigAzimuth(4), PlatRigAzimuth(5), PlatRigAzimuth(6), PlatRigAzimuth(7)};
        out8(c, 0x44);  // backward
        out8(c, 0x80);
        out8(c + 1, uint8_t(10 + k));
        out8(c + 2, 0);
        out8(c + 3, 0);
        out8(c, 0x11);
        gNow += 100 * kMs;
        for (int j = 0; j < 8; j++)
            EXPECT_DOUBLE_EQ(PlatRigAzimuth(j), before[j] - (j == k ? 10.0 + k : 0.0)) << k << " " << j;
        const double turned = std::fmod(std::fmod(-(10.0 + k) + kBias[k], 360.0) + 360.0, 360.0);
        EXPECT_NEAR(PlatRigPotentiometerVolts(k), 0.15 + 4.66 * turned / 360.0, 1e-12) << k;
    }
    // The block reads them on channels 8 to 15, range 3 (0 to 10 V).
    AinBlock ain("0x350", 3, 0, 16);
    ain.Start();
    ain.Outputs(0.0);
    for (int k = 0; k < 8; k++)
        EXPECT_NEAR(ain.outputs[size_t(8 + k)], PlatRigPotentiometerVolts(k), 0.5 / 409.6 + 1e-12) << k;
    for (int ch = 0; ch < 8; ch++) EXPECT_EQ(ain.outputs[size_t(ch)], 0.0) << ch;
}

TEST_F(RigLoop, ACommandedAzimuthIsReachedWithinTheDeadBandEachCommandOneStepLate) {
    OrientationModel m;
    const double start[8] = {0, 0, 170, 0, -100, 0, 30, 0};
    const double target[8] = {-45, 45, -170, 45, 120, 45, -45, 44};
    for (int k = 0; k < 8; k++) {
        PlatRigSetAzimuth(k, start[k]);
        m.setPoint[k] = target[k];
    }
    m.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0);

    // The stepper axis of each thruster, as the model wires them.
    const int axisOf[8] = {0, 1, 2, 5, 6, 7, 3, 4};
    double prevCmd[8] = {};
    uint64_t prevStarts[8] = {};
    for (int k = 0; k < 8; k++) prevStarts[k] = Axis(axisOf[k]).starts;
    for (int step = 0; step < 80; step++) {
        m.Step(step);
        for (int k = 0; k < 8; k++) {
            const PlatStepperAxisState s = Axis(axisOf[k]);
            const int32_t sent = int32_t(prevCmd[k]);  // the previous step's command
            if (sent == 0) {
                EXPECT_EQ(s.starts, prevStarts[k]) << "step " << step << " thruster " << k;
            } else {
                EXPECT_EQ(s.starts, prevStarts[k] + 1) << "step " << step << " thruster " << k;
                EXPECT_EQ(s.reg[0] & 0xFFFF, uint32_t(std::abs(sent))) << "step " << step << " thruster " << k;
                EXPECT_EQ(s.forward, sent > 0) << "step " << step << " thruster " << k;
            }
            prevStarts[k] = s.starts;
            prevCmd[k] = m.cmd[k];
        }
    }
    for (int k = 0; k < 8; k++) {
        EXPECT_LT(std::abs(Wrap(target[k] - m.azimuth[k])), kDeadBand + kCount) << "read back, thruster " << k;
        EXPECT_LT(std::abs(Wrap(target[k] - PlatRigAzimuth(k))), kDeadBand + kCount) << "reached, thruster " << k;
        EXPECT_EQ(int32_t(m.cmd[k]), 0) << "at rest, thruster " << k;
    }
    EXPECT_EQ(Axis(8).starts, 0u) << "axis 8 is held";
    EXPECT_EQ(XeloErrorStatus.load(), 0);
}

// The DM6210 block's output method and callback allocate nothing, on the
// whole rig, with the stepper block beside it.
TEST_F(RigLoop, NoOutputMethodAllocates) {
    OrientationModel m;
    AinBlock ext("0x350", 1, 1, 16);
    for (int k = 0; k < 8; k++) m.setPoint[k] = 30.0 * k;
    m.Start();
    ext.Start();
    ASSERT_EQ(XeloErrorStatus.load(), 0);
    xelotest::gAllocations = 0;
    xelotest::tAllocCountThread = true;
    for (int step = 0; step < 30; step++) {
        CB_XeloExecuteIO(0.0);
        ext.Outputs(0.1 * step);
        m.Step(step);
    }
    xelotest::tAllocCountThread = false;
    EXPECT_EQ(xelotest::gAllocations.load(), 0);
}

}  // namespace
