// The simulation structure of a model and of each of its S-function blocks,
// as the generated code, the executive, the blocks and the trim engine use
// it, with the S-function method slots and the accessors block code calls
// (ssGet... / ssSet...). Process-private: native pointers throughout.
#pragma once
#include <cstddef>

#include "rt_mx.h"
#include "rtwtypes.h"

enum : int_T { SIMSTRUCT_VERSION_LEVEL2 = 0x4e20e5 };
enum : int_T { SOLVER_MODE_SINGLETASKING = 1, SOLVER_MODE_MULTITASKING = 2 };
#define INHERITED_SAMPLE_TIME (-1.0)
#define CONTINUOUS_SAMPLE_TIME (0.0)
#define FIXED_IN_MINOR_STEP_OFFSET (1.0)
#define DYNAMICALLY_SIZED (-1)

// Whether the solver is in a major or a minor time step (the model
// information's simTimeStep; the timing engine marks a major step).
enum SimTimeStep : int_T { MINOR_TIME_STEP = 0, MAJOR_TIME_STEP = 1 };

struct SimStruct;
typedef const real_T* const* InputRealPtrsType;

// An S-function's method slots, called by the model in a fixed order.
struct SFunctionMethods {
    void (*mdlInitializeSizes)(SimStruct* S);
    void (*mdlInitializeSampleTimes)(SimStruct* S);
    void (*mdlInitializeConditions)(SimStruct* S);
    void (*mdlOutputs)(SimStruct* S, int_T tid);
    void (*mdlUpdate)(SimStruct* S, int_T tid);
    void (*mdlDerivatives)(SimStruct* S);
    void (*mdlTerminate)(SimStruct* S);
};

struct ssInputPortInfo {
    int_T width;
    int_T dataTypeId;
    int_T complexSignal;
    InputRealPtrsType signalPtrs;  // one reference per element
    int_T connected;
    int_T frameData;
    int_T numDims;
    int_T* dims;
    int_T bufferDstPort;
    int_T directFeedThrough;
};

struct ssOutputPortInfo {
    int_T width;
    int_T dataTypeId;
    int_T complexSignal;
    void* signalVect;
    int_T connected;
    int_T frameData;
    int_T numDims;
    int_T* dims;
};

// A work record of a block: width elements of the type code at array.
struct ssDWorkRecord {
    int_T width;
    int_T dataTypeId;
    int_T complexSignal;
    void* array;
    const char_T* name;
    int_T usedAsDState;
};

// The model information record, shared by the model and its blocks.
struct ssMdlInfo {
    time_T* t;             // task times; t[0] is task 0's (the base rate's) time
    time_T tNextHit;       // time of the next sample hit
    time_T* taskTimes;     // per sample time
    int_T* sampleHits;     // per sample time: 1 when the task runs this step
    time_T tStart;
    time_T tFinal;
    time_T stepSize;
    time_T fixedStepSize;
    void* logInfo;
    void* blockIO;         // rtB
    void* defaultParam;    // rtP
    int_T solverMode;      // SOLVER_MODE_*
    const char_T* solverName;
    void* timingData;      // the timing engine's record; null when there is none
    int_T stopRequested;
    // The solver's and the timing's words that a snapshot saves and restores.
    int32_T solverWord;             // solver mode flags (4 bytes)
    real_T solverStopTime;          // (8 bytes)
    real_T solverTolerances[2];     // relative and absolute (16 bytes)
    real_T* solverExtra;            // the solver's extra doubles; null when none
    int_T numSolverExtra;
    int32_T solverRefineFactor;     // the word saved after the solver's name
    real_T* odeY;                   // the fixed-step ode solver's state (n doubles), null when none
    real_T* odeF[6];                // its stage derivatives (n doubles each, as many as the solver uses)
    uint8_T solverRecord[40];       // the solver's own record
    real_T* contStates;             // the continuous-state vector the solver integrates; null when none
    int32_T timingWords[3];         // saved with the fixed step size
    int32_T infoWord;               // saved after the parameters
    SimTimeStep simTimeStep;        // the time step the model and its blocks are in
};

