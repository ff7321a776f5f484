// A counter block for the test model: its output is the gain parameter
// times the number of steps taken; the count is its discrete state. Asked
// to (XELO_TESTMODEL_FAIL_START set), it fails its start.
#include <cstdlib>

#include "simstruc.h"
#include "xelo_testmodel.h"

namespace {

void mdlInitializeSizes(SimStruct* S) { ssSetNumSFcnParams(S, 1); }

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, INHERITED_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

void mdlInitializeConditions(SimStruct* S) {
    static_cast<real_T*>(ssGetDWork(S, 0))[0] = 0.0;
    if (getenv("XELO_TESTMODEL_FAIL_START")) ssSetErrorStatus(S, "xelo_counter: start failure requested");
}

void mdlOutputs(SimStruct* S, int_T) {
    const real_T gain = mxGetPr(ssGetSFcnParam(S, 0))[0];
    ssGetOutputPortRealSignal(S, 0)[0] = gain * static_cast<real_T*>(ssGetDWork(S, 0))[0];
}

void mdlUpdate(SimStruct* S, int_T) { static_cast<real_T*>(ssGetDWork(S, 0))[0] += 1.0; }

void mdlTerminate(SimStruct*) {}

}  // namespace

void xelo_counter(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions, mdlOutputs,
                                  mdlUpdate,          nullptr,                  mdlTerminate};
}
