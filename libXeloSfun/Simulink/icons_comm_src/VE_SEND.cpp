// The console send block: one input port of inherited width, no output, no
// states. Its start registers the input signals as the fixed signals of the
// acquisition group its parameter names (1 to 25); outputs and terminate do
// nothing, the acquisition reads the inputs through the registered pointers.
#include "VE_SEND.h"

#include <cmath>

#include "XeloAcquisition.h"
#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "XeloPrint.h"

#define TAG_FILE "VE_SEND"

// VE_NB_OUTPUTS is the trim module's (XeloMorvex.cpp).

namespace {

const char kParamCountError[] = "S-Function send needs 1 parameters.";
const char kPortError[] = "VE_SEND: the block has no input port";

// The group number of the parameter, truncated toward zero; 0 when it is
// missing, not a number or outside the int range (the start refuses 0).
int32_t GroupNumber(SimStruct* S) {
    const mxArray* p = ssGetSFcnParam(S, 0);
    if (p == nullptr || mxGetNumberOfElements(p) < 1) return 0;
    const real_T v = mxGetPr(p)[0];
    if (!std::isfinite(v) || v <= -1000.0 || v >= 1000.0) return 0;
    return int32_t(v);
}

void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, VE_SEND_NUM_PARAMS);
    if (ssGetSFcnParamsCount(S) != VE_SEND_NUM_PARAMS) {
        ssSetErrorStatus(S, kParamCountError);
        return;
    }
    if (ssGetErrorStatus(S) != nullptr) return;
    if (S->portInfo.numInputPorts < 1 || S->portInfo.inputs == nullptr) {
        ssSetErrorStatus(S, kPortError);
        return;
    }
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    ssSetNumSampleTimes(S, 1);
    S->portInfo.numInputPorts = 1;
    ssSetInputPortWidth(S, 0, DYNAMICALLY_SIZED);
    ssSetInputPortDirectFeedThrough(S, 0, 1);
    S->portInfo.numOutputPorts = 0;
    S->sizes.numIWork = VE_SEND_NUM_IWORK;
    S->sizes.numRWork = 0;
    S->sizes.numPWork = 0;
    S->sizes.numDWork = 0;
    S->sizes.numNonsampledZCs = 0;
    ssSetOptions(S, VE_SEND_OPTIONS);
}

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, FIXED_IN_MINOR_STEP_OFFSET);
}

// The block's start.
void mdlInitializeConditions(SimStruct* S) {
    const int32_t group = GroupNumber(S);
    const int_T width = S->portInfo.inputs ? ssGetInputPortWidth(S, 0) : 0;
    if (XeloMaster && morvexOnTarget && VE_NB_OUTPUTS != width) {
        XELO_ERR("SEND icon: Error (%d) Output number %d found by MorvexInit different from SEND configuration (%d).\n",
                 6, int(VE_NB_OUTPUTS), int(width));
        XeloSetErrorStatus(6, "VE_SEND");
        return;
    }
    if (group < 1 || group > XELO_ACQ_MONITORING_INDEX + 1) {
        XELO_ERR("Bad acquisition group number: %d", int(group));
        XeloSetErrorStatus(16, "VE_SEND");
        return;
    }
    int_T* iw = ssGetIWork(S);
    if (iw != nullptr) {
        for (int i = 0; i < VE_SEND_NUM_IWORK; ++i) iw[i] = 0;
        iw[1] = group;
    }
    double** signals = nullptr;
    if (width > 0 && S->portInfo.inputs[0].signalPtrs != nullptr)
        signals = const_cast<double**>(reinterpret_cast<const double* const*>(S->portInfo.inputs[0].signalPtrs));
    // A group that could not be registered (out of memory) would log nothing
    // and say nothing of it: the start stops here on the memory error status
    // instead (23, "Memory allocation error").
    if (XeloAcq_Register(signals, width < 0 ? 0 : int32_t(width), group - 1) != 0)
        XeloSetErrorStatus(23, "VE_SEND");
}

void mdlOutputs(SimStruct*, int_T) {}

void mdlTerminate(SimStruct*) {}

}  // namespace

void VE_SEND(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions,
                                  mdlOutputs,         nullptr,                  nullptr,
                                  mdlTerminate};
}
