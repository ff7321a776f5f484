// A variant of the test model paced by a KVT timer card: the counter block
// and the KVT synchronisation block (sfun_sync_kvt10p: the first PCI card of
// type 1, IRQ of the card, 1 us tick, high precision) as its two children.
// No rig model holds the synchronisation block; this one lets the step loop
// run on the card model in process.
#include <cstring>

#include "sfun_sync_kvt10p.h"
#include "simstruc.h"
#include "xelo_testmodel.h"

real_T XeloTest_rtP[3] = {1.0, 1.0, 1.0};
real_T XeloTest_rtB[1 + XELO_TESTMODEL_RECV_WIDTH];
real_T XeloTest_rtDWork[1];

int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

namespace {

SimStruct model;
ssMdlInfo info;
time_T taskTimes[1];
int_T sampleHits[1];
time_T sampleTimes[1];
time_T offsetTimes[1];
int_T sampleTimeTaskIDs[1];
SimStruct* children[2];

SimStruct counter;
time_T counterSampleTimes[1];
time_T counterOffsetTimes[1];
ssOutputPortInfo counterOutput;
const mxArray* counterParams[1];
ssDWorkRecord counterDWork;

// The synchronisation block's parameters: "0x0" (card index 0), IRQ choice
// 0, PCI, type 1, internal 1 us, no external clock, high precision.
const real_T kvtAddress[5] = {1.0, 3.0, '0', 'x', '0'};
const real_T kvtValues[6][3] = {{1, 1, 0}, {1, 1, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}};
SimStruct kvt;
time_T kvtSampleTimes[1];
time_T kvtOffsetTimes[1];
const mxArray* kvtParams[SFUN_SYNC_KVT10P_PARAMS];
alignas(8) int_T kvtIWork[20];

void Child(SimStruct* c, const char* name, const char* path, time_T* st, time_T* off) {
    memset(c, 0, sizeof *c);
    c->modelName = name;
    c->path = path;
    c->parent = &model;
    c->root = &model;
    c->mdlInfo = &info;
    c->sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    c->sizes.numSampleTimes = 1;
    c->stInfo.sampleTimes = st;
    c->stInfo.offsetTimes = off;
}

}  // namespace

SimStruct* XeloTest_1_sm_Master(void) {
    memset(&model, 0, sizeof model);
    memset(&info, 0, sizeof info);
    memset(XeloTest_rtB, 0, sizeof XeloTest_rtB);
    XeloTest_rtDWork[0] = 0.0;
    model.modelName = "XeloTestKvt_1_sm_Master";
    model.path = "XeloTestKvt_1_sm_Master";
    model.mdlInfo = &info;
    info.t = taskTimes;
    info.taskTimes = taskTimes;
    info.sampleHits = sampleHits;
    info.tStart = 0.0;
    info.tFinal = -1.0;
    info.stepSize = 0.005;
    info.fixedStepSize = 0.005;
    info.blockIO = XeloTest_rtB;
    info.defaultParam = XeloTest_rtP;
    info.solverMode = SOLVER_MODE_SINGLETASKING;
    model.stInfo.sampleTimes = sampleTimes;
    model.stInfo.offsetTimes = offsetTimes;
    model.stInfo.sampleTimeTaskIDs = sampleTimeTaskIDs;
    model.rootDWork = XeloTest_rtDWork;
    model.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    model.sizes.numSampleTimes = 1;
    model.sizes.numBlocks = 2;
    model.sizes.numSFcns = 2;
    model.sizes.numBlockIO = 1;
    model.sizes.numBlockParams = 3;
    model.sizes.checksums[0] = 0x5845544Bu;
    model.sizes.checksums[1] = 0x00000001u;
    model.sizes.checksums[2] = 0x00000002u;
    model.sizes.checksums[3] = 0x00000003u;
    model.childSfunctions = children;

    Child(&counter, "xelo_counter", "XeloTestKvt_1_sm_Master/Counter/S-Function", counterSampleTimes,
          counterOffsetTimes);
    children[0] = &counter;
    counter.portInfo.numOutputPorts = 1;
    counter.portInfo.outputs = &counterOutput;
    counterOutput = ssOutputPortInfo{1, SS_DOUBLE, 0, &XeloTest_rtB[0], 1, 0, 1, nullptr};
    counterParams[0] = rt_mxFromRecord(&XeloTest_rtP[0]);
    counter.sfcnParams.numParams = 1;
    counter.sfcnParams.params = counterParams;
    counterDWork = ssDWorkRecord{1, SS_DOUBLE, 0, &XeloTest_rtDWork[0], "count", 1};
    counter.sizes.numDWork = 1;
    counter.work.dWork = &counterDWork;
    xelo_counter(&counter);
    sfcnInitializeSizes(&counter);
    sfcnInitializeSampleTimes(&counter);
    counterSampleTimes[0] = 0.005;
    counterOffsetTimes[0] = 0.0;

    Child(&kvt, "sfun_sync_kvt10p", "XeloTestKvt_1_sm_Master/VeSyncKvtXp/S-Function", kvtSampleTimes, kvtOffsetTimes);
    children[1] = &kvt;
    kvtParams[0] = rt_mxFromRecord(kvtAddress);
    for (int i = 0; i < 6; i++) kvtParams[i + 1] = rt_mxFromRecord(kvtValues[i]);
    kvt.sfcnParams.numParams = SFUN_SYNC_KVT10P_PARAMS;
    kvt.sfcnParams.params = kvtParams;
    kvt.work.iWork = kvtIWork;
    sfun_sync_kvt10p(&kvt);
    sfcnInitializeSizes(&kvt);
    sfcnInitializeSampleTimes(&kvt);
    kvtSampleTimes[0] = 0.005;
    kvtOffsetTimes[0] = 0.0;
    return &model;
}

SimStruct* XeloModelRegistration(void) { return XeloTest_1_sm_Master(); }

void MdlInitializeSizes(void) {
    model.sizes.numContStates = 0;
    model.sizes.numY = 0;
    model.sizes.numU = 0;
    model.sizes.sysDirFeedThru = 0;
    model.sizes.numSampleTimes = 1;
    model.sizes.numBlocks = 2;
    model.sizes.numBlockIO = 1;
    model.sizes.numBlockParams = 3;
}

void MdlInitializeSampleTimes(void) {
    sampleTimes[0] = 0.005;
    offsetTimes[0] = 0.0;
    sampleTimeTaskIDs[0] = 0;
}

void MdlStart(void) {
    xeloSizeRTP = int_T(sizeof XeloTest_rtP);
    xeloSizeBlockIO = int_T(sizeof XeloTest_rtB);
    xeloSizeDwork = int_T(sizeof XeloTest_rtDWork);
    sfcnInitializeConditions(&counter);
    if (ssGetErrorStatus(&model) != nullptr) return;
    sfcnInitializeConditions(&kvt);
}

void MdlOutputs(int_T tid) {
    sfcnOutputs(&counter, tid);
    sfcnOutputs(&kvt, tid);
}

void MdlUpdate(int_T tid) { sfcnUpdate(&counter, tid); }

void MdlTerminate(void) {
    sfcnTerminate(&counter);
    sfcnTerminate(&kvt);
}
