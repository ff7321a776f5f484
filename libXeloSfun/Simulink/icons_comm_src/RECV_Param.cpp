// The console receive block: one output port whose width is its first
// parameter, no inputs, no states. Its start publishes the output vector as
// XeloRecvSimulinkData (written by the handler of host client 4), registers
// the console's signal bytes, publishes the vector to the trim tool and sets
// the initial outputs; outputs and terminate do nothing.
#include "RECV_Param.h"

#include <cmath>

#include "Signals.h"
#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "XeloPrint.h"

#define TAG_FILE "RECV_Param"

namespace {

const char kParamCountError[] = "RECV_Param: 2 parameters expected (width, initial values)";
const char kWidthError[] = "RECV_Param: the width (parameter 1) must be a whole number of at least 0";
const char kInitialError[] = "RECV_Param: parameter 2 holds fewer initial values than the width";
const char kPortError[] = "RECV_Param: the block has no output port";

// The width of parameter 1, or -1 when it is missing or not a count.
int_T Width(SimStruct* S) {
    const mxArray* p = ssGetSFcnParam(S, 0);
    if (p == nullptr || mxGetNumberOfElements(p) < 1) return -1;
    const real_T w = mxGetPr(p)[0];
    if (!std::isfinite(w) || w < 0.0 || w > 65535.0) return -1;
    return int_T(w);
}

void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, RECV_PARAM_NUM_PARAMS);
    if (ssGetSFcnParamsCount(S) != RECV_PARAM_NUM_PARAMS) return;  // the start reports it
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    const int_T width = Width(S);
    if (S->portInfo.numOutputPorts < 1 || S->portInfo.outputs == nullptr) {
        ssSetErrorStatus(S, kPortError);
        return;
    }
    if (width < 0) {
        ssSetErrorStatus(S, kWidthError);
        return;
    }
    S->portInfo.numInputPorts = 0;
    S->portInfo.numOutputPorts = 1;
    ssSetOutputPortWidth(S, 0, width);
    ssSetNumSampleTimes(S, 1);
    ssSetOptions(S, RECV_PARAM_OPTIONS);
    S->sizes.numDWork = 0;
    S->sizes.numRWork = 0;
    S->sizes.numIWork = 0;
    S->sizes.numPWork = 0;
    S->sizes.numNonsampledZCs = 0;
}

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, FIXED_IN_MINOR_STEP_OFFSET);
}

// The block's start.
void mdlInitializeConditions(SimStruct* S) {
    if (ssGetSFcnParamsCount(S) != RECV_PARAM_NUM_PARAMS) {
        ssSetErrorStatus(S, kParamCountError);
        return;
    }
    const int_T width = Width(S);
    if (width < 0) {
        ssSetErrorStatus(S, kWidthError);
        return;
    }
    if (S->portInfo.numOutputPorts < 1 || S->portInfo.outputs == nullptr) {
        ssSetErrorStatus(S, kPortError);
        return;
    }
    const mxArray* initial = ssGetSFcnParam(S, 1);
    if (initial == nullptr || mxGetNumberOfElements(initial) < width) {
        ssSetErrorStatus(S, kInitialError);
        return;
    }
    real_T* y = ssGetOutputPortRealSignal(S, 0);
    XeloRecvSimulinkData.count = width;
    XeloRecvSimulinkData.values = y;
    XeloRecvSimulinkData.active = 1;
    XeloReturnSignals_Register(int32_t(width) * 8);
    VeVectPtrInp = y;
    if (XeloMaster && morvexOnTarget && VE_NB_INPUTS != width) {
        XELO_ERR("RECV_Param icon: Error (%d) Input number %d found by MorvexInit different from RECV_PARAM "
                 "configuration (%d inputs).\n",
                 6, int(VE_NB_INPUTS), int(width));
        XeloSetErrorStatus(6, "RECV_Param");
        return;
    }
    if (ssGetT(S) == ssGetTStart(S)) {
        const real_T* v = mxGetPr(initial);
        for (int_T i = 0; i < width; ++i) y[i] = v[i];
    }
}

void mdlOutputs(SimStruct*, int_T) {}

void mdlTerminate(SimStruct*) {}

}  // namespace

void RECV_Param(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions,
                                  mdlOutputs,         nullptr,                  nullptr,
                                  mdlTerminate};
}
