// The MEX entry point of a host-side S-function: included once, at the end
// of the S-function's source, after its methods. It checks how it is called,
// then dispatches the method code through the S-function's table of methods.
// The S-function names itself with S_FUNCTION_NAME and says which optional
// methods it has with the MDL_... macros before this header; mdlInitializeSizes,
// mdlInitializeSampleTimes, mdlOutputs and mdlTerminate are always there.
// Hazards: mexErrMsgTxt never returns, so a refusal leaves the method at once.
#pragma once
#include <cmath>

#include "mex.h"
#include "simstruc.h"

#ifndef S_FUNCTION_NAME
#error "define S_FUNCTION_NAME before including sfunction_glue.h"
#endif
#define MEX_GLUE_TEXT2(x) #x
#define MEX_GLUE_TEXT(x) MEX_GLUE_TEXT2(x)
#define MEX_GLUE_NAME MEX_GLUE_TEXT(S_FUNCTION_NAME)

namespace {

typedef void (*MexGlueMethod)(SimStruct* S);

// One adapter per method: each takes the method's arguments from S->call.
void MexGlueInitializeSizes(SimStruct* S) { mdlInitializeSizes(S); }
void MexGlueInitializeSampleTimes(SimStruct* S) { mdlInitializeSampleTimes(S); }
void MexGlueOutputs(SimStruct* S) { mdlOutputs(S, S->call.tid); }
void MexGlueTerminate(SimStruct* S) { mdlTerminate(S); }
#ifdef MDL_INITIALIZE_CONDITIONS
void MexGlueInitializeConditions(SimStruct* S) { mdlInitializeConditions(S); }
#endif
#ifdef MDL_START
void MexGlueStart(SimStruct* S) { mdlStart(S); }
#endif
#ifdef MDL_UPDATE
void MexGlueUpdate(SimStruct* S) { mdlUpdate(S, S->call.tid); }
#endif
#ifdef MDL_SET_INPUT_PORT_DIMENSION_INFO
void MexGlueSetInputPortDimensionInfo(SimStruct* S) { mdlSetInputPortDimensionInfo(S, S->call.port, &S->call.dimsInfo); }
#endif
#ifdef MDL_SET_OUTPUT_PORT_DIMENSION_INFO
void MexGlueSetOutputPortDimensionInfo(SimStruct* S) { mdlSetOutputPortDimensionInfo(S, S->call.port, &S->call.dimsInfo); }
#endif
#ifdef MDL_SET_INPUT_PORT_FRAME_DATA
void MexGlueSetInputPortFrameData(SimStruct* S) { mdlSetInputPortFrameData(S, S->call.port, S->call.frameData); }
#endif
#ifdef MDL_SET_INPUT_PORT_DATA_TYPE
void MexGlueSetInputPortDataType(SimStruct* S) { mdlSetInputPortDataType(S, S->call.port, S->call.dataType); }
#endif
#ifdef MDL_SET_OUTPUT_PORT_DATA_TYPE
void MexGlueSetOutputPortDataType(SimStruct* S) { mdlSetOutputPortDataType(S, S->call.port, S->call.dataType); }
#endif
#ifdef MDL_SET_DEFAULT_PORT_DATA_TYPES
void MexGlueSetDefaultPortDataTypes(SimStruct* S) { mdlSetDefaultPortDataTypes(S); }
#endif

// The S-function's methods by code (index code - 101); null: no such method.
struct MexGlueTable {
    MexGlueMethod method[MEX_METHOD_LAST - MEX_METHOD_FIRST + 1];
};
constexpr MexGlueTable MexGlueBuildTable() {
    MexGlueTable t{};
    t.method[MEX_METHOD_INITIALIZE_SIZES - MEX_METHOD_FIRST] = MexGlueInitializeSizes;
    t.method[MEX_METHOD_INITIALIZE_SAMPLE_TIMES - MEX_METHOD_FIRST] = MexGlueInitializeSampleTimes;
#ifdef MDL_INITIALIZE_CONDITIONS
    t.method[MEX_METHOD_INITIALIZE_CONDITIONS - MEX_METHOD_FIRST] = MexGlueInitializeConditions;
#endif
#ifdef MDL_START
    t.method[MEX_METHOD_START - MEX_METHOD_FIRST] = MexGlueStart;
#endif
    t.method[MEX_METHOD_OUTPUTS - MEX_METHOD_FIRST] = MexGlueOutputs;
#ifdef MDL_UPDATE
    t.method[MEX_METHOD_UPDATE - MEX_METHOD_FIRST] = MexGlueUpdate;
#endif
    t.method[MEX_METHOD_TERMINATE - MEX_METHOD_FIRST] = MexGlueTerminate;
#ifdef MDL_SET_INPUT_PORT_DIMENSION_INFO
    t.method[MEX_METHOD_SET_INPUT_PORT_DIMENSION_INFO - MEX_METHOD_FIRST] = MexGlueSetInputPortDimensionInfo;
#endif
#ifdef MDL_SET_OUTPUT_PORT_DIMENSION_INFO
    t.method[MEX_METHOD_SET_OUTPUT_PORT_DIMENSION_INFO - MEX_METHOD_FIRST] = MexGlueSetOutputPortDimensionInfo;
#endif
#ifdef MDL_SET_INPUT_PORT_DATA_TYPE
    t.method[MEX_METHOD_SET_INPUT_PORT_DATA_TYPE - MEX_METHOD_FIRST] = MexGlueSetInputPortDataType;
#endif
#ifdef MDL_SET_OUTPUT_PORT_DATA_TYPE
    t.method[MEX_METHOD_SET_OUTPUT_PORT_DATA_TYPE - MEX_METHOD_FIRST] = MexGlueSetOutputPortDataType;
#endif
#ifdef MDL_SET_DEFAULT_PORT_DATA_TYPES
    t.method[MEX_METHOD_SET_DEFAULT_PORT_DATA_TYPES - MEX_METHOD_FIRST] = MexGlueSetDefaultPortDataTypes;
#endif
#ifdef MDL_SET_INPUT_PORT_FRAME_DATA
    t.method[MEX_METHOD_SET_INPUT_PORT_FRAME_DATA - MEX_METHOD_FIRST] = MexGlueSetInputPortFrameData;
#endif
    return t;
}
constexpr MexGlueTable kMexGlueMethods = MexGlueBuildTable();

}  // namespace

