// The simulation structure that the Simulink stand-in hands to a host-side
// S-function, the accessors the S-function's methods call on it (ssGet... /
// ssSet...), and the method codes of the MEX entry point. Both sides are
// built from this header; a SimStruct records its own size so that the glue
// refuses one of another build. The setters never write outside the record:
// a port or sample-time index out of range sets the error status instead.
// Hazards: a SimStruct belongs to one simulation thread; nothing here locks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mex.h"

typedef double real_T;
typedef double time_T;
typedef float real32_T;
typedef int int_T;
typedef unsigned int uint_T;
typedef char char_T;
typedef unsigned char uchar_T;
typedef bool boolean_T;
typedef int32_t int32_T;
typedef uint32_t uint32_T;

// Data type codes of ports.
typedef int_T DTypeId;
enum : int_T {
    DYNAMICALLY_TYPED = -1,
    SS_DOUBLE = 0,
    SS_SINGLE = 1,
    SS_INT8 = 2,
    SS_UINT8 = 3,
    SS_INT16 = 4,
    SS_UINT16 = 5,
    SS_INT32 = 6,
    SS_UINT32 = 7,
    SS_BOOLEAN = 8,
    SS_NUM_BUILT_IN_DTYPE = 9,
};

typedef int_T Frame_T;
enum : int_T { FRAME_INHERITED = -1, FRAME_NO = 0, FRAME_YES = 1 };

typedef int_T CSignal_T;
enum : int_T { COMPLEX_INHERITED = -1, COMPLEX_NO = 0, COMPLEX_YES = 1 };

#define DYNAMICALLY_SIZED (-1)
#define INHERITED_SAMPLE_TIME (-1.0)

// A count the S-function has not declared yet (the stand-in's start value).
#define MEX_NOT_DECLARED (-1)

// Option bits of ssSetOptions.
enum : uint32_T {
    SS_OPTION_EXCEPTION_FREE_CODE = 0x00000002u,
    SS_OPTION_USE_TLC_WITH_ACCELERATOR = 0x00080000u,
    SS_OPTION_WORKS_WITH_CODE_REUSE = 0x20000000u,
};

// Room of a SimStruct: ports per direction, dimensions per port, sample times.
enum : int_T { MEX_MAX_PORTS = 8, MEX_MAX_DIMS = 4, MEX_MAX_SAMPLE_TIMES = 4 };

enum : uint32_T { MEX_SIMSTRUCT_MAGIC = 0x53534d58u };  // "XMSS"

// Dimensions of a port as the dimension setters take them.
struct DimsInfo_T {
    int_T width;
    int_T numDims;
    const int_T* dims;
};
#define DECL_AND_INIT_DIMSINFO(name) DimsInfo_T name = {DYNAMICALLY_SIZED, 1, nullptr}

// The MEX entry point's arguments: Simulink calls mexFunction with nlhs
// negative, the SimStruct in plhs[MEX_LHS_SIMSTRUCT] and, in
// prhs[MEX_RHS_METHOD], a 1 x 1 real double array holding the method code.
// A method's own arguments (port, proposal, task) are in SimStruct::call.
enum : int_T { MEX_LHS_SIMSTRUCT = 0, MEX_RHS_METHOD = 0 };

