// A variant of the test model paced by a KVT timer card: the counter block
// and the KVT synchronisation block (sfun_sync_kvt10p: the first PCI card of
// type 1, IRQ of the card, 1 us tick, high precision) as its two children.
// No rig model holds the synchronisation block; this one lets the step loop
// run on the card model in process.
#include <cstring>

#include "rt_model.h"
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
RtRootTimes times;
SimStruct* children[2];

XeloCounterChild counter;

// The synchronisation block's parameters: "0x0" (card index 0), IRQ choice
// 0, PCI, type 1, internal 1 us, no external clock, high precision.
const real_T kvtAddress[5] = {1.0, 3.0, '0', 'x', '0'};
const real_T kvtValues[6][3] = {{1, 1, 0}, {1, 1, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0}, {1, 1, 1}};
SimStruct kvt;
time_T kvtSampleTimes[1];
time_T kvtOffsetTimes[1];
const mxArray* kvtParams[SFUN_SYNC_KVT10P_PARAMS];
alignas(8) int_T kvtIWork[20];

}  // namespace

SimStruct* XeloTest_1_sm_Master(void) {
    memset(XeloTest_rtB, 0, sizeof XeloTest_rtB);
    XeloTest_rtDWork[0] = 0.0;
    rt_InitRootModel(&model, &info, &times, "XeloTestKvt_1_sm_Master", 0.005, XeloTest_rtB, XeloTest_rtP,
                     XeloTest_rtDWork);
    model.sizes.numBlocks = 2;
    model.sizes.numSFcns = 2;
    model.sizes.numBlockIO = 1;
    model.sizes.numBlockParams = 3;
    model.sizes.checksums[0] = 0x5845544Bu;
    model.sizes.checksums[1] = 0x00000001u;
    model.sizes.checksums[2] = 0x00000002u;
    model.sizes.checksums[3] = 0x00000003u;
    model.childSfunctions = children;

    XeloCounterChild_Register(&counter, &model, "XeloTestKvt_1_sm_Master/Counter/S-Function", 0.005);
    children[0] = &counter.S;

    rt_InitChildBlock(&kvt, &model, "sfun_sync_kvt10p", "XeloTestKvt_1_sm_Master/VeSyncKvtXp/S-Function",
                      kvtSampleTimes, kvtOffsetTimes);
    children[1] = &kvt;
    rt_SetChildParams(&kvt, kvtParams,
                      {kvtAddress, kvtValues[0], kvtValues[1], kvtValues[2], kvtValues[3], kvtValues[4], kvtValues[5]});
    kvt.work.iWork = kvtIWork;
    rt_RegisterChildAtRate(&kvt, sfun_sync_kvt10p, 0.005);
    return &model;
}

SimStruct* XeloModelRegistration(void) { return XeloTest_1_sm_Master(); }

void MdlInitializeSizes(void) { rt_InitRootSizes(&model, 0, 2, 1, 3); }

void MdlInitializeSampleTimes(void) { rt_InitRootSampleTime(&times, 0.005); }

void MdlStart(void) {
    xeloSizeRTP = int_T(sizeof XeloTest_rtP);
    xeloSizeBlockIO = int_T(sizeof XeloTest_rtB);
    xeloSizeDwork = int_T(sizeof XeloTest_rtDWork);
    sfcnInitializeConditions(&counter.S);
    if (ssGetErrorStatus(&model) != nullptr) return;
    sfcnInitializeConditions(&kvt);
}

void MdlOutputs(int_T tid) {
    sfcnOutputs(&counter.S, tid);
    sfcnOutputs(&kvt, tid);
}

void MdlUpdate(int_T tid) { sfcnUpdate(&counter.S, tid); }

void MdlTerminate(void) {
    sfcnTerminate(&counter.S);
    sfcnTerminate(&kvt);
}
