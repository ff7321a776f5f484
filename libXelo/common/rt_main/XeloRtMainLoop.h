// The executive's step loop.
#pragma once

#include <cstdint>

struct TaskArgList;
struct SimStruct;

// Runs passes until the stop flag is set; leaves QZR mode on the way out.
void XeloExecutionMainLoop(TaskArgList* args);
// One step of a single-rate model (outputs, update, exchange, acquisition, times).
void rt_OneStep(SimStruct* model);
// The messages of the stopping state (and of a run stopped before its loop).
void XeloStopMessages(void);
// The step in whole microseconds, rounded half up (the whole part, plus 1
// when the remainder is 0.5 or more); a step past what 32 bits hold (an
// infinite one too) saturates at INT32_MAX or INT32_MIN, not a number gives 0.
int32_t XeloStepInMicroseconds(double seconds);
// The step of an auto-run's first run: step times TimeFactor, or step itself
// with a warning when TimeFactor is unset or not a number above 0 that keeps
// the step within 2^31 - 1 us. Prints the new step when it changed it.
double XeloAutoRunStep(double step);
