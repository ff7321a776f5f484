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
//   XELO_LIEN_EXECUTE_IO_<node>  the same for the subsystem of that logical
//                           node alone, in the place of XELO_LIEN_EXECUTE_IO.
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
//                           An item may end in ":PERIOD", the link's sample
//                           time in seconds, a whole number of the model's
//                           steps (the model's step when left out): its block
//                           then runs only on its sample hits.
//   XELO_LIEN_STEP_<node>   the sample time in seconds of the subsystem of that
//                           logical node (0.001 when unset); the program finds
//                           its node by its executable's name in the node map.
//                           A receiver checks the stamps of a peer at another
//                           rate against the peer's sample time from here.
// Each subsystem runs its blocks on their hits in their order, so a list that
// puts its sends before its receives cannot wait on a peer that waits too.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "XeloGlobals.h"
#include "XeloIO.h"
#include "XeloNodeMap.h"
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
constexpr double kDefaultStep = 0.001;
XeloRtBlock gLinks[MAX_LINKS];
uint32_t gLinkHits[MAX_LINKS];  // a block runs on every gLinkHits[i]-th step, the first step included
int gLinkCount = 0;
int gLinksStarted = 0;  // the blocks run only once all started
double gStep = kDefaultStep;  // this subsystem's sample time
int gStepBad = 0;             // its XELO_LIEN_STEP_<node> was not a sample time

// The sample time of node's subsystem from XELO_LIEN_STEP_<node>: the default
// when unset, 0 when the text is not a positive number of seconds.
double StepOfNode(int node) {
    char name[40];
    snprintf(name, sizeof name, "XELO_LIEN_STEP_%d", node);
    const char* text = getenv(name);
    if (!text) return kDefaultStep;
    char* end = nullptr;
    const double v = strtod(text, &end);
    return end != text && *end == '\0' && v >= 1e-6 && v <= 1000.0 ? v : 0.0;
}

// This program's logical node: the first listed node whose executable is this
// program (the model's name in lower case); 0 when none is.
int OwnNode() {
    char program[sizeof XELO_LIEN_MODEL];
    for (size_t i = 0; i < sizeof program; i++) program[i] = char(tolower((unsigned char)XELO_LIEN_MODEL[i]));
    const LogicalNodeList nodes = GetAllLogicalNodesOfModel();
    for (int i = 0; i < XELO_MAX_NODES && nodes.node[i] != 0; i++) {
        const char* exe = GetExeNameFromLogNode(nodes.node[i]);
        if (exe && strcmp(exe, program) == 0) return nodes.node[i];
    }
    return 0;
}

// Whole steps of `step` in `period`: 1 or more, or 0 when it is not a whole number.
uint32_t WholeSteps(double period, double step) {
    const double r = period / step;
    const double k = floor(r + 0.5);
    return k >= 1.0 && k <= 1e6 && fabs(r - k) < 1e-6 ? uint32_t(k) : 0u;
}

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
        p += used;
        double period = gStep;
        if (*p == ':') {
            used = 0;
            if (sscanf(p + 1, "%lf%n", &period, &used) != 1) return -1;
            p += 1 + used;
        }
        const uint32_t hits = WholeSteps(period, gStep);
        if (hits == 0) return -1;
        gLinkHits[gLinkCount] = hits;
        XeloRtBlock& b = gLinks[gLinkCount++];
        b = XeloRtBlock{};
        b.send = strcmp(kind, "send") == 0;
        b.node = node;
        b.size = uint32_t(bytes);
        b.period = period;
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
    const int node = OwnNode();
    const double step = node ? StepOfNode(node) : kDefaultStep;
    gStepBad = step > 0.0 ? 0 : node;
    gStep = step > 0.0 ? step : kDefaultStep;
    model.modelName = XELO_LIEN_MODEL;
    model.path = XELO_LIEN_MODEL;
    model.mdlInfo = &info;
    info.t = taskTimes;
    info.taskTimes = taskTimes;
    info.sampleHits = sampleHits;
    info.tStart = 0.0;
    info.tFinal = -1.0;
    info.stepSize = gStep;
    info.fixedStepSize = gStep;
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
    counterSampleTimes[0] = gStep;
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
    sampleTimes[0] = gStep;
    offsetTimes[0] = 0.0;
    sampleTimeTaskIDs[0] = 0;
}

void MdlStart(void) {
    xeloSizeRTP = int_T(sizeof XeloLien_rtP);
    xeloSizeBlockIO = int_T(sizeof XeloLien_rtB);
    xeloSizeDwork = int_T(sizeof XeloLien_rtDWork);
    sfcnInitializeConditions(&counter);
    char ioName[40];
    snprintf(ioName, sizeof ioName, "XELO_LIEN_EXECUTE_IO_%d", int(XeloLogicalNode));
    const char* io = getenv(ioName) ? getenv(ioName) : getenv("XELO_LIEN_EXECUTE_IO");
    if (io && strcmp(io, "1") == 0) Register_CB_ExecuteIO(nullptr, ExecuteIo);
    gLinksStarted = 0;
    if (gStepBad) {
        gLinkCount = 0;
        ssSetErrorStatus(&model, "xelolien: XELO_LIEN_STEP_<node> is not a sample time in seconds");
        return;
    }
    if (ReadLinks(LinksText()) != 0) {
        gLinkCount = 0;
        ssSetErrorStatus(&model,
                         "xelolien: XELO_LIEN_LINKS is not a list of send:NODE:BYTES[:PERIOD] or recv:NODE:BYTES[:PERIOD] "
                         "(BYTES 8 or more, PERIOD whole steps)");
        return;
    }
    // the data links: each block registers its link on the real-time memory
    // in the list's order, before the status links are laid out
    if (gLinkCount == 0) return;
    if (!memRT || XeloRtBlocksStart(memRT, gLinks, gLinkCount) != 0) {
        ssSetErrorStatus(&model, "xelolien: a data link of XELO_LIEN_LINKS could not be registered");
        return;
    }
    // a peer at another rate stamps its messages in its own steps
    for (int i = 0; i < gLinkCount; i++) {
        const double peer = StepOfNode(gLinks[i].node);
        if (gLinks[i].send || !(peer > 0.0)) continue;
        const uint32_t longer = WholeSteps(gStep, peer), shorter = WholeSteps(peer, gStep);
        gLinks[i].peerSteps = longer ? longer : 1;
        gLinks[i].ownSteps = longer ? 1 : (shorter ? shorter : 1);
    }
    gLinksStarted = 1;
}

void MdlOutputs(int_T tid) {
    sfcnOutputs(&counter, tid);
    // the step number counts from 1: a block's hits are steps 1, 1 + hits, ...
    const double step = XeloStepNumber();
    for (int i = 0; gLinksStarted && i < gLinkCount; i++) {
        if (fmod(step - 1.0, double(gLinkHits[i])) != 0.0) continue;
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
