// The console send block (VE_SEND, source "SEND"): a child S-function of the
// model whose input signals become the fixed signals of one acquisition
// group, which the acquisition returns to the console every step.
#pragma once
#include <cstdint>

#include "simstruc.h"

enum {
    VE_SEND_NUM_PARAMS = 1,  // the acquisition group number, 1 to 25
    VE_SEND_NUM_IWORK = 5,
    VE_SEND_OPTIONS = 2,     // the console blocks' options word
};

// Fills the block's method slots (sizes, sample times, start, outputs,
// terminate). Called by the model's registration function.
void VE_SEND(SimStruct* S);

// Of the trim tool (defined there): its output count, checked against the block's width.
extern int32_t VE_NB_OUTPUTS;
