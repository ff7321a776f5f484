// The timing engine of a single-rate model. Until the multi-rate engine
// lands, the base rate is the only task: each step moves its time on by the
// fixed step.
#include "rt_sim.h"

namespace {
SimStruct* gModel = nullptr;
time_T gNextHit = 0.0;
long long gTicks = 0;
}  // namespace

const char* rt_InitTimingEngine(SimStruct* S) {
    if (!S || !S->mdlInfo) return "no model information";
    if (ssGetNumSampleTimes(S) < 1) return "the model has no sample time";
    time_T step = S->mdlInfo->fixedStepSize;
    if (!(step > 0.0)) return "the fixed step size must be above 0";
    gModel = S;
    gTicks = 0;
    gNextHit = ssGetTStart(S) + step;
    return nullptr;
}

time_T rt_GetNextSampleHit(void) { return gNextHit; }

void rt_UpdateDiscreteTaskSampleHits(SimStruct* S) {
    if (!S || S != gModel) return;
    gTicks++;
    time_T step = S->mdlInfo->fixedStepSize;
    S->mdlInfo->t[0] = ssGetTStart(S) + time_T(gTicks) * step;
    gNextHit = ssGetTStart(S) + time_T(gTicks + 1) * step;
}
