// The simulated thruster rig: the card models of the propellers and the
// thruster steppers, put on the port bus in one call for the rig programs and
// the tests that run the whole rig. Hazards: install and remove from one
// thread while no block runs; a card pointer is dead after PlatRigRemove.
#include "plat/rig.h"

#include <mutex>

const uint16_t kPlatRigMotorCardBase[PLAT_RIG_MOTOR_CARDS] = {0x200, 0x210, 0x240, 0x250};
const uint16_t kPlatRigStepperCardBase[PLAT_RIG_STEPPER_CARDS] = {0x300, 0x310, 0x320};

namespace {

std::mutex gRigLock;
bool gInstalled = false;
Plat4I27* gMotorCards[PLAT_RIG_MOTOR_CARDS] = {};
PlatStepperCard* gStepperCards[PLAT_RIG_STEPPER_CARDS] = {};

void RemoveLocked() {
    // The analog input board and the potentiometers will be removed here.
    for (PlatStepperCard*& c : gStepperCards) {
        PlatStepperDestroy(c);
        c = nullptr;
    }
    for (Plat4I27*& c : gMotorCards) {
        Plat4I27Destroy(c);
        c = nullptr;
    }
    gInstalled = false;
}

}  // namespace

int PlatRigInstall(void) {
    std::lock_guard<std::mutex> g(gRigLock);
    if (gInstalled) return 0;
    for (int i = 0; i < PLAT_RIG_MOTOR_CARDS; i++) {
        gMotorCards[i] = Plat4I27Create(kPlatRigMotorCardBase[i]);
        if (!gMotorCards[i]) {
            RemoveLocked();
            return -1;
        }
    }
    for (int i = 0; i < PLAT_RIG_STEPPER_CARDS; i++) {
        gStepperCards[i] = PlatStepperCreate(kPlatRigStepperCardBase[i]);
        if (!gStepperCards[i]) {
            RemoveLocked();
            return -1;
        }
    }
    // The analog input board and the thrusters' potentiometers will join here.
    gInstalled = true;
    return 0;
}

void PlatRigRemove(void) {
    std::lock_guard<std::mutex> g(gRigLock);
    RemoveLocked();
}

Plat4I27* PlatRigMotorCard(int card) {
    std::lock_guard<std::mutex> g(gRigLock);
    return (card >= 0 && card < PLAT_RIG_MOTOR_CARDS) ? gMotorCards[card] : nullptr;
}

PlatStepperCard* PlatRigStepperCard(int card) {
    std::lock_guard<std::mutex> g(gRigLock);
    return (card >= 0 && card < PLAT_RIG_STEPPER_CARDS) ? gStepperCards[card] : nullptr;
}
