// The DM6210 analog input block's S-function: sizes, sample time, the start
// (work record from the parameters, then XeloInit_dm6210_AIn) and the output
// method. A failed start is reported through the executive's error status
// ("sfun_dm6210_ain", 3), never the model's, so the model's later blocks
// still start; the block's methods then leave the board alone.
#include "sfun_dm6210_ain.h"

#include <cmath>

#include "XeloGlobals.h"
#include "XeloIOUtil.h"
#include "XeloPrint.h"
#include "dm6210_AIn_misc.h"

#define TAG_FILE "sfun_dm6210_ain"

namespace {

// A parameter's first value truncated toward zero to 32 bits: NaN and an
// empty parameter give 0, values past the range give +-0x7FFFFFFF.
int32_t ParamInt(SimStruct* S, int i) {
    const mxArray* p = ssGetSFcnParam(S, i);
    if (!p || mxGetNumberOfElements(p) < 1) return 0;
    const double x = mxGetPr(p)[0];
    if (std::isnan(x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    if (x <= -2147483647.0) return -2147483647;
    return int32_t(x);
}

Dm6210AInWork* Work(SimStruct* S) { return reinterpret_cast<Dm6210AInWork*>(ssGetIWork(S)); }

void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, SFUN_DM6210_AIN_PARAMS);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) {
        ssSetErrorStatus(S, "Needs 3 parameters");
        return;
    }
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);
    if (!ssSetNumInputPorts(S, 0)) return;
    if (!ssSetNumOutputPorts(S, 1)) return;
    if (ssGetOutputPortWidth(S, 0) <= 0) ssSetOutputPortWidth(S, 0, DYNAMICALLY_SIZED);
    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, DM6210_AIN_WORK_WORDS);
    ssSetNumPWork(S, 0);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
    ssSetOptions(S, SFUN_DM6210_AIN_OPTIONS);
}

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, CONTINUOUS_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, FIXED_IN_MINOR_STEP_OFFSET);
}

void StartFailed(Dm6210AInWork* work) {
    XELO_ERR("Ve DM6210 AIn icon: Initialization ERROR");
    XeloSetErrorStatus(DM6210_AIN_START_ERROR, "sfun_dm6210_ain");
    if (work) work->error = 1;
}

// The start, at the start time only: the work record from the output port
// and the parameters, then the board.
void mdlInitializeConditions(SimStruct* S) {
    if (ssGetT(S) != ssGetTStart(S)) return;
    Dm6210AInWork* work = Work(S);
    if (!work || ssGetNumOutputPorts(S) < 1) {
        StartFailed(work);
        return;
    }
    const int32_t width = ssGetOutputPortWidth(S, 0);
    real_T* outputs = ssGetOutputPortRealSignal(S, 0);
    work->count = uint8_t(width);
    char text[25] = {};
    const mxArray* address = ssGetSFcnParam(S, 0);
    if (address) mxGetString(address, text, sizeof text);
    work->base = int32_t(ascii_to_hexa(text));
    XELO_INFO(3, "Address: 0x%x", unsigned(work->base));
    const int32_t range = ParamInt(S, 1);
    work->range = range - 1;
    work->extIO = uint8_t(ParamInt(S, 2));
    if (Dm6210AInAttach(work, outputs, width) != 0 || XeloInit_dm6210_AIn(work) == -1) StartFailed(work);
}

void mdlOutputs(SimStruct* S, int_T) {
    Dm6210AInOutputs(Work(S));
}

void mdlTerminate(SimStruct*) {}

}  // namespace

void sfun_dm6210_ain(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions, mdlOutputs,
                                  nullptr,            nullptr,                  mdlTerminate};
}