// Simulink's call: nlhs < 0, plhs[MEX_LHS_SIMSTRUCT] the SimStruct,
// prhs[MEX_RHS_METHOD] the method code. Any other call ends in mexErrMsgTxt.
extern "C" void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nlhs >= 0)
        mexErrMsgTxt(MEX_GLUE_NAME ": this MEX file is a Simulink S-function; it cannot be called from MATLAB "
                                   "(the output count must be negative)");
    if (plhs == nullptr || plhs[MEX_LHS_SIMSTRUCT] == nullptr)
        mexErrMsgTxt(MEX_GLUE_NAME ": called without a SimStruct");
    SimStruct* S = reinterpret_cast<SimStruct*>(plhs[MEX_LHS_SIMSTRUCT]);
    if (S->magic != MEX_SIMSTRUCT_MAGIC || S->structSize != sizeof(SimStruct))
        mexErrMsgTxt(MEX_GLUE_NAME ": the SimStruct passed is not one of this build");
    const mxArray* code = (nrhs > MEX_RHS_METHOD && prhs != nullptr) ? prhs[MEX_RHS_METHOD] : nullptr;
    if (code == nullptr || mxGetClassID(code) != mxDOUBLE_CLASS || mxIsComplex(code) || mxGetM(code) != 1 ||
        mxGetN(code) != 1 || mxGetPr(code) == nullptr)
        mexErrMsgTxt(MEX_GLUE_NAME ": called without a method code (a 1 x 1 real double)");
    const double value = *mxGetPr(code);
    if (!(value >= double(MEX_METHOD_FIRST) && value <= double(MEX_METHOD_LAST)) || value != std::floor(value))
        mexErrMsgTxt(MEX_GLUE_NAME ": method code outside 101 to 142");
    const MexGlueMethod method = kMexGlueMethods.method[static_cast<int>(value) - MEX_METHOD_FIRST];
    if (method != nullptr) method(S);
}
