// Q7, the constant-matrix test S-function, as Simulink on the host runs it:
// no inputs, no states, one 4 x 4 real double output, sample-based, one
// sample time of 1.0 s; the output goes to Q7_Outputs_wrapper. Its library
// also holds builds of the QL0001 solver and of c2f, which it never calls.
#define S_FUNCTION_NAME Q7
#define S_FUNCTION_LEVEL 2
#include "simstruc.h"

#include "Q7_wrapper.h"

namespace {

constexpr time_T kSampleTime = 1.0;

// Declares the sizes; returns at once when the block has dialog parameters
// or Simulink refuses a port count.
void mdlInitializeSizes(SimStruct* S) {
    ssSetNumSFcnParams(S, 0);
    if (ssGetNumSFcnParams(S) != ssGetSFcnParamsCount(S)) return;  // Simulink reports the mismatch
    ssSetNumContStates(S, 0);
    ssSetNumDiscStates(S, 0);

    if (!ssSetNumInputPorts(S, 0)) return;
    if (!ssSetNumOutputPorts(S, 1)) return;
    DECL_AND_INIT_DIMSINFO(outputDimsInfo);
    outputDimsInfo.width = 4;
    ssSetOutputPortDimensionInfo(S, 0, &outputDimsInfo);
    ssSetOutputPortMatrixDimensions(S, 0, 4, 4);
    ssSetOutputPortFrameData(S, 0, FRAME_NO);
    ssSetOutputPortDataType(S, 0, SS_DOUBLE);
    ssSetOutputPortComplexSignal(S, 0, COMPLEX_NO);

    ssSetNumSampleTimes(S, 1);
    ssSetNumRWork(S, 0);
    ssSetNumIWork(S, 0);
    ssSetNumPWork(S, 0);
    ssSetNumModes(S, 0);
    ssSetNumNonsampledZCs(S, 0);
    ssSetOptions(S, SS_OPTION_WORKS_WITH_CODE_REUSE | SS_OPTION_EXCEPTION_FREE_CODE |
                        SS_OPTION_USE_TLC_WITH_ACCELERATOR);
}

// One sample time: 1.0 s, offset 0.
void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, kSampleTime);
    ssSetOffsetTime(S, 0, 0.0);
}

#define MDL_SET_OUTPUT_PORT_DATA_TYPE
// Types output port 0 (the only one) with the type Simulink proposes.
void mdlSetOutputPortDataType(SimStruct* S, int_T /*port*/, DTypeId dataType) {
    ssSetOutputPortDataType(S, 0, dataType);
}

#define MDL_SET_DEFAULT_PORT_DATA_TYPES
// Output port 0 defaults to double.
void mdlSetDefaultPortDataTypes(SimStruct* S) { ssSetOutputPortDataType(S, 0, SS_DOUBLE); }

// Prints the table and writes the matrix.
void mdlOutputs(SimStruct* S, int_T /*tid*/) { Q7_Outputs_wrapper(ssGetOutputPortRealSignal(S, 0)); }

void mdlTerminate(SimStruct* /*S*/) {}

}  // namespace

#include "sfunction_glue.h"
