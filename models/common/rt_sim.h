// The fixed-step timing engine every model is built with: sample hits of the
// model's tasks and the time of the next hit.
#pragma once
#include "simstruc.h"

// Sets the engine up from the model. Null, or the text of the failure.
const char* rt_InitTimingEngine(SimStruct* S);
// The time of the next sample hit of the base rate.
time_T rt_GetNextSampleHit(void);
// Advances the discrete tasks' sample hits and times by one base step.
void rt_UpdateDiscreteTaskSampleHits(SimStruct* S);
