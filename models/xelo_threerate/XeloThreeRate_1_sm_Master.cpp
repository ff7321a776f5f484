// The three-rate test model in the generated-code layout: registration builds
// the model and one counter block per task; a single-tasking call runs every
// block whose task has a hit, a multi-tasking call the block of its task.
#include <cstdlib>
#include <cstring>

#include "simstruc.h"
#include "xelo_threerate.h"

// Builds a static three-block model and drives its blocks through the Mdl entry points. One index
// links a task to its rate, block, output, state and parameter record. XeloThreeRate_Build wires
// the arrays together and must come first, because MdlInitializeSampleTimes reads the base step it
// stores and MdlStart, MdlOutputs, MdlUpdate and MdlTerminate walk the children it sets up. With a
// base step of 0.01 the blocks have periods of 0.01, 0.02 and 0.04.
const int_T XeloThreeRate_Rates[XELO_THREERATE_TASKS] = {1, 2, 4};

real_T XeloThreeRate_rtP[XELO_THREERATE_TASKS * XELO_RATE_PARAM_WORDS];
real_T XeloThreeRate_rtB[XELO_THREERATE_TASKS];
real_T XeloThreeRate_rtDWork[XELO_THREERATE_TASKS];
// Atomic because with one thread per rate the counts change in the task threads while another
// thread may read them.
std::atomic<int32_T> XeloThreeRate_OutputsRuns[XELO_THREERATE_TASKS];
std::atomic<int32_T> XeloThreeRate_UpdateRuns[XELO_THREERATE_TASKS];
std::atomic<int32_T> XeloThreeRate_TimeErrors[XELO_THREERATE_TASKS];

// These sizes are in bytes and stay 0 until MdlStart fills them.
int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

namespace {

constexpr int_T N = XELO_THREERATE_TASKS;

double gBaseStep = 0.01;

// There is one static instance, so a second build overwrites the model that an earlier call
// returned.
SimStruct model;
ssMdlInfo info;
time_T taskTimes[N];
int_T sampleHits[N];
time_T sampleTimes[N];
time_T offsetTimes[N];
int_T sampleTimeTaskIDs[N];

SimStruct child[N];
SimStruct* children[N];
time_T childSampleTimes[N][1];
time_T childOffsetTimes[N][1];
int_T childTaskIDs[N][1];
ssOutputPortInfo childOutput[N];
const mxArray* childParams[N][1];
ssDWorkRecord childDWork[N];

const char* const kChildPath[N] = {"XeloThreeRate_1_sm_Master/Rate1/S-Function",
                                   "XeloThreeRate_1_sm_Master/Rate2/S-Function",
                                   "XeloThreeRate_1_sm_Master/Rate4/S-Function"};

// Whether block st runs when the model is called for task tid.
bool Runs(int_T st, int_T tid) {
    // Multi-tasking compares only the indices. Single-tasking ignores tid and relies on the hit
    // flags being current before the call.
    if (info.solverMode == SOLVER_MODE_MULTITASKING) return st == tid;
    return sampleHits[st] != 0;
}

}  // namespace

