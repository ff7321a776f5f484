// The model side of a step: one step of a single-rate model and the time
// functions the executive hands to the step loop.
#include "XeloDataServices.h"
#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "XeloRtMainLoop.h"
#include "rt_onestep.h"
#include "XeloTasking.h"
#include "rt_sim.h"
#include "simstruc.h"

// One step of a single-rate model (also advanced this way by the trim engine).
void rt_OneStep(SimStruct* S) {
    ssSetTNextHit(S, rt_GetNextSampleHit());
    XeloMonitoring_LogStart(mon_compute_id);
    MdlOutputs(0);
    MdlUpdate(0);
    XeloMonitoring_LogStop(mon_compute_id);
    XeloUpdateSR();
    if (callAcq != 0 && trimming == 0.0) XeloAcq_Data(S, 1);
    rt_UpdateDiscreteTaskSampleHits(S);
    if (S->stInfo.sampleTimes && S->stInfo.sampleTimes[0] == 0.0) ssSetT(S, ssGetTNextHit(S));
}

// A model without continuous states: its time moves to the next hit.
void rt_UpdateContinuousStates_NCSTATE0(SimStruct* S) { ssSetT(S, ssGetTNextHit(S)); }

// The sub-rate task body of a single-rate model: nothing to run.
void rt_SubRate(void) {}