// The method codes, 101 to 142. A code the S-function has no method for does
// nothing; a code outside the range is an error.
enum : int_T {
    MEX_METHOD_FIRST = 101,
    MEX_METHOD_INITIALIZE_SIZES = 101,
    MEX_METHOD_INITIALIZE_SAMPLE_TIMES = 102,
    MEX_METHOD_INITIALIZE_CONDITIONS = 103,
    MEX_METHOD_START = 104,
    MEX_METHOD_OUTPUTS = 105,
    MEX_METHOD_UPDATE = 106,
    MEX_METHOD_DERIVATIVES = 107,
    MEX_METHOD_TERMINATE = 108,
    MEX_METHOD_CHECK_PARAMETERS = 109,
    MEX_METHOD_PROCESS_PARAMETERS = 110,
    MEX_METHOD_SET_INPUT_PORT_DIMENSION_INFO = 111,
    MEX_METHOD_SET_OUTPUT_PORT_DIMENSION_INFO = 112,
    MEX_METHOD_SET_DEFAULT_PORT_DIMENSION_INFO = 113,
    MEX_METHOD_SET_INPUT_PORT_WIDTH = 114,
    MEX_METHOD_SET_OUTPUT_PORT_WIDTH = 115,
    MEX_METHOD_SET_INPUT_PORT_SAMPLE_TIME = 116,
    MEX_METHOD_SET_OUTPUT_PORT_SAMPLE_TIME = 117,
    MEX_METHOD_SET_INPUT_PORT_DATA_TYPE = 118,
    MEX_METHOD_SET_OUTPUT_PORT_DATA_TYPE = 119,
    MEX_METHOD_SET_DEFAULT_PORT_DATA_TYPES = 120,
    MEX_METHOD_SET_INPUT_PORT_COMPLEX_SIGNAL = 121,
    MEX_METHOD_SET_OUTPUT_PORT_COMPLEX_SIGNAL = 122,
    MEX_METHOD_SET_DEFAULT_PORT_COMPLEX_SIGNALS = 123,
    MEX_METHOD_SET_INPUT_PORT_FRAME_DATA = 124,
    MEX_METHOD_SET_WORK_WIDTHS = 125,
    MEX_METHOD_ZERO_CROSSINGS = 126,
    MEX_METHOD_GET_TIME_OF_NEXT_VAR_HIT = 127,
    MEX_METHOD_RTW = 128,
    MEX_METHOD_ENABLE = 129,
    MEX_METHOD_DISABLE = 130,
    MEX_METHOD_PROJECTION = 131,
    MEX_METHOD_JACOBIAN = 132,
    MEX_METHOD_SIM_STATUS_CHANGE = 133,
    // 134 to 142 are reserved: no S-function has a method for them.
    MEX_METHOD_LAST = 142,
};

// One port as declared and as propagated.
struct MexPortInfo {
    int_T width;                // DYNAMICALLY_SIZED until known
    int_T numDims;
    int_T dims[MEX_MAX_DIMS];
    DTypeId dataType;
    CSignal_T complexSignal;
    Frame_T frameData;
    int_T directFeedThrough;    // inputs only
    int_T requiredContiguous;   // inputs only
    void* signal;               // the caller's buffer of width elements
};

// The arguments of the method being called.
struct MexMethodArgs {
    int_T port;
    DimsInfo_T dimsInfo;        // dimension proposals; dims points into dims below
    int_T dims[MEX_MAX_DIMS];
    DTypeId dataType;
    Frame_T frameData;
    CSignal_T complexSignal;
    int_T tid;
};

struct SimStruct {
    uint32_T magic;             // MEX_SIMSTRUCT_MAGIC
    uint32_T structSize;        // sizeof(SimStruct) of the caller's build
    const char_T* name;         // the block's S-function name
    const char_T* errorStatus;  // null while there is no error
    int_T declaring;            // 1 while mdlInitializeSizes runs: any dimensions are taken
    int_T portLimit;            // the most ports per direction the caller accepts (<= MEX_MAX_PORTS)
    int_T numSFcnParamsGiven;   // dialog parameters of the block
    const mxArray* const* sfcnParams;
    struct {
        int_T numSFcnParams;    // the dialog parameters the S-function expects
        int_T numContStates;
        int_T numDiscStates;
        int_T numInputPorts;
        int_T numOutputPorts;
        int_T numSampleTimes;
        int_T numRWork;
        int_T numIWork;
        int_T numPWork;
        int_T numModes;
        int_T numNonsampledZCs;
        uint32_T options;
    } sizes;
    MexPortInfo inputs[MEX_MAX_PORTS];
    MexPortInfo outputs[MEX_MAX_PORTS];
    time_T sampleTimes[MEX_MAX_SAMPLE_TIMES];
    time_T offsetTimes[MEX_MAX_SAMPLE_TIMES];
    real_T* discStates;
    real_T* contStates;
    real_T* rWork;
    int_T* iWork;
    void** pWork;
    int_T* modes;
    time_T t;                   // simulation time of the hit under way
    MexMethodArgs call;
};