struct ssSizes {
    int_T numContStates;
    int_T numY;
    int_T numU;
    int_T sysDirFeedThru;
    int_T numSampleTimes;
    int_T numBlocks;
    int_T numSFcns;
    int_T numBlockIO;
    int_T numBlockParams;
    uint32_T checksums[4];
    int_T simStructVer;
    int_T numNonsampledZCs;
    int_T numDWork;
    int_T numRWork;
    int_T numIWork;
    int_T numPWork;
    int_T numSFcnParams;  // parameters an S-function expects
    int_T numDiscStates;
    int_T numZCEvents;
    int_T numModes;
    int_T numAuxReals;    // doubles of the auxiliary state record's real table
    uint32_T options;     // the block's S-function options word (ssSetOptions)
};

// The auxiliary state record: a 12-byte head (the entry count of its two
// integer tables and two reserved words), the two tables, and a real table of
// ssSizes::numAuxReals doubles. A null table is left out of a snapshot.
struct ssAuxStateRecord {
    int32_T numEntries;
    int32_T reserved[2];
    int32_T* table1;
    int32_T* table2;
    real_T* reals;
};

// The identification record: seven words; word 2 says whether text is set.
struct ssIdRecord {
    int32_T word[7];
    const char_T* text;
};

struct SimStruct {
    const char_T* modelName;
    const char_T* path;
    SimStruct* parent;
    SimStruct* root;
    const char_T* errorStatus;  // null while there is no error; blocks set the root's
    ssSizes sizes;
    real_T* contStates;
    real_T* dX;
    struct {
        time_T* sampleTimes;
        time_T* offsetTimes;
        int_T* sampleTimeTaskIDs;
    } stInfo;
    ssMdlInfo* mdlInfo;
    void* rootDWork;
    SimStruct** childSfunctions;
    struct {
        int_T numInputPorts;
        ssInputPortInfo* inputs;
        int_T numOutputPorts;
        ssOutputPortInfo* outputs;
    } portInfo;
    struct {
        int_T numParams;
        const mxArray** params;
    } sfcnParams;
    struct {
        ssDWorkRecord* dWork;
        real_T* rWork;
        int_T* iWork;
        void** pWork;
        void* userData;
    } work;
    void* methods2;
    SFunctionMethods methods;
    // The rest of the state a snapshot saves (null or 0 when the model has none).
    real_T* modelInputs;           // sizes.numU doubles
    real_T* modelOutputs;          // sizes.numY doubles
    int32_T simStatusWords[2];     // the simulation time step and the solver-reset flag
    real_T* discStates;            // sizes.numDiscStates doubles
    boolean_T* contStateDisabled;  // one flag per continuous state
    int32_T* zcEvents;             // sizes.numZCEvents words
    real_T* nonsampledZCs;         // sizes.numNonsampledZCs values
    int32_T* nonsampledZCDirs;     // and their directions
    ssAuxStateRecord* auxState;
    int32_T* modeVector;           // sizes.numModes words
    int32_T sampleTimeRecord[3];   // the sample-time record's words
    int_T* sfcnParamTable2;        // the second parameter table (numParams words), null when none
    ssIdRecord idRecord;
};

// ---- Accessors (the names block code and generated code use) ----
static inline SimStruct* ssGetRootSS(SimStruct* S) { return S->root ? S->root : S; }
static inline SimStruct* ssGetParentSS(SimStruct* S) { return S->parent; }
static inline const char_T* ssGetModelName(SimStruct* S) { return S->modelName; }
static inline void ssSetModelName(SimStruct* S, const char_T* n) { S->modelName = n; }
static inline const char_T* ssGetPath(SimStruct* S) { return S->path; }
static inline void ssSetPath(SimStruct* S, const char_T* p) { S->path = p; }
static inline const char_T* ssGetErrorStatus(SimStruct* S) { return ssGetRootSS(S)->errorStatus; }
static inline void ssSetErrorStatus(SimStruct* S, const char_T* msg) { ssGetRootSS(S)->errorStatus = msg; }
static inline int_T ssGetVersion(SimStruct* S) { return S->sizes.simStructVer; }
static inline void ssSetVersion(SimStruct* S, int_T v) { S->sizes.simStructVer = v; }

