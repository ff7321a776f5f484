// ferrant, the thrust rate-limit S-function, as Simulink on the host runs
// it: the methods declare the block (no parameters, 32 discrete states,
// inputs 3, 8, 8, outputs 8, 8, 16, one sample time of 0.1 s) and hand the
// port signals to the computation functions in ferrant_wrapper.cpp.
#define S_FUNCTION_NAME ferrant
#define S_FUNCTION_LEVEL 2
#include "simstruc.h"

#include "ferrant_wrapper.h"

namespace {

constexpr int_T kNumDiscStates = 32;
constexpr int_T kInputWidths[3] = {3, 8, 8};
constexpr int_T kOutputWidths[3] = {8, 8, 16};
constexpr time_T kSampleTime = 0.1;

// Declares the sizes; returns at once, leaving the rest undeclared, when the
// block has dialog parameters or Simulink refuses a port count.
void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, 0);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;  // Simulink reports the mismatch
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, kNumDiscStates);

    if (!ssSetNumInputPorts(S, 3)) return;
    for (int_T p = 0; p < 3; ++p) {
        ssSetInputPortWidth(S, p, kInputWidths[p]);
        ssSetInputPortDataType(S, p, SS_DOUBLE);
        ssSetInputPortComplexSignal(S, p, COMPLEX_NO);
        ssSetInputPortDirectFeedThrough(S, p, 1);
        ssSetInputPortRequiredContiguous(S, p, 1);  // each input read as one array
    }
    if (!ssSetNumOutputPorts(S, 3)) return;
    for (int_T p = 0; p < 3; ++p) {
        ssSetOutputPortWidth(S, p, kOutputWidths[p]);
        ssSetOutputPortDataType(S, p, SS_DOUBLE);
        ssSetOutputPortComplexSignal(S, p, COMPLEX_NO);
    }

    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, 0);
    ssSetNumPWork(S, 0);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
    ssSetOptions(S, SS_OPTION_WORKS_WITH_CODE_REUSE | SS_OPTION_EXCEPTION_FREE_CODE |
                        SS_OPTION_USE_TLC_WITH_ACCELERATOR);
}

#define MDL_SET_INPUT_PORT_DIMENSION_INFO
// Takes the dimensions Simulink proposes for the input port.
void mdlSetInputPortDimensionInfo(SimStruct* S, int_T port, const DimsInfo_T* dimsInfo) {
    ssSetInputPortDimensionInfo(S, port, dimsInfo);
}

#define MDL_SET_OUTPUT_PORT_DIMENSION_INFO
// Takes the dimensions Simulink proposes for the output port.
void mdlSetOutputPortDimensionInfo(SimStruct* S, int_T port, const DimsInfo_T* dimsInfo) {
    ssSetOutputPortDimensionInfo(S, port, dimsInfo);
}

#define MDL_SET_INPUT_PORT_FRAME_DATA
// Records the frame setting Simulink proposes for the input port.
void mdlSetInputPortFrameData(SimStruct* S, int_T port, Frame_T frameData) {
    ssSetInputPortFrameData(S, port, frameData);
}

// One sample time: 0.1 s, offset 0.
void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, kSampleTime);
    ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_SET_INPUT_PORT_DATA_TYPE
// Types the input port Simulink names with the type it proposes. (Typing
// port 0 whichever port is named would leave the named port untyped and
// retype port 0 behind Simulink's back; the block has one port of each kind,
// so for it the two agree.)
void mdlSetInputPortDataType(SimStruct* S, int_T port, DTypeId dataType) {
    ssSetInputPortDataType(S, port, dataType);
}

#define MDL_SET_OUTPUT_PORT_DATA_TYPE
// Types the output port Simulink names with the type it proposes (the named
// port, not port 0, as for the input).
void mdlSetOutputPortDataType(SimStruct* S, int_T port, DTypeId dataType) {
    ssSetOutputPortDataType(S, port, dataType);
}

#define MDL_SET_DEFAULT_PORT_DATA_TYPES
// Input port 0 and output port 0 default to double.
void mdlSetDefaultPortDataTypes(SimStruct* S) {
    ssSetInputPortDataType(S, 0, SS_DOUBLE);
    ssSetOutputPortDataType(S, 0, SS_DOUBLE);
}

#define MDL_INITIALIZE_CONDITIONS
// All 32 discrete states start at 0.
void mdlInitializeConditions(SimStruct* S) {
    real_T* xD = ssGetRealDiscStates(S);
    for (int_T i = 0; i < kNumDiscStates; ++i) xD[i] = 0.0;
}

// The hit's outputs from the inputs, the magnitude output's previous content
// and the states.
void mdlOutputs(SimStruct* S, int_T /*tid*/) {
    const real_T* u0 = ssGetInputPortRealSignal(S, 0);
    const real_T* u1 = ssGetInputPortRealSignal(S, 1);
    const real_T* u2 = ssGetInputPortRealSignal(S, 2);
    real_T* y0 = ssGetOutputPortRealSignal(S, 0);
    real_T* y1 = ssGetOutputPortRealSignal(S, 1);
    real_T* y2 = ssGetOutputPortRealSignal(S, 2);
    const real_T* xD = ssGetRealDiscStates(S);
    ferrant_Outputs_wrapper(u0, u1, u2, y0, y1, y2, xD);
}

#define MDL_UPDATE
// Keeps the hit's outputs as the states.
void mdlUpdate(SimStruct* S, int_T /*tid*/) {
    const real_T* u0 = ssGetInputPortRealSignal(S, 0);
    const real_T* u1 = ssGetInputPortRealSignal(S, 1);
    const real_T* u2 = ssGetInputPortRealSignal(S, 2);
    const real_T* y0 = ssGetOutputPortRealSignal(S, 0);
    const real_T* y1 = ssGetOutputPortRealSignal(S, 1);
    const real_T* y2 = ssGetOutputPortRealSignal(S, 2);
    real_T* xD = ssGetRealDiscStates(S);
    ferrant_Update_wrapper(u0, u1, u2, y0, y1, y2, xD);
}

void mdlTerminate(SimStruct* /*S*/) {}

}  // namespace

#include "sfunction_glue.h"
