// The counter block of the three-rate test model, one per task: counts its
// runs, checks each run's task time, and sleeps in the runs its parameters
// name (a task that overruns its period).
#include <cmath>

#include "plat/clock.h"
#include "simstruc.h"
#include "xelo_threerate.h"

namespace {

int_T Task(SimStruct* S) {
    int_T t = S->stInfo.sampleTimeTaskIDs ? S->stInfo.sampleTimeTaskIDs[0] : 0;
    return (t >= 0 && t < XELO_THREERATE_TASKS) ? t : 0;
}

real_T* Runs(SimStruct* S) { return static_cast<real_T*>(ssGetDWork(S, 0)); }

void mdlInitializeSizes(SimStruct* S) { ssSetNumSFcnParams(S, 1); }

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, INHERITED_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

void mdlInitializeConditions(SimStruct* S) { Runs(S)[0] = 0.0; }

void mdlOutputs(SimStruct* S, int_T) {
    const int_T task = Task(S);
    const real_T run = Runs(S)[0];
    const real_T* p = mxGetPr(ssGetSFcnParam(S, 0));  // gain, delay, first delayed run, delayed runs
    const time_T expected = run * ssGetSampleTime(S, 0) + ssGetOffsetTime(S, 0);
    if (std::fabs(ssGetTaskTime(S, task) - expected) > 1e-9) XeloThreeRate_TimeErrors[task].fetch_add(1);
    if (p[1] > 0.0 && run >= p[2] && run < p[2] + p[3]) PlatSleepNs(uint64_t(p[1] * 1e9));
    ssGetOutputPortRealSignal(S, 0)[0] = p[0] * run;
    XeloThreeRate_OutputsRuns[task].fetch_add(1);
}

void mdlUpdate(SimStruct* S, int_T) {
    Runs(S)[0] += 1.0;
    XeloThreeRate_UpdateRuns[Task(S)].fetch_add(1);
}

void mdlTerminate(SimStruct*) {}

}  // namespace

void xelo_rate_counter(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions, mdlOutputs,
                                  mdlUpdate,          nullptr,                  mdlTerminate};
}