static inline int_T ssGetNumContStates(SimStruct* S) { return S->sizes.numContStates; }
static inline void ssSetNumContStates(SimStruct* S, int_T n) { S->sizes.numContStates = n; }
static inline void ssSetNumDiscStates(SimStruct*, int_T) {}
static inline int_T ssGetNumSampleTimes(SimStruct* S) { return S->sizes.numSampleTimes; }
static inline void ssSetNumSampleTimes(SimStruct* S, int_T n) { S->sizes.numSampleTimes = n; }
static inline int_T ssGetNumSFcns(SimStruct* S) { return S->sizes.numSFcns; }
static inline int_T ssGetNumBlocks(SimStruct* S) { return S->sizes.numBlocks; }
static inline int_T ssGetNumBlockIO(SimStruct* S) { return S->sizes.numBlockIO; }
static inline int_T ssGetNumBlockParams(SimStruct* S) { return S->sizes.numBlockParams; }
static inline int_T ssGetNumSFcnParams(SimStruct* S) { return S->sizes.numSFcnParams; }
static inline void ssSetNumSFcnParams(SimStruct* S, int_T n) { S->sizes.numSFcnParams = n; }
static inline int_T ssGetSFcnParamsCount(SimStruct* S) { return S->sfcnParams.numParams; }
static inline const mxArray* ssGetSFcnParam(SimStruct* S, int_T i) {
    return (i >= 0 && i < S->sfcnParams.numParams) ? S->sfcnParams.params[i] : nullptr;
}
static inline const uint32_T* ssGetChecksums(SimStruct* S) { return S->sizes.checksums; }

static inline time_T ssGetT(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->t[0]; }
static inline void ssSetT(SimStruct* S, time_T t) { ssGetRootSS(S)->mdlInfo->t[0] = t; }
static inline time_T ssGetTaskTime(SimStruct* S, int_T tid) { return ssGetRootSS(S)->mdlInfo->t[tid]; }
static inline time_T ssGetTNextHit(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->tNextHit; }
static inline void ssSetTNextHit(SimStruct* S, time_T t) { ssGetRootSS(S)->mdlInfo->tNextHit = t; }
static inline time_T ssGetTStart(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->tStart; }
static inline void ssSetTStart(SimStruct* S, time_T t) { ssGetRootSS(S)->mdlInfo->tStart = t; }
static inline time_T ssGetTFinal(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->tFinal; }
static inline void ssSetTFinal(SimStruct* S, time_T t) { ssGetRootSS(S)->mdlInfo->tFinal = t; }
static inline time_T ssGetStepSize(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->stepSize; }
static inline time_T ssGetFixedStepSize(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->fixedStepSize; }
static inline const char_T* ssGetSolverName(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->solverName; }
static inline void ssSetSolverName(SimStruct* S, const char_T* n) { ssGetRootSS(S)->mdlInfo->solverName = n; }
static inline SimTimeStep ssGetSimTimeStep(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->simTimeStep; }
static inline void ssSetSimTimeStep(SimStruct* S, SimTimeStep s) { ssGetRootSS(S)->mdlInfo->simTimeStep = s; }
static inline int_T ssIsMajorTimeStep(SimStruct* S) { return ssGetSimTimeStep(S) == MAJOR_TIME_STEP; }
static inline int_T ssIsSampleHit(SimStruct* S, int_T st, int_T) {
    int_T* h = ssGetRootSS(S)->mdlInfo->sampleHits;
    return h ? h[st] : 1;
}

static inline time_T ssGetSampleTime(SimStruct* S, int_T i) { return S->stInfo.sampleTimes[i]; }
static inline void ssSetSampleTime(SimStruct* S, int_T i, time_T t) { S->stInfo.sampleTimes[i] = t; }
static inline time_T ssGetOffsetTime(SimStruct* S, int_T i) { return S->stInfo.offsetTimes[i]; }
static inline void ssSetOffsetTime(SimStruct* S, int_T i, time_T t) { S->stInfo.offsetTimes[i] = t; }

