// The test model "XeloTest_1_sm_Master": one parameter (a gain), one output
// (gain x steps taken), one child block (xelo_counter). Used by the
// executive's tests; not one of the rig's models.
#pragma once
#include "simstruc.h"

// The child block's registration: fills its method slots.
void xelo_counter(SimStruct* S);

// The model's data vectors.
extern real_T XeloTest_rtP[3];   // the gain as a 1 x 1 record
extern real_T XeloTest_rtB[1];   // the output
extern real_T XeloTest_rtDWork[1];  // the count

// The registration function, named after the model.
SimStruct* XeloTest_1_sm_Master(void);
