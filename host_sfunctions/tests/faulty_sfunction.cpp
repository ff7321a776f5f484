// A test S-function that misbehaves on purpose, chosen by its one dialog
// parameter: 1 ends mdlOutputs in mexErrMsgTxt (and marks its state if it
// ever came back), 2 writes one element past its output, 3 sets the error
// status, 4 warns and prints and goes on. Output 0: 2 doubles; 1 state.
#define S_FUNCTION_NAME faulty
#define S_FUNCTION_LEVEL 2
#include "simstruc.h"

namespace {

void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, 1);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 1);
    if (!ssSetNumInputPorts(S, 0)) return;
    if (!ssSetNumOutputPorts(S, 1)) return;
    ssSetOutputPortWidth(S, 0, 2);
    ssSetOutputPortDataType(S, 0, SS_DOUBLE);
    ssSetOutputPortComplexSignal(S, 0, COMPLEX_NO);
    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, 0);
    ssSetNumPWork(S, 0);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
}

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, 0.5);
    ssSetOffsetTime(S, 0, 0.0);
}

void mdlOutputs(SimStruct* S, int_T /*tid*/) {
    const int mode = static_cast<int>(*mxGetPr(ssGetSFcnParam(S, 0)));
    real_T* y = ssGetOutputPortRealSignal(S, 0);
    real_T* xD = ssGetRealDiscStates(S);
    switch (mode) {
    case 1:
        mexErrMsgTxt("faulty: stopped in mdlOutputs");
        xD[0] = 1.0;  // never reached
        y[0] = 99.0;
        break;
    case 2:
        y[2] = 1.0;  // one past the port's width
        break;
    case 3:
        ssSetErrorStatus(S, "faulty: error status set");
        break;
    default:
        mexWarnMsgTxt("careful");
        mexPrintf("value %d\n", 42);
        y[0] = 7.0;
        break;
    }
}

void mdlTerminate(SimStruct* /*S*/) {}

}  // namespace

#include "sfunction_glue.h"
