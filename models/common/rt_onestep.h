// The model side of a step, as the entry and the executive call it.
#pragma once

struct SimStruct;

// One step of a single-rate model (also advanced this way by the trim engine).
void rt_OneStep(SimStruct* model);
// A model without continuous states: its time moves to the next hit.
void rt_UpdateContinuousStates_NCSTATE0(SimStruct* model);
// The sub-rate task body of a single-rate model: nothing to run.
void rt_SubRate(void);
