// The console receive block (RECV_Param): a child S-function of the model
// whose outputs are the signal values the console sends; the host link
// writes them through the return-signals service (Signals.h).
#pragma once
#include <cstdint>

#include "simstruc.h"

enum {
    RECV_PARAM_NUM_PARAMS = 2,  // width, initial values
    RECV_PARAM_OPTIONS = 2,     // the console blocks' options word
};

// Fills the block's method slots (sizes, sample times, start, outputs,
// terminate). Called by the model's registration function.
void RECV_Param(SimStruct* S);

// Of the trim tool, read by the block's start (morvexOnTarget, whether the
// tool is loaded, is XeloMorvex.h's): its input count, and the input vector
// the block publishes.
extern int32_t VE_NB_INPUTS;
extern double* VeVectPtrInp;