// ---- Error status, name, parameters ----
static inline const char_T* ssGetErrorStatus(const SimStruct* S) { return S->errorStatus; }
static inline void ssSetErrorStatus(SimStruct* S, const char_T* message) { S->errorStatus = message; }
static inline const char_T* ssGetModelName(const SimStruct* S) { return S->name; }
static inline int_T ssGetNumSFcnParams(const SimStruct* S) { return S->sizes.numSFcnParams; }
static inline void ssSetNumSFcnParams(SimStruct* S, int_T n) { S->sizes.numSFcnParams = n; }
static inline int_T ssGetSFcnParamsCount(const SimStruct* S) { return S->numSFcnParamsGiven; }
static inline const mxArray* ssGetSFcnParam(const SimStruct* S, int_T i) {
    return (i >= 0 && i < S->numSFcnParamsGiven && S->sfcnParams) ? S->sfcnParams[i] : nullptr;
}

// ---- Sizes ----
static inline int_T ssGetNumContStates(const SimStruct* S) { return S->sizes.numContStates; }
static inline void ssSetNumContStates(SimStruct* S, int_T n) { S->sizes.numContStates = n; }
static inline int_T ssGetNumDiscStates(const SimStruct* S) { return S->sizes.numDiscStates; }
static inline void ssSetNumDiscStates(SimStruct* S, int_T n) { S->sizes.numDiscStates = n; }
static inline int_T ssGetNumSampleTimes(const SimStruct* S) { return S->sizes.numSampleTimes; }
static inline void ssSetNumSampleTimes(SimStruct* S, int_T n) { S->sizes.numSampleTimes = n; }
static inline int_T ssGetNumRWork(const SimStruct* S) { return S->sizes.numRWork; }
static inline void ssSetNumRWork(SimStruct* S, int_T n) { S->sizes.numRWork = n; }
static inline int_T ssGetNumIWork(const SimStruct* S) { return S->sizes.numIWork; }
static inline void ssSetNumIWork(SimStruct* S, int_T n) { S->sizes.numIWork = n; }
static inline int_T ssGetNumPWork(const SimStruct* S) { return S->sizes.numPWork; }
static inline void ssSetNumPWork(SimStruct* S, int_T n) { S->sizes.numPWork = n; }
static inline int_T ssGetNumModes(const SimStruct* S) { return S->sizes.numModes; }
static inline void ssSetNumModes(SimStruct* S, int_T n) { S->sizes.numModes = n; }
static inline int_T ssGetNumNonsampledZCs(const SimStruct* S) { return S->sizes.numNonsampledZCs; }
static inline void ssSetNumNonsampledZCs(SimStruct* S, int_T n) { S->sizes.numNonsampledZCs = n; }
static inline uint32_T ssGetOptions(const SimStruct* S) { return S->sizes.options; }
static inline void ssSetOptions(SimStruct* S, uint32_T options) { S->sizes.options = options; }

// ---- Ports ----
// The port record, or null (with the error status set) for an index out of range.
static inline MexPortInfo* MexInputPort(SimStruct* S, int_T port) {
    if (port < 0 || port >= S->sizes.numInputPorts || port >= MEX_MAX_PORTS) {
        S->errorStatus = "input port index out of range";
        return nullptr;
    }
    return &S->inputs[port];
}
static inline MexPortInfo* MexOutputPort(SimStruct* S, int_T port) {
    if (port < 0 || port >= S->sizes.numOutputPorts || port >= MEX_MAX_PORTS) {
        S->errorStatus = "output port index out of range";
        return nullptr;
    }
    return &S->outputs[port];
}

// Declares n ports; false (nothing changed) when the caller refuses the count.
static inline int_T MexSetNumPorts(SimStruct* S, int_T* count, int_T n) {
    const int_T limit = S->portLimit < MEX_MAX_PORTS ? S->portLimit : MEX_MAX_PORTS;
    if (n < 0 || n > limit) return 0;
    *count = n;
    return 1;
}
static inline int_T ssSetNumInputPorts(SimStruct* S, int_T n) { return MexSetNumPorts(S, &S->sizes.numInputPorts, n); }
static inline int_T ssSetNumOutputPorts(SimStruct* S, int_T n) { return MexSetNumPorts(S, &S->sizes.numOutputPorts, n); }
static inline int_T ssGetNumInputPorts(const SimStruct* S) { return S->sizes.numInputPorts; }
static inline int_T ssGetNumOutputPorts(const SimStruct* S) { return S->sizes.numOutputPorts; }

