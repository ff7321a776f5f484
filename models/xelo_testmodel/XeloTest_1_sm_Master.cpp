// The test model in the generated-code layout: registration builds the model
// and its child blocks; the entry points call the children through their
// method slots in block order, and the start stops at the first block error.
#include <cstring>

#include "RECV_Param.h"
#include "VE_SEND.h"
#include "rt_model.h"
#include "simstruc.h"
#include "xelo_testmodel.h"

real_T XeloTest_rtP[3] = {1.0, 1.0, 2.0};
real_T XeloTest_rtB[1 + XELO_TESTMODEL_RECV_WIDTH];
real_T XeloTest_rtDWork[1];

int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

namespace {

SimStruct model;
ssMdlInfo info;
RtRootTimes times;

XeloCounterChild counter;
SimStruct* children[3];

// The console receive block: width 3, initial values 0 (constant records).
const real_T recvWidth[3] = {1.0, 1.0, double(XELO_TESTMODEL_RECV_WIDTH)};
const real_T recvInitial[2 + XELO_TESTMODEL_RECV_WIDTH] = {1.0, double(XELO_TESTMODEL_RECV_WIDTH), 0.0, 0.0, 0.0};
SimStruct recv;
time_T recvSampleTimes[1];
time_T recvOffsetTimes[1];
ssOutputPortInfo recvOutput;
const mxArray* recvParams[2];

// The console send block on acquisition group 1, fed by the counter's output.
const real_T sendGroup[3] = {1.0, 1.0, 1.0};
SimStruct send;
time_T sendSampleTimes[1];
time_T sendOffsetTimes[1];
ssInputPortInfo sendInput;
const real_T* sendSignals[1];
const mxArray* sendParams[1];
int_T sendIWork[VE_SEND_NUM_IWORK];

}  // namespace

SimStruct* XeloTest_1_sm_Master(void) {
    memset(XeloTest_rtB, 0, sizeof XeloTest_rtB);
    XeloTest_rtDWork[0] = 0.0;

    rt_InitRootModel(&model, &info, &times, "XeloTest_1_sm_Master", 0.1, XeloTest_rtB, XeloTest_rtP, XeloTest_rtDWork);
    model.sizes.numBlocks = 4;
    model.sizes.numSFcns = 3;
    model.sizes.numBlockIO = 2;
    model.sizes.numBlockParams = 3;
    model.sizes.checksums[0] = 0x5845544Cu;
    model.sizes.checksums[1] = 0x00000001u;
    model.sizes.checksums[2] = 0x00000002u;
    model.sizes.checksums[3] = 0x00000003u;
    model.childSfunctions = children;

    // The counter runs at the model's rate.
    XeloCounterChild_Register(&counter, &model, "XeloTest_1_sm_Master/Counter/S-Function", 0.1);
    children[0] = &counter.S;

    rt_InitChildBlock(&recv, &model, "RECV_Param", "XeloTest_1_sm_Master/VeRec/RECV_Param", recvSampleTimes,
                      recvOffsetTimes);
    children[1] = &recv;
    rt_SetChildOutput(&recv, &recvOutput, XELO_TESTMODEL_RECV_WIDTH, &XeloTest_rtB[1]);
    rt_SetChildParams(&recv, recvParams, {recvWidth, recvInitial});
    rt_RegisterChild(&recv, RECV_Param);

    rt_InitChildBlock(&send, &model, "VE_SEND", "XeloTest_1_sm_Master/VeSend/SEND", sendSampleTimes, sendOffsetTimes);
    children[2] = &send;
    sendSignals[0] = &XeloTest_rtB[0];
    rt_SetChildInput(&send, &sendInput, 1, sendSignals, 1);
    rt_SetChildParams(&send, sendParams, {sendGroup});
    send.work.iWork = sendIWork;
    rt_RegisterChild(&send, VE_SEND);
    ssSetInputPortWidth(&send, 0, 1);  // the width the counter's output gives it
    return &model;
}

SimStruct* XeloModelRegistration(void) { return XeloTest_1_sm_Master(); }

void MdlInitializeSizes(void) { rt_InitRootSizes(&model, 0, 4, 2, 3); }

void MdlInitializeSampleTimes(void) { rt_InitRootSampleTime(&times, 0.1); }

void MdlStart(void) {
    xeloSizeRTP = int_T(sizeof XeloTest_rtP);
    xeloSizeBlockIO = int_T(sizeof XeloTest_rtB);
    xeloSizeDwork = int_T(sizeof XeloTest_rtDWork);
    sfcnInitializeConditions(&counter.S);
    if (ssGetErrorStatus(&model) != nullptr) return;  // the first block error stops the start
    sfcnInitializeConditions(&recv);
    if (ssGetErrorStatus(&model) != nullptr) return;
    sfcnInitializeConditions(&send);
    if (ssGetErrorStatus(&model) != nullptr) return;
    XeloTest_RegisterBlobs();
}

void MdlOutputs(int_T tid) {
    sfcnOutputs(&counter.S, tid);
    sfcnOutputs(&recv, tid);
    sfcnOutputs(&send, tid);
}

void MdlUpdate(int_T tid) { sfcnUpdate(&counter.S, tid); }

void MdlTerminate(void) {
    sfcnTerminate(&counter.S);
    sfcnTerminate(&recv);
    sfcnTerminate(&send);
}
