// The executive's test model of several subsystems (not one of the rig's
// models): one source built as three programs, "XeloLien_1_sm_Master",
// "XeloLien_1_ss_One" and "XeloLien_1_ss_Two" (XELO_LIEN_MODEL names each),
// so that the subsystems of one model run as separate target programs. Each
// has one counter block (its output is the steps it took) and keeps in step
// with the others through the status word; data links, when a run asks for
// them, carry stamped messages between the subsystems besides.
//
// Per run, from the environment read at the start:
//   XELO_LIEN_EXECUTE_IO=1  registers an execute-I/O callback (the subsystem
//                           then has synchronised I/O for the clocking plan);
//                           it counts its calls in XeloLien_ExecuteIoCalls.
//   XELO_LIEN_LINKS         data links to the other subsystems,
//                           "send:NODE:BYTES,recv:NODE:BYTES,..." in
//                           registration order, each a send or receive block
//                           of BYTES (at least 8) at the model's step whose
//                           message carries the sender's step, checked by the
//                           receiver (a mismatch is error status 17).
//   XELO_LIEN_LINKS_<node>  the same for the subsystem of that logical node
//                           alone (the loader gives all programs one
//                           environment); it takes the place of
//                           XELO_LIEN_LINKS there.
// Each subsystem runs its blocks every step in their order, so a list that
// puts its sends before its receives cannot wait on a peer that waits too.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloRtBlocks.h"
#include "XeloRtShMem.h"
#include "simstruc.h"

#ifndef XELO_LIEN_MODEL
#error "XELO_LIEN_MODEL names the program's model"
#endif

real_T XeloLien_rtP[3] = {1.0, 1.0, 1.0};  // the counter's gain as a 1 x 1 record
real_T XeloLien_rtB[1];
real_T XeloLien_rtDWork[1];
long XeloLien_ExecuteIoCalls = 0;

int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

namespace {

// ---- The counter block ------------------------------------------------------------------
void CounterSizes(SimStruct* S) { ssSetNumSFcnParams(S, 1); }
void CounterSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, INHERITED_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}
void CounterStart(SimStruct* S) { static_cast<real_T*>(ssGetDWork(S, 0))[0] = 0.0; }
void CounterOutputs(SimStruct* S, int_T) {
    const real_T gain = mxGetPr(ssGetSFcnParam(S, 0))[0];
    ssGetOutputPortRealSignal(S, 0)[0] = gain * static_cast<real_T*>(ssGetDWork(S, 0))[0];
}
void CounterUpdate(SimStruct* S, int_T) { static_cast<real_T*>(ssGetDWork(S, 0))[0] += 1.0; }
void CounterTerminate(SimStruct*) {}

// ---- Per-run options --------------------------------------------------------------------
enum { MAX_LINKS = XELO_RT_BLOCK_MAX };
XeloRtBlock gLinks[MAX_LINKS];
int gLinkCount = 0;
int gLinksStarted = 0;  // the blocks run every step only once all started

// The links' text of this subsystem: XELO_LIEN_LINKS_<node>, else XELO_LIEN_LINKS.
const char* LinksText() {
    char name[40];
    snprintf(name, sizeof name, "XELO_LIEN_LINKS_%d", int(XeloLogicalNode));
    const char* own = getenv(name);
    return own ? own : getenv("XELO_LIEN_LINKS");
}

// A links' text into gLinks (not started, at the model's step). 0, or -1 for
// text that is not a list of links.
int ReadLinks(const char* text) {
    gLinkCount = 0;
    const char* p = text;
    while (p && *p) {
        char kind[8] = {};
        int node = 0, bytes = 0, used = 0;
        if (sscanf(p, "%7[a-z]:%d:%d%n", kind, &node, &bytes, &used) != 3 || gLinkCount >= MAX_LINKS) return -1;
        if ((strcmp(kind, "send") != 0 && strcmp(kind, "recv") != 0) || node < 1 || node > 22 ||
            bytes < XELO_RT_BLOCK_MIN_SIZE)
            return -1;
        XeloRtBlock& b = gLinks[gLinkCount++];
        b = XeloRtBlock{};
        b.send = strcmp(kind, "send") == 0;
        b.node = node;
        b.size = uint32_t(bytes);
        b.period = 0.001;
        p += used;
        if (*p == ',') p++;
        else if (*p) return -1;
    }
    return 0;
}

void ExecuteIo(void*) {
    XeloLien_ExecuteIoCalls++;
}

SimStruct model;
ssMdlInfo info;
time_T taskTimes[1];
int_T sampleHits[1];
time_T sampleTimes[1];
time_T offsetTimes[1];
int_T sampleTimeTaskIDs[1];

SimStruct counter;
SimStruct* children[1];
time_T counterSampleTimes[1];
time_T counterOffsetTimes[1];
ssOutputPortInfo counterOutput;
const mxArray* counterParams[1];
ssDWorkRecord counterDWork;

}  // namespace

