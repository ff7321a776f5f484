// The propeller block (sfun_motor): the S-function through which the rig
// model drives its eight propeller motors, each an LM629 on a 4I27 card
// (motor j is axis j mod 2 of card j / 2), and measures their speeds in rpm.
#pragma once
#include <cstdint>

#include "simstruc.h"

enum {
    SFUN_MOTOR_MOTORS = 8,
    SFUN_MOTOR_OPTIONS = 2,       // the block's options word
    SFUN_MOTOR_START_ERROR = 3,   // executive error status of a failed start
    SFUN_MOTOR_RUN_ERROR = 43,    // and of a card that stops answering in the run
};
// The longest the block waits for an LM629's busy flag before it takes the
// card for silent (its chips' longest command, the reset, takes 1.5 ms).
constexpr uint64_t kSfunMotorBusyBoundNs = 20000000;

// Fills the block's method slots. Called by the model's registration function.
void sfun_motor(SimStruct* S);

// Selects a card as the block does (0 to 3; another number selects card 0's
// base and prints the block's message) and returns the base port selected.
uint16_t sfun_motor_SelectCard(int card);
