// The simulated thruster rig on the port bus: the cards the rig programs'
// device blocks drive. Rig programs on the simulated back end install it
// from their one install point (models/common/rt_main.cpp, on XELO_SIM_RIG=1),
// and tests that need the whole rig install it themselves; PlatEnsureInit
// never does (other tests use these ports for their own models).
//
// What it holds:
// - The propellers: four 4I27 cards (card4i27_model.h) at 0x200, 0x210,
//   0x240, 0x250, two LM629-driven motors each (motor j is axis j mod 2 of
//   card j / 2).
// - The thruster orientation: three stepper cards (stepper_model.h) at 0x300,
//   0x310, 0x320, three axes each (axis i is axis i mod 3 of card i / 3).
// - The analog inputs: a DM6210 board (dm6210_model.h) at 0x350, jumpered
//   for 0 to 10 V. Thruster k's potentiometer is on channel 8 + k and reads
//   0.15 + 4.66 x ((x_k + bias_k) mod 360) / 360 volts, x_k the thruster's
//   azimuth in degrees and bias_k its mounting (kPlatRigPotBias); channels
//   0 to 7 read 0.
// - The thrusters: thruster k is turned by one stepper axis (axes 0 to 2
//   turn thrusters 0 to 2, axes 3 and 4 thrusters 6 and 7, axis 5 thruster
//   3, axes 6 and 7 thrusters 4 and 5; axis 8 turns nothing). Settings: a
//   step turns its thruster by PLAT_RIG_DEGREES_PER_STEP degrees, a forward
//   step (direction 0x4C) increases the azimuth, and the steps come at the
//   stepper card's pulse rate (PLAT_STEPPER_PULSE_HZ). Every azimuth is 0 at
//   install.
#pragma once
#include <cstdint>

#include "plat/card4i27_model.h"
#include "plat/dm6210_model.h"
#include "plat/stepper_model.h"

enum : int { PLAT_RIG_MOTOR_CARDS = 4, PLAT_RIG_STEPPER_CARDS = 3, PLAT_RIG_THRUSTERS = 8 };
enum : uint16_t { PLAT_RIG_DM6210_BASE = 0x350 };
enum : int { PLAT_RIG_POT_FIRST_CHANNEL = 8 };
constexpr double PLAT_RIG_DEGREES_PER_STEP = 1.0;
constexpr double PLAT_RIG_POT_OFFSET_V = 0.15;
constexpr double PLAT_RIG_POT_SPAN_V = 4.66;

// The base ports of the rig's cards.
extern const uint16_t kPlatRigMotorCardBase[PLAT_RIG_MOTOR_CARDS];
extern const uint16_t kPlatRigStepperCardBase[PLAT_RIG_STEPPER_CARDS];
// The stepper axis (0 to 8) of each thruster, and each potentiometer's
// mounting bias in degrees.
extern const int kPlatRigThrusterAxis[PLAT_RIG_THRUSTERS];
extern const double kPlatRigPotBias[PLAT_RIG_THRUSTERS];

// Puts the rig's cards on the bus. 0 (also when it is already installed), or
// -1 when a card's ports are taken or memory is short (nothing is left
// installed then).
int PlatRigInstall(void);
// Takes the rig off the bus and frees it (nothing when it is not installed).
void PlatRigRemove(void);

// The installed rig's motor card 0 to 3 and stepper card 0 to 2; null when
// the rig is not installed or the number is out of range.
Plat4I27* PlatRigMotorCard(int card);
PlatStepperCard* PlatRigStepperCard(int card);
// The installed rig's DM6210 board; null when the rig is not installed.
PlatDm6210* PlatRigAnalogBoard(void);

// Thruster k's azimuth in degrees now (its axis's steps so far), and the
// volts its potentiometer reads; 0 when the rig is not installed or k is
// out of range.
double PlatRigAzimuth(int thruster);
double PlatRigPotentiometerVolts(int thruster);
// Turns thruster k to an azimuth at once (for tests: a start away from 0),
// while no block runs.
void PlatRigSetAzimuth(int thruster, double degrees);
