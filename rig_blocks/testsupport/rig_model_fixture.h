// What the rig models' tests share: the model registered, sized and started
// in process on the simulated rig under the injected clock, one model step
// at a time at 0.1 s, and the thrusters' potentiometers held at 0.15 V.
#pragma once
#include <gtest/gtest.h>

#include "XeloGlobals.h"
#include "plat/card4i27_model.h"
#include "plat/clock.h"
#include "plat/rig.h"
#include "rig_block_fixture.h"
#include "simstruc.h"

namespace rigtest {

// The DM6210's code nearest to 0.15 V (range 3: raw / 409.6 V).
constexpr double kPotVolts = 61 / 409.6;
inline double PotSource(void*, int) { return kPotVolts; }

// The model of the registration function Registration, started on the rig.
template <SimStruct* (*Registration)(void)>
class RigModel : public ::testing::Test {
protected:
    SimStruct* S = nullptr;
    int steps = 0;

    void SetUp() override {
        RIGTEST_NEEDS_OWN_PROCESS();
        PlatSetClock(&kFakeClock);
        ASSERT_EQ(0, PlatRigInstall());
        XeloSimulationMode = 0;
        S = Registration();
        MdlInitializeSizes();
        MdlInitializeSampleTimes();
        S->mdlInfo->simTimeStep = MAJOR_TIME_STEP;
        MdlStart();
        ASSERT_EQ(nullptr, ssGetErrorStatus(S));
        ASSERT_EQ(0, XeloErrorStatus.load());
    }
    void TearDown() override {
        if (S) MdlTerminate();
        PlatRigRemove();
        PlatSetClock(nullptr);
    }
    // One model step at the next 0.1 s; the rig's thrusters stand still.
    void Step() {
        S->mdlInfo->t[0] = 0.1 * steps++;
        MdlOutputs(0);
        MdlUpdate(0);
    }
    // The velocity last loaded into motor j's chip (card j / 2, axis j % 2),
    // 16.16 counts per sample; 0 until the block sends the motor a speed.
    static int32_t LoadedVelocity(int j) {
        PlatLm629State st;
        PlatLm629GetState(Plat4I27Chip(PlatRigMotorCard(j / 2), j % 2), &st);
        return st.velocity;
    }
    // Every potentiometer at kPotVolts.
    void PotsAtOffset() {
        for (int k = 0; k < 8; k++)
            PlatDm6210SetSource(PlatRigAnalogBoard(), PLAT_RIG_POT_FIRST_CHANNEL + k, PotSource, nullptr);
    }
};

}  // namespace rigtest
