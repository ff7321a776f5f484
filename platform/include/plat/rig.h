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
// - The analog inputs and the thrusters' potentiometers are not on it yet.
#pragma once
#include <cstdint>

#include "plat/card4i27_model.h"
#include "plat/stepper_model.h"

enum : int { PLAT_RIG_MOTOR_CARDS = 4, PLAT_RIG_STEPPER_CARDS = 3 };

// The base ports of the rig's cards.
extern const uint16_t kPlatRigMotorCardBase[PLAT_RIG_MOTOR_CARDS];
extern const uint16_t kPlatRigStepperCardBase[PLAT_RIG_STEPPER_CARDS];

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
