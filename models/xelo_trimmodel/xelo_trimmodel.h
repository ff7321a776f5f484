// The trim test model "XeloTrimTest_1_sm_Master": a model with continuous
// states for the trim engine and the modal analysis (none of the rig's
// models has any). A console receive block of width 3 gives the trim
// inputs u, a console send block on acquisition group 1 sends the three
// outputs y; the model's derivatives follow from its variant, which its
// outputs function evaluates (the fixed-step solver integrates nothing).
// Not one of the rig's models.
#pragma once
#include "simstruc.h"

enum { XELO_TRIMMODEL_INPUTS = 3, XELO_TRIMMODEL_OUTPUTS = 3, XELO_TRIMMODEL_MAX_STATES = 9 };

// The model's vectors: the continuous states and their derivatives, the
// console inputs and the outputs.
extern real_T XeloTrimTest_x[XELO_TRIMMODEL_MAX_STATES];
extern real_T XeloTrimTest_dX[XELO_TRIMMODEL_MAX_STATES];
extern real_T XeloTrimTest_u[XELO_TRIMMODEL_INPUTS];
extern real_T XeloTrimTest_y[XELO_TRIMMODEL_OUTPUTS];

// The model's function: derivatives and outputs of the present inputs and
// states, called once per model step.
typedef void (*XeloTrimTestScript)(const real_T* u, const real_T* x, real_T* dx, real_T* y);
extern XeloTrimTestScript XeloTrimTest_script;

// Chooses the variant: "cubic" (1 state: dx = u0 - x^3, y0 = x), "linear"
// (2 states: dx0 = u0 - x0, dx1 = x0 - 2 x1, y0 = x1), "nan" (the cubic
// whose output y0 is NaN from x = 1.5 on) or "aircraft" (the nine modal states about
// x = 1: dx = A (x - 1), A of chosen modes; y = the first three states).
// 0, or -1 for an unknown name (nothing changes). The program takes its
// variant from XELO_TRIMMODEL (cubic when unset).
int XeloTrimTest_SetVariant(const char* name);
// The number of continuous states of the chosen variant.
int XeloTrimTest_NumStates(void);
// The aircraft variant's state matrix, entry [r][c].
extern const real_T XeloTrimTest_A[9][9];

// The registration function, named after the model.
SimStruct* XeloTrimTest_1_sm_Master(void);