static inline int_T ssGetNumInputPorts(SimStruct* S) { return S->portInfo.numInputPorts; }
static inline int_T ssGetNumOutputPorts(SimStruct* S) { return S->portInfo.numOutputPorts; }
// The port count a block declares: 1, or 0 when the model gave the block
// fewer port records (its inputs or outputs array) than n.
static inline int_T ssSetNumInputPorts(SimStruct* S, int_T n) {
    if (n < 0 || (n > 0 && S->portInfo.inputs == nullptr)) return 0;
    S->portInfo.numInputPorts = n;
    return 1;
}
static inline int_T ssSetNumOutputPorts(SimStruct* S, int_T n) {
    if (n < 0 || (n > 0 && S->portInfo.outputs == nullptr)) return 0;
    S->portInfo.numOutputPorts = n;
    return 1;
}
static inline int_T ssGetInputPortWidth(SimStruct* S, int_T p) { return S->portInfo.inputs[p].width; }
static inline void ssSetInputPortWidth(SimStruct* S, int_T p, int_T w) { S->portInfo.inputs[p].width = w; }
static inline InputRealPtrsType ssGetInputPortRealSignalPtrs(SimStruct* S, int_T p) {
    return S->portInfo.inputs[p].signalPtrs;
}
static inline int_T ssGetOutputPortWidth(SimStruct* S, int_T p) { return S->portInfo.outputs[p].width; }
static inline void ssSetOutputPortWidth(SimStruct* S, int_T p, int_T w) { S->portInfo.outputs[p].width = w; }
static inline real_T* ssGetOutputPortRealSignal(SimStruct* S, int_T p) {
    return static_cast<real_T*>(S->portInfo.outputs[p].signalVect);
}
static inline void ssSetInputPortDirectFeedThrough(SimStruct* S, int_T p, int_T v) {
    S->portInfo.inputs[p].directFeedThrough = v;
}

static inline int_T ssGetNumDWork(SimStruct* S) { return S->sizes.numDWork; }
static inline void* ssGetDWork(SimStruct* S, int_T i) { return S->work.dWork[i].array; }
static inline int_T ssGetDWorkWidth(SimStruct* S, int_T i) { return S->work.dWork[i].width; }
static inline real_T* ssGetRWork(SimStruct* S) { return S->work.rWork; }
static inline int_T* ssGetIWork(SimStruct* S) { return S->work.iWork; }
static inline void** ssGetPWork(SimStruct* S) { return S->work.pWork; }
static inline void* ssGetUserData(SimStruct* S) { return S->work.userData; }
static inline void ssSetUserData(SimStruct* S, void* d) { S->work.userData = d; }

static inline SimStruct* ssGetSFunction(SimStruct* S, int_T i) { return S->childSfunctions[i]; }
static inline ssMdlInfo* ssGetMdlInfoPtr(SimStruct* S) { return S->mdlInfo; }
static inline int_T ssGetStopRequested(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->stopRequested; }
static inline void ssSetStopRequested(SimStruct* S, int_T v) { ssGetRootSS(S)->mdlInfo->stopRequested = v; }
static inline void* ssGetTimingData(SimStruct* S) { return ssGetRootSS(S)->mdlInfo->timingData; }
static inline void ssSetTimingData(SimStruct* S, void* td) { ssGetRootSS(S)->mdlInfo->timingData = td; }

static inline int_T ssGetNumDiscStates(SimStruct* S) { return S->sizes.numDiscStates; }
static inline real_T* ssGetDiscStates(SimStruct* S) { return S->discStates; }
static inline void ssSetDiscStates(SimStruct* S, real_T* x) { S->discStates = x; }
static inline real_T* ssGetContStates(SimStruct* S) { return S->contStates; }
static inline real_T* ssGetdX(SimStruct* S) { return S->dX; }
static inline int_T ssGetNumY(SimStruct* S) { return S->sizes.numY; }
static inline int_T ssGetNumU(SimStruct* S) { return S->sizes.numU; }
static inline int_T ssGetNumZCEvents(SimStruct* S) { return S->sizes.numZCEvents; }
static inline int_T ssGetNumNonsampledZCs(SimStruct* S) { return S->sizes.numNonsampledZCs; }
static inline int_T ssGetNumModes(SimStruct* S) { return S->sizes.numModes; }
static inline int32_T* ssGetModeVector(SimStruct* S) { return S->modeVector; }
static inline int_T ssGetNumRWork(SimStruct* S) { return S->sizes.numRWork; }
static inline void ssSetNumRWork(SimStruct* S, int_T n) { S->sizes.numRWork = n; }
static inline void ssSetNumIWork(SimStruct* S, int_T n) { S->sizes.numIWork = n; }
static inline void ssSetNumPWork(SimStruct* S, int_T n) { S->sizes.numPWork = n; }
static inline void ssSetNumDWork(SimStruct* S, int_T n) { S->sizes.numDWork = n; }
static inline void ssSetNumModes(SimStruct* S, int_T n) { S->sizes.numModes = n; }
static inline void ssSetNumNonsampledZCs(SimStruct* S, int_T n) { S->sizes.numNonsampledZCs = n; }
static inline uint32_T ssGetOptions(SimStruct* S) { return S->sizes.options; }
static inline void ssSetOptions(SimStruct* S, uint32_T options) { S->sizes.options = options; }
static inline int_T ssGetNumIWork(SimStruct* S) { return S->sizes.numIWork; }
static inline int_T ssGetNumPWork(SimStruct* S) { return S->sizes.numPWork; }

