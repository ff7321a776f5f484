// The three-rate test model "XeloThreeRate_1_sm_Master" (tasks at 1, 2 and 4
// base steps) that counts and checks the runs of each task, for the tests of
// the executive's multi-rate paths. Not one of the rig's models.
#pragma once
#include <atomic>

#include "simstruc.h"

enum : int_T {
    XELO_THREERATE_TASKS = 3,
    XELO_RATE_PARAM_WORDS = 6,  // a counter block's parameter record: 1 x 4 values
};

// Base steps per period of each task: 1, 2 and 4.
extern const int_T XeloThreeRate_Rates[XELO_THREERATE_TASKS];

// The model's data vectors. Each block's parameter record holds rows (1),
// columns (4), the gain, the delay in seconds, the first delayed run and the
// number of delayed runs.
extern real_T XeloThreeRate_rtP[XELO_THREERATE_TASKS * XELO_RATE_PARAM_WORDS];
extern real_T XeloThreeRate_rtB[XELO_THREERATE_TASKS];      // gain x runs so far, per task
extern real_T XeloThreeRate_rtDWork[XELO_THREERATE_TASKS];  // runs so far, per task

// Per task: runs of its outputs and of its update, and runs whose task time
// was not run number x period. Written by the task's own thread.
extern std::atomic<int32_T> XeloThreeRate_OutputsRuns[XELO_THREERATE_TASKS];
extern std::atomic<int32_T> XeloThreeRate_UpdateRuns[XELO_THREERATE_TASKS];
extern std::atomic<int32_T> XeloThreeRate_TimeErrors[XELO_THREERATE_TASKS];

// Builds the model afresh on a base step in seconds (counters and states
// cleared, no delays, single-tasking). Its SimStruct.
SimStruct* XeloThreeRate_Build(double baseStep);
// The registration function, named after the model: the base step is
// XELO_THREERATE_STEP_MS milliseconds (1 or 10; 10 when unset or other).
SimStruct* XeloThreeRate_1_sm_Master(void);
// Makes task sleep the given seconds in its outputs on runs first to
// first + runs - 1 (counted from 0). Nothing for a task out of range.
void XeloThreeRate_SetDelay(int_T task, double seconds, int_T first, int_T runs);

// The counter block's registration: fills its method slots.
void xelo_rate_counter(SimStruct* S);