// Resets run counts, outputs, states and parameters as well as the structures, so a delay or
// solver mode set earlier is lost and has to be set again afterwards.
SimStruct* XeloThreeRate_Build(double baseStep) {
    // Zero, negative and NaN steps all fail the comparison and fall back to 0.01.
    gBaseStep = baseStep > 0.0 ? baseStep : 0.01;
    memset(&model, 0, sizeof model);
    memset(&info, 0, sizeof info);
    for (int_T i = 0; i < N; i++) {
        XeloThreeRate_rtB[i] = 0.0;
        XeloThreeRate_rtDWork[i] = 0.0;
        XeloThreeRate_OutputsRuns[i].store(0);
        XeloThreeRate_UpdateRuns[i].store(0);
        XeloThreeRate_TimeErrors[i].store(0);
        real_T* p = &XeloThreeRate_rtP[i * XELO_RATE_PARAM_WORDS];
        p[0] = 1.0;  // rows
        p[1] = 4.0;  // columns
        p[2] = 1.0;  // gain
        p[3] = 0.0;  // delay (s)
        p[4] = 0.0;  // first delayed run
        p[5] = 0.0;  // delayed runs
    }

    model.modelName = "XeloThreeRate_1_sm_Master";
    model.path = "XeloThreeRate_1_sm_Master";
    model.mdlInfo = &info;
    // Both pointers share one array, so a task time written through either is seen through the
    // other.
    info.t = taskTimes;
    info.taskTimes = taskTimes;
    info.sampleHits = sampleHits;
    info.tStart = 0.0;
    info.tFinal = -1.0;
    info.stepSize = gBaseStep;
    info.fixedStepSize = gBaseStep;
    info.blockIO = XeloThreeRate_rtB;
    info.defaultParam = XeloThreeRate_rtP;
    // A caller that wants one thread per rate changes this after the build, since building puts it
    // back to single-tasking.
    info.solverMode = SOLVER_MODE_SINGLETASKING;
    model.stInfo.sampleTimes = sampleTimes;
    model.stInfo.offsetTimes = offsetTimes;
    model.stInfo.sampleTimeTaskIDs = sampleTimeTaskIDs;
    model.rootDWork = XeloThreeRate_rtDWork;
    model.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    model.sizes.numSampleTimes = N;
    model.sizes.numBlocks = N;
    model.sizes.numSFcns = N;
    model.sizes.numBlockIO = N;
    model.sizes.numBlockParams = N * XELO_RATE_PARAM_WORDS;
    model.sizes.checksums[0] = 0x58335254u;
    model.sizes.checksums[1] = 0x00000001u;
    model.sizes.checksums[2] = 0x00000002u;
    model.sizes.checksums[3] = 0x00000004u;
    model.childSfunctions = children;

    for (int_T i = 0; i < N; i++) {
        SimStruct& c = child[i];
        memset(&c, 0, sizeof c);
        children[i] = &c;
        c.modelName = "xelo_rate_counter";
        c.path = kChildPath[i];
        c.parent = &model;
        c.root = &model;
        c.mdlInfo = &info;
        c.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
        c.sizes.numSampleTimes = 1;
        c.stInfo.sampleTimes = childSampleTimes[i];
        c.stInfo.offsetTimes = childOffsetTimes[i];
        c.stInfo.sampleTimeTaskIDs = childTaskIDs[i];
        c.portInfo.numOutputPorts = 1;
        c.portInfo.outputs = &childOutput[i];
        childOutput[i] = ssOutputPortInfo{1, SS_DOUBLE, 0, &XeloThreeRate_rtB[i], 1, 0, 1, nullptr};
        childParams[i][0] = rt_mxFromRecord(&XeloThreeRate_rtP[i * XELO_RATE_PARAM_WORDS]);
        c.sfcnParams.numParams = 1;
        c.sfcnParams.params = childParams[i];
        childDWork[i] = ssDWorkRecord{1, SS_DOUBLE, 0, &XeloThreeRate_rtDWork[i], "runs", 1};
        c.sizes.numDWork = 1;
        c.work.dWork = &childDWork[i];

        // Registration comes before the two initialize calls, which work through the methods it
        // installs. The sample time is written after them so that it replaces whatever the block
        // chose itself.
        xelo_rate_counter(&c);
        sfcnInitializeSizes(&c);
        sfcnInitializeSampleTimes(&c);
        // each block runs at its task's rate
        childSampleTimes[i][0] = XeloThreeRate_Rates[i] * gBaseStep;
        childOffsetTimes[i][0] = 0.0;
        childTaskIDs[i][0] = i;
    }
    return &model;
}

SimStruct* XeloThreeRate_1_sm_Master(void) {
    const char* ms = getenv("XELO_THREERATE_STEP_MS");
    // Only a value that atoi reads as 1 selects the 1 ms step; "2", "10" or an unset variable
    // gives 10 ms.
    return XeloThreeRate_Build(ms && atoi(ms) == 1 ? 0.001 : 0.01);
}

SimStruct* XeloModelRegistration(void) { return XeloThreeRate_1_sm_Master(); }

// Writes into the task's own parameter record and ignores an index out of range. For example, (1,
// 0.1, 5, 1) delays task 1 by 0.1 s for one run, starting at run 5.
void XeloThreeRate_SetDelay(int_T task, double seconds, int_T first, int_T runs) {
    if (task < 0 || task >= N) return;
    real_T* p = &XeloThreeRate_rtP[task * XELO_RATE_PARAM_WORDS];
    p[3] = seconds;
    p[4] = first;
    p[5] = runs;
}

void MdlInitializeSizes(void) {
    model.sizes.numContStates = 0;
    model.sizes.numY = 0;
    model.sizes.numU = 0;
    model.sizes.sysDirFeedThru = 0;
    model.sizes.numSampleTimes = N;
    model.sizes.numBlocks = N;
    model.sizes.numBlockIO = N;
    model.sizes.numBlockParams = N * XELO_RATE_PARAM_WORDS;
}

// Fills the root's own table with the same periods the build gave the children; the two must
// agree.
void MdlInitializeSampleTimes(void) {
    for (int_T i = 0; i < N; i++) {
        sampleTimes[i] = XeloThreeRate_Rates[i] * gBaseStep;
        offsetTimes[i] = 0.0;
        sampleTimeTaskIDs[i] = i;
    }
}

void MdlStart(void) {
    xeloSizeRTP = int_T(sizeof XeloThreeRate_rtP);
    xeloSizeBlockIO = int_T(sizeof XeloThreeRate_rtB);
    xeloSizeDwork = int_T(sizeof XeloThreeRate_rtDWork);
    for (int_T i = 0; i < N; i++) sfcnInitializeConditions(&child[i]);
}

// The block gets its own index st, not tid: in a single-tasking call several blocks can run, and
// each needs its own task number.
void MdlOutputs(int_T tid) {
    for (int_T st = 0; st < N; st++)
        if (Runs(st, tid)) sfcnOutputs(&child[st], st);
}

// Selects blocks by the same test as MdlOutputs, so the hit flags must not change between the two
// calls of a step, or a block could update without having computed its output.
void MdlUpdate(int_T tid) {
    for (int_T st = 0; st < N; st++)
        if (Runs(st, tid)) sfcnUpdate(&child[st], st);
}

void MdlTerminate(void) {
    for (int_T i = 0; i < N; i++) sfcnTerminate(&child[i]);
}
