// The pre-run set-up that ends in the step loop.
#pragma once

struct SimStruct;

// Sets up the run and executes the step loop until the stop flag is set.
// 0, or non-zero when the set-up failed.
int XeloMainLoop(SimStruct** model, void (*contStates)(SimStruct*), void* discreteTime, void* sampleHit);
// An empty hook for debugging; 0.
int XeloDebug(void);