// The sizes record as 38 words, in the generated-code interface's order:
// continuous and discrete states, outputs, inputs, a reserved word, direct
// feed-through, sample times, blocks, block outputs, block parameters, the
// four checksum words, the structure version, non-sampled zero crossings,
// zero-crossing events, modes, real, integer, pointer and data work,
// S-function parameters, child S-functions, input and output ports, the
// auxiliary record's reals, then reserved words (0).
enum { SS_SIZES_WORDS = 38, SS_SIZES_CHECKSUM_FIRST = 10, SS_SIZES_CHECKSUM_LAST = 13 };
static inline void ssGetSizesWords(SimStruct* S, int32_T words[SS_SIZES_WORDS]) {
    const ssSizes& z = S->sizes;
    const int32_T w[SS_SIZES_WORDS] = {
        z.numContStates, z.numDiscStates, z.numY, z.numU, 0, z.sysDirFeedThru, z.numSampleTimes, z.numBlocks,
        z.numBlockIO, z.numBlockParams, int32_T(z.checksums[0]), int32_T(z.checksums[1]),
        int32_T(z.checksums[2]), int32_T(z.checksums[3]), z.simStructVer, z.numNonsampledZCs, z.numZCEvents,
        z.numModes, z.numRWork, z.numIWork, z.numPWork, z.numDWork, z.numSFcnParams, z.numSFcns,
        S->portInfo.numInputPorts, S->portInfo.numOutputPorts, z.numAuxReals};
    for (int i = 0; i < SS_SIZES_WORDS; i++) words[i] = w[i];
}

// Calls of the method slots (a missing slot does nothing).
static inline void sfcnInitializeSizes(SimStruct* S) { if (S->methods.mdlInitializeSizes) S->methods.mdlInitializeSizes(S); }
static inline void sfcnInitializeSampleTimes(SimStruct* S) { if (S->methods.mdlInitializeSampleTimes) S->methods.mdlInitializeSampleTimes(S); }
static inline void sfcnInitializeConditions(SimStruct* S) { if (S->methods.mdlInitializeConditions) S->methods.mdlInitializeConditions(S); }
static inline void sfcnOutputs(SimStruct* S, int_T tid) { if (S->methods.mdlOutputs) S->methods.mdlOutputs(S, tid); }
static inline void sfcnUpdate(SimStruct* S, int_T tid) { if (S->methods.mdlUpdate) S->methods.mdlUpdate(S, tid); }
static inline void sfcnDerivatives(SimStruct* S) { if (S->methods.mdlDerivatives) S->methods.mdlDerivatives(S); }
static inline void sfcnTerminate(SimStruct* S) { if (S->methods.mdlTerminate) S->methods.mdlTerminate(S); }

// ---- Model entry points (each model defines them) ----
void MdlInitializeSizes(void);
void MdlInitializeSampleTimes(void);
void MdlStart(void);
void MdlOutputs(int_T tid);
void MdlUpdate(int_T tid);
void MdlTerminate(void);

// The model's registration function, under a name every model program shares
// (the model's own name forwards to it).
SimStruct* XeloModelRegistration(void);

// The sizes of the model's data vectors in bytes, for snapshots and the
// parameter service.
extern int_T xeloSizeRTP;
extern int_T xeloSizeBlockIO;
extern int_T xeloSizeDwork;
