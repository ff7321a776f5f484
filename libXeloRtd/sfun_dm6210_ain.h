// The DM6210 analog input block (sfun_dm6210_ain): reads up to 16 channels
// of the RTD DM6210 board and outputs them in volts, scanning in its output
// method or, for external I/O, in the executive's execute-I/O callback.
// Parameters: base address (text, hexadecimal), voltage range 1 to 3,
// external I/O (0 or not).
#pragma once

#include "simstruc.h"

enum {
    SFUN_DM6210_AIN_PARAMS = 3,
    SFUN_DM6210_AIN_OPTIONS = 18,  // the block's options word
};

// Fills the block's method slots. Called by the model's registration function.
void sfun_dm6210_ain(SimStruct* S);
