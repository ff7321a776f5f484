// The simulated thruster rig: the card models of the propellers, the
// thruster steppers and the analog input board, put on the port bus in one
// call for the rig programs and the tests that run the whole rig; the
// thrusters' potentiometers feed the analog board from the steppers'
// positions. Hazards: install and remove from one thread while no block
// runs; a card pointer is dead after PlatRigRemove; a potentiometer is read
// under the analog board's lock and takes a stepper card's lock (board, then
// stepper card: never the other way round).
#include "plat/rig.h"

#include <cmath>
#include <mutex>

const uint16_t kPlatRigMotorCardBase[PLAT_RIG_MOTOR_CARDS] = {0x200, 0x210, 0x240, 0x250};
const uint16_t kPlatRigStepperCardBase[PLAT_RIG_STEPPER_CARDS] = {0x300, 0x310, 0x320};
const int kPlatRigThrusterAxis[PLAT_RIG_THRUSTERS] = {0, 1, 2, 5, 6, 7, 3, 4};
const double kPlatRigPotBias[PLAT_RIG_THRUSTERS] = {0, 38, -43, -70, 268, 2, 44, 42};

namespace {

std::mutex gRigLock;
bool gInstalled = false;
Plat4I27* gMotorCards[PLAT_RIG_MOTOR_CARDS] = {};
PlatStepperCard* gStepperCards[PLAT_RIG_STEPPER_CARDS] = {};
PlatDm6210* gAnalogBoard = nullptr;

// One thruster: its axis's card and axis, and the azimuth it had at the
// axis's position 0 (set by PlatRigSetAzimuth).
struct Thruster {
    PlatStepperCard* card;
    int axis;
    double zero;
};
Thruster gThrusters[PLAT_RIG_THRUSTERS] = {};

double Azimuth(const Thruster* t) {
    PlatStepperAxisState s{};
    if (!t->card || PlatStepperGetAxis(t->card, t->axis, &s) != 0) return 0.0;
    return t->zero + PLAT_RIG_DEGREES_PER_STEP * double(s.position);
}

double PotVolts(int k, double azimuth) {
    double turned = std::fmod(azimuth + kPlatRigPotBias[k], 360.0);
    if (turned < 0) turned += 360.0;
    return PLAT_RIG_POT_OFFSET_V + PLAT_RIG_POT_SPAN_V * turned / 360.0;
}

// The analog board's source for channel 8 + k.
double Potentiometer(void* ctx, int channel) {
    const int k = channel - PLAT_RIG_POT_FIRST_CHANNEL;
    return PotVolts(k, Azimuth(static_cast<const Thruster*>(ctx)));
}

void RemoveLocked() {
    PlatDm6210Destroy(gAnalogBoard);
    gAnalogBoard = nullptr;
    for (Thruster& t : gThrusters) t = Thruster{};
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
    gAnalogBoard = PlatDm6210Create(PLAT_RIG_DM6210_BASE);
    if (!gAnalogBoard) {
        RemoveLocked();
        return -1;
    }
    PlatDm6210SetRange(gAnalogBoard, PLAT_DM6210_UNIPOLAR_10);
    for (int k = 0; k < PLAT_RIG_THRUSTERS; k++) {
        const int axis = kPlatRigThrusterAxis[k];
        gThrusters[k] = Thruster{gStepperCards[axis / PLAT_STEPPER_AXES], axis % PLAT_STEPPER_AXES, 0.0};
        PlatDm6210SetSource(gAnalogBoard, PLAT_RIG_POT_FIRST_CHANNEL + k, Potentiometer, &gThrusters[k]);
    }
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

PlatDm6210* PlatRigAnalogBoard(void) {
    std::lock_guard<std::mutex> g(gRigLock);
    return gAnalogBoard;
}

double PlatRigAzimuth(int thruster) {
    std::lock_guard<std::mutex> g(gRigLock);
    if (!gInstalled || thruster < 0 || thruster >= PLAT_RIG_THRUSTERS) return 0.0;
    return Azimuth(&gThrusters[thruster]);
}

double PlatRigPotentiometerVolts(int thruster) {
    std::lock_guard<std::mutex> g(gRigLock);
    if (!gInstalled || thruster < 0 || thruster >= PLAT_RIG_THRUSTERS) return 0.0;
    return PotVolts(thruster, Azimuth(&gThrusters[thruster]));
}

void PlatRigSetAzimuth(int thruster, double degrees) {
    std::lock_guard<std::mutex> g(gRigLock);
    if (!gInstalled || thruster < 0 || thruster >= PLAT_RIG_THRUSTERS) return;
    Thruster* t = &gThrusters[thruster];
    t->zero += degrees - Azimuth(t);
}
