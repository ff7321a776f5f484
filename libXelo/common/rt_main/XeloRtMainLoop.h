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
