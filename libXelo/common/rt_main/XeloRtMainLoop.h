// The executive's step loop.
#pragma once

struct TaskArgList;
struct SimStruct;

// Runs passes until the stop flag is set; leaves QZR mode on the way out.
void XeloExecutionMainLoop(TaskArgList* args);
// One step of a single-rate model (outputs, update, exchange, acquisition, times).
void rt_OneStep(SimStruct* model);
// The messages of the stopping state (and of a run stopped before its loop).
void XeloStopMessages(void);
// The step of an auto-run's first run: step times TimeFactor, or step itself
// with a warning when TimeFactor is unset or not a number above 0 that keeps
// the step within 2^31 - 1 us. Prints the new step when it changed it.
double XeloAutoRunStep(double step);
