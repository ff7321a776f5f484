// The thruster-orientation stepper block (sfun_stepmotor): the S-function
// that turns the rig's thrusters; input i drives axis i mod 3 of stepper
// card i / 3 (cards at 0x300, 0x310, 0x320) with a count of steps per model
// step, its sign the direction.
#pragma once
#include <cstdint>

#include "simstruc.h"

enum {
    SFUN_STEPMOTOR_AXES = 9,
    SFUN_STEPMOTOR_OPTIONS = 2,      // the block's options word
    SFUN_STEPMOTOR_START_ERROR = 3,  // executive error status of a failed start
};

// Fills the block's method slots. Called by the model's registration function.
void sfun_stepmotor(SimStruct* S);

// Selects a card as the block does (0 to 2; another number selects 0x310 and
// prints the block's message) and returns the base port selected.
uint16_t sfun_stepmotor_SelectCard(int card);