// Sets a port's dimensions. While the sizes are declared any well-formed
// dimensions are taken; afterwards a proposal must agree with what was
// declared (a dynamically sized width or dimension takes any value). A
// malformed or disagreeing one sets the error status and returns false.
static inline int_T MexSetPortDimensions(SimStruct* S, MexPortInfo* p, const DimsInfo_T* info) {
    if (p == nullptr) return 0;
    if (info == nullptr || info->numDims < 1 || info->numDims > MEX_MAX_DIMS ||
        (info->numDims > 1 && info->dims == nullptr)) {
        S->errorStatus = "malformed port dimensions";
        return 0;
    }
    int_T dims[MEX_MAX_DIMS];
    int_T product = 1;
    for (int_T i = 0; i < info->numDims; ++i) {
        dims[i] = info->dims ? info->dims[i] : info->width;
        if (dims[i] < 0 || product < 0) product = DYNAMICALLY_SIZED;
        else product *= dims[i];
    }
    if (info->width != DYNAMICALLY_SIZED && product != DYNAMICALLY_SIZED && info->width != product) {
        S->errorStatus = "port width disagrees with its dimensions";
        return 0;
    }
    if (!S->declaring && p->width != DYNAMICALLY_SIZED) {
        bool agrees = p->width == info->width && p->numDims == info->numDims;
        for (int_T i = 0; agrees && i < info->numDims; ++i)
            if (p->dims[i] != DYNAMICALLY_SIZED && p->dims[i] != dims[i]) agrees = false;
        if (!agrees) {
            S->errorStatus = "proposed port dimensions disagree with the declared ones";
            return 0;
        }
    }
    p->width = info->width;
    p->numDims = info->numDims;
    for (int_T i = 0; i < info->numDims; ++i) p->dims[i] = dims[i];
    return 1;
}
static inline int_T ssSetInputPortDimensionInfo(SimStruct* S, int_T port, const DimsInfo_T* info) {
    return MexSetPortDimensions(S, MexInputPort(S, port), info);
}
static inline int_T ssSetOutputPortDimensionInfo(SimStruct* S, int_T port, const DimsInfo_T* info) {
    return MexSetPortDimensions(S, MexOutputPort(S, port), info);
}
static inline int_T ssSetInputPortWidth(SimStruct* S, int_T port, int_T width) {
    const DimsInfo_T info = {width, 1, nullptr};
    return ssSetInputPortDimensionInfo(S, port, &info);
}
static inline int_T ssSetOutputPortWidth(SimStruct* S, int_T port, int_T width) {
    const DimsInfo_T info = {width, 1, nullptr};
    return ssSetOutputPortDimensionInfo(S, port, &info);
}
static inline int_T MexMatrixWidth(int_T m, int_T n) {
    return (m == DYNAMICALLY_SIZED || n == DYNAMICALLY_SIZED) ? DYNAMICALLY_SIZED : m * n;
}
static inline int_T ssSetInputPortMatrixDimensions(SimStruct* S, int_T port, int_T m, int_T n) {
    const int_T dims[2] = {m, n};
    const DimsInfo_T info = {MexMatrixWidth(m, n), 2, dims};
    return ssSetInputPortDimensionInfo(S, port, &info);
}
static inline int_T ssSetOutputPortMatrixDimensions(SimStruct* S, int_T port, int_T m, int_T n) {
    const int_T dims[2] = {m, n};
    const DimsInfo_T info = {MexMatrixWidth(m, n), 2, dims};
    return ssSetOutputPortDimensionInfo(S, port, &info);
}
static inline int_T ssGetInputPortWidth(SimStruct* S, int_T port) {
    const MexPortInfo* p = MexInputPort(S, port);
    return p ? p->width : 0;
}
static inline int_T ssGetOutputPortWidth(SimStruct* S, int_T port) {
    const MexPortInfo* p = MexOutputPort(S, port);
    return p ? p->width : 0;
}