SimStruct* XeloModelRegistration(void) {
    memset(&model, 0, sizeof model);
    memset(&info, 0, sizeof info);
    XeloLien_rtB[0] = 0.0;
    XeloLien_rtDWork[0] = 0.0;
    model.modelName = XELO_LIEN_MODEL;
    model.path = XELO_LIEN_MODEL;
    model.mdlInfo = &info;
    info.t = taskTimes;
    info.taskTimes = taskTimes;
    info.sampleHits = sampleHits;
    info.tStart = 0.0;
    info.tFinal = -1.0;
    info.stepSize = 0.001;
    info.fixedStepSize = 0.001;
    info.blockIO = XeloLien_rtB;
    info.defaultParam = XeloLien_rtP;
    info.solverMode = SOLVER_MODE_SINGLETASKING;
    model.stInfo.sampleTimes = sampleTimes;
    model.stInfo.offsetTimes = offsetTimes;
    model.stInfo.sampleTimeTaskIDs = sampleTimeTaskIDs;
    model.rootDWork = XeloLien_rtDWork;
    model.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    model.sizes.numSampleTimes = 1;
    model.sizes.numBlocks = 1;
    model.sizes.numSFcns = 1;
    model.sizes.numBlockIO = 1;
    model.sizes.numBlockParams = 3;
    model.sizes.checksums[0] = 0x4C49454Eu;
    model.childSfunctions = children;

    memset(&counter, 0, sizeof counter);
    children[0] = &counter;
    counter.modelName = "xelolien_counter";
    counter.path = XELO_LIEN_MODEL "/Counter/S-Function";
    counter.parent = &model;
    counter.root = &model;
    counter.mdlInfo = &info;
    counter.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    counter.sizes.numSampleTimes = 1;
    counter.stInfo.sampleTimes = counterSampleTimes;
    counter.stInfo.offsetTimes = counterOffsetTimes;
    counter.portInfo.numOutputPorts = 1;
    counter.portInfo.outputs = &counterOutput;
    counterOutput = ssOutputPortInfo{1, SS_DOUBLE, 0, &XeloLien_rtB[0], 1, 0, 1, nullptr};
    counterParams[0] = rt_mxFromRecord(&XeloLien_rtP[0]);
    counter.sfcnParams.numParams = 1;
    counter.sfcnParams.params = counterParams;
    counterDWork = ssDWorkRecord{1, SS_DOUBLE, 0, &XeloLien_rtDWork[0], "count", 1};
    counter.sizes.numDWork = 1;
    counter.work.dWork = &counterDWork;
    counter.methods = SFunctionMethods{CounterSizes,   CounterSampleTimes, CounterStart, CounterOutputs,
                                       CounterUpdate,  nullptr,            CounterTerminate};
    sfcnInitializeSizes(&counter);
    sfcnInitializeSampleTimes(&counter);
    counterSampleTimes[0] = 0.001;
    counterOffsetTimes[0] = 0.0;
    return &model;
}

void MdlInitializeSizes(void) {
    model.sizes.numContStates = 0;
    model.sizes.numY = 0;
    model.sizes.numU = 0;
    model.sizes.sysDirFeedThru = 0;
    model.sizes.numSampleTimes = 1;
    model.sizes.numBlocks = 1;
    model.sizes.numBlockIO = 1;
    model.sizes.numBlockParams = 3;
}

void MdlInitializeSampleTimes(void) {
    sampleTimes[0] = 0.001;
    offsetTimes[0] = 0.0;
    sampleTimeTaskIDs[0] = 0;
}

void MdlStart(void) {
    xeloSizeRTP = int_T(sizeof XeloLien_rtP);
    xeloSizeBlockIO = int_T(sizeof XeloLien_rtB);
    xeloSizeDwork = int_T(sizeof XeloLien_rtDWork);
    sfcnInitializeConditions(&counter);
    const char* io = getenv("XELO_LIEN_EXECUTE_IO");
    if (io && strcmp(io, "1") == 0) Register_CB_ExecuteIO(nullptr, ExecuteIo);
    gLinksStarted = 0;
    if (ReadLinks(LinksText()) != 0) {
        gLinkCount = 0;
        ssSetErrorStatus(&model,
                         "xelolien: XELO_LIEN_LINKS is not a list of send:NODE:BYTES or recv:NODE:BYTES (BYTES 8 or more)");
        return;
    }
    // the data links: each block registers its link on the real-time memory
    // in the list's order, before the status links are laid out
    if (gLinkCount == 0) return;
    if (!memRT || XeloRtBlocksStart(memRT, gLinks, gLinkCount) != 0) {
        ssSetErrorStatus(&model, "xelolien: a data link of XELO_LIEN_LINKS could not be registered");
        return;
    }
    gLinksStarted = 1;
}

void MdlOutputs(int_T tid) {
    sfcnOutputs(&counter, tid);
    for (int i = 0; gLinksStarted && i < gLinkCount; i++) {
        if (gLinks[i].send) XeloRtSendBlockOutputs(memRT, &gLinks[i]);
        else XeloRtRecvBlockOutputs(memRT, &gLinks[i]);  // a bad stamp sets error status 17
    }
}

void MdlUpdate(int_T tid) { sfcnUpdate(&counter, tid); }

void MdlTerminate(void) {
    sfcnTerminate(&counter);
    for (int i = 0; i < gLinkCount; i++) XeloRtBlockTerminate(&gLinks[i]);
    gLinkCount = 0;
    gLinksStarted = 0;
}
