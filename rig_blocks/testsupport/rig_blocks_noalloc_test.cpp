// The rig blocks' output methods allocate nothing: steps that only measure
// and steps that load new commands, on the whole simulated rig.
#include <gtest/gtest.h>

#include "plat/rig.h"
#include "rig_block_fixture.h"
#include "sfun_motor.h"
#include "sfun_stepmotor.h"
#include "xelo_alloc_count.h"

namespace {

TEST(RigBlocksNoAlloc, OutputMethodsAllocateNothing) {
    PlatSetClock(&rigtest::kFakeClock);
    ASSERT_EQ(0, PlatRigInstall());
    rigtest::Block<8, 8> motor(sfun_motor);
    rigtest::Block<9, 1> stepper(sfun_stepmotor);
    motor.Start();
    stepper.Start();
    xelotest::gAllocations = 0;
    xelotest::tAllocCountThread = true;
    for (int k = 0; k < 100; k++) {
        for (int j = 0; j < 8; j++) motor.u[j] = (k % 7 == 0) ? 100.0 * (j + k) : motor.u[j];
        for (int i = 0; i < 9; i++) stepper.u[i] = double((k + i) % 11) - 5.0;
        rigtest::gNow += 100 * rigtest::kMs;
        motor.Outputs(0.1 * k);
        stepper.Outputs(0.1 * k);
    }
    xelotest::tAllocCountThread = false;
    EXPECT_EQ(xelotest::gAllocations.load(), 0);
    motor.Terminate();
    stepper.Terminate();
    PlatRigRemove();
    PlatSetClock(nullptr);
}

}  // namespace