// Data type, complexity, frame data: a data type outside the built-in ones,
// or a setting outside the three values, sets the error status.
static inline void MexSetPortDataType(SimStruct* S, MexPortInfo* p, DTypeId type) {
    if (p == nullptr) return;
    if (type < DYNAMICALLY_TYPED || type >= SS_NUM_BUILT_IN_DTYPE) {
        S->errorStatus = "unknown port data type";
        return;
    }
    p->dataType = type;
}
static inline void MexSetPortSetting(SimStruct* S, int_T* slot, int_T value) {
    if (value < -1 || value > 1) {
        S->errorStatus = "port setting outside inherited, no and yes";
        return;
    }
    *slot = value;
}
static inline void ssSetInputPortDataType(SimStruct* S, int_T port, DTypeId type) {
    MexSetPortDataType(S, MexInputPort(S, port), type);
}
static inline void ssSetOutputPortDataType(SimStruct* S, int_T port, DTypeId type) {
    MexSetPortDataType(S, MexOutputPort(S, port), type);
}
static inline void ssSetInputPortComplexSignal(SimStruct* S, int_T port, CSignal_T c) {
    MexPortInfo* p = MexInputPort(S, port);
    if (p) MexSetPortSetting(S, &p->complexSignal, c);
}
static inline void ssSetOutputPortComplexSignal(SimStruct* S, int_T port, CSignal_T c) {
    MexPortInfo* p = MexOutputPort(S, port);
    if (p) MexSetPortSetting(S, &p->complexSignal, c);
}
static inline void ssSetInputPortFrameData(SimStruct* S, int_T port, Frame_T f) {
    MexPortInfo* p = MexInputPort(S, port);
    if (p) MexSetPortSetting(S, &p->frameData, f);
}
static inline void ssSetOutputPortFrameData(SimStruct* S, int_T port, Frame_T f) {
    MexPortInfo* p = MexOutputPort(S, port);
    if (p) MexSetPortSetting(S, &p->frameData, f);
}
static inline void ssSetInputPortDirectFeedThrough(SimStruct* S, int_T port, int_T on) {
    MexPortInfo* p = MexInputPort(S, port);
    if (p) p->directFeedThrough = on;
}
static inline void ssSetInputPortRequiredContiguous(SimStruct* S, int_T port, int_T on) {
    MexPortInfo* p = MexInputPort(S, port);
    if (p) p->requiredContiguous = on;
}

// The signals: the port's buffer (inputs read as one array).
static inline const void* ssGetInputPortSignal(SimStruct* S, int_T port) {
    const MexPortInfo* p = MexInputPort(S, port);
    return p ? p->signal : nullptr;
}
static inline const real_T* ssGetInputPortRealSignal(SimStruct* S, int_T port) {
    return static_cast<const real_T*>(ssGetInputPortSignal(S, port));
}
static inline void* ssGetOutputPortSignal(SimStruct* S, int_T port) {
    MexPortInfo* p = MexOutputPort(S, port);
    return p ? p->signal : nullptr;
}
static inline real_T* ssGetOutputPortRealSignal(SimStruct* S, int_T port) {
    return static_cast<real_T*>(ssGetOutputPortSignal(S, port));
}

// ---- States, time, sample times ----
static inline real_T* ssGetRealDiscStates(SimStruct* S) { return S->discStates; }
static inline real_T* ssGetDiscStates(SimStruct* S) { return S->discStates; }
static inline time_T ssGetT(const SimStruct* S) { return S->t; }
static inline void ssSetSampleTime(SimStruct* S, int_T i, time_T t) {
    if (i < 0 || i >= MEX_MAX_SAMPLE_TIMES) {
        S->errorStatus = "sample time index out of range";
        return;
    }
    S->sampleTimes[i] = t;
}
static inline void ssSetOffsetTime(SimStruct* S, int_T i, time_T t) {
    if (i < 0 || i >= MEX_MAX_SAMPLE_TIMES) {
        S->errorStatus = "sample time index out of range";
        return;
    }
    S->offsetTimes[i] = t;
}
