// The test model in the generated-code layout: registration builds the model
// and its child blocks; the entry points call the children through their
// method slots in block order, and the start stops at the first block error.
#include <cstring>

#include "RECV_Param.h"
#include "VE_SEND.h"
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
time_T taskTimes[1];
int_T sampleHits[1];
time_T sampleTimes[1];
time_T offsetTimes[1];
int_T sampleTimeTaskIDs[1];

SimStruct child;
SimStruct* children[3];
ssMdlInfo* childInfo;
time_T childSampleTimes[1];
time_T childOffsetTimes[1];
ssOutputPortInfo childOutput;
const mxArray* childParams[1];
ssDWorkRecord childDWork;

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
    memset(&model, 0, sizeof model);
    memset(&info, 0, sizeof info);
    memset(XeloTest_rtB, 0, sizeof XeloTest_rtB);
    XeloTest_rtDWork[0] = 0.0;

    model.modelName = "XeloTest_1_sm_Master";
    model.path = "XeloTest_1_sm_Master";
    model.mdlInfo = &info;
    info.t = taskTimes;
    info.taskTimes = taskTimes;
    info.sampleHits = sampleHits;
    info.tStart = 0.0;
    info.tFinal = -1.0;
    info.stepSize = 0.1;
    info.fixedStepSize = 0.1;
    info.blockIO = XeloTest_rtB;
    info.defaultParam = XeloTest_rtP;
    info.solverMode = SOLVER_MODE_SINGLETASKING;
    model.stInfo.sampleTimes = sampleTimes;
    model.stInfo.offsetTimes = offsetTimes;
    model.stInfo.sampleTimeTaskIDs = sampleTimeTaskIDs;
    model.rootDWork = XeloTest_rtDWork;
    model.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    model.sizes.numSampleTimes = 1;
    model.sizes.numBlocks = 4;
    model.sizes.numSFcns = 3;
    model.sizes.numBlockIO = 2;
    model.sizes.numBlockParams = 3;
    model.sizes.checksums[0] = 0x5845544Cu;
    model.sizes.checksums[1] = 0x00000001u;
    model.sizes.checksums[2] = 0x00000002u;
    model.sizes.checksums[3] = 0x00000003u;
    model.childSfunctions = children;

    memset(&child, 0, sizeof child);
    children[0] = &child;
    childInfo = &info;
    child.modelName = "xelo_counter";
    child.path = "XeloTest_1_sm_Master/Counter/S-Function";
    child.parent = &model;
    child.root = &model;
    child.mdlInfo = childInfo;
    child.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    child.sizes.numSampleTimes = 1;
    child.stInfo.sampleTimes = childSampleTimes;
    child.stInfo.offsetTimes = childOffsetTimes;
    child.portInfo.numOutputPorts = 1;
    child.portInfo.outputs = &childOutput;
    childOutput = ssOutputPortInfo{1, SS_DOUBLE, 0, &XeloTest_rtB[0], 1, 0, 1, nullptr};
    childParams[0] = rt_mxFromRecord(&XeloTest_rtP[0]);
    child.sfcnParams.numParams = 1;
    child.sfcnParams.params = childParams;
    childDWork = ssDWorkRecord{1, SS_DOUBLE, 0, &XeloTest_rtDWork[0], "count", 1};
    child.sizes.numDWork = 1;
    child.work.dWork = &childDWork;

    xelo_counter(&child);
    sfcnInitializeSizes(&child);
    sfcnInitializeSampleTimes(&child);
    // Every block runs at the model's rate.
    childSampleTimes[0] = 0.1;
    childOffsetTimes[0] = 0.0;

    memset(&recv, 0, sizeof recv);
    children[1] = &recv;
    recv.modelName = "RECV_Param";
    recv.path = "XeloTest_1_sm_Master/VeRec/RECV_Param";
    recv.parent = &model;
    recv.root = &model;
    recv.mdlInfo = &info;
    recv.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    recv.sizes.numSampleTimes = 1;
    recv.stInfo.sampleTimes = recvSampleTimes;
    recv.stInfo.offsetTimes = recvOffsetTimes;
    recv.portInfo.numOutputPorts = 1;
    recv.portInfo.outputs = &recvOutput;
    recvOutput = ssOutputPortInfo{XELO_TESTMODEL_RECV_WIDTH, SS_DOUBLE, 0, &XeloTest_rtB[1], 1, 0, 1, nullptr};
    recvParams[0] = rt_mxFromRecord(recvWidth);
    recvParams[1] = rt_mxFromRecord(recvInitial);
    recv.sfcnParams.numParams = 2;
    recv.sfcnParams.params = recvParams;
    RECV_Param(&recv);
    sfcnInitializeSizes(&recv);
    sfcnInitializeSampleTimes(&recv);

    memset(&send, 0, sizeof send);
    children[2] = &send;
    send.modelName = "VE_SEND";
    send.path = "XeloTest_1_sm_Master/VeSend/SEND";
    send.parent = &model;
    send.root = &model;
    send.mdlInfo = &info;
    send.sizes.simStructVer = SIMSTRUCT_VERSION_LEVEL2;
    send.sizes.numSampleTimes = 1;
    send.stInfo.sampleTimes = sendSampleTimes;
    send.stInfo.offsetTimes = sendOffsetTimes;
    sendSignals[0] = &XeloTest_rtB[0];
    sendInput = ssInputPortInfo{1, SS_DOUBLE, 0, sendSignals, 1, 0, 1, nullptr, 0, 1};
    send.portInfo.numInputPorts = 1;
    send.portInfo.inputs = &sendInput;
    sendParams[0] = rt_mxFromRecord(sendGroup);
    send.sfcnParams.numParams = 1;
    send.sfcnParams.params = sendParams;
    send.work.iWork = sendIWork;
    VE_SEND(&send);
    sfcnInitializeSizes(&send);
    sfcnInitializeSampleTimes(&send);
    ssSetInputPortWidth(&send, 0, 1);  // the width the counter's output gives it
    return &model;
}

SimStruct* XeloModelRegistration(void) { return XeloTest_1_sm_Master(); }

void MdlInitializeSizes(void) {
    model.sizes.numContStates = 0;
    model.sizes.numY = 0;
    model.sizes.numU = 0;
    model.sizes.sysDirFeedThru = 0;
    model.sizes.numSampleTimes = 1;
    model.sizes.numBlocks = 4;
    model.sizes.numBlockIO = 2;
    model.sizes.numBlockParams = 3;
}

void MdlInitializeSampleTimes(void) {
    sampleTimes[0] = 0.1;
    offsetTimes[0] = 0.0;
    sampleTimeTaskIDs[0] = 0;
}

void MdlStart(void) {
    xeloSizeRTP = int_T(sizeof XeloTest_rtP);
    xeloSizeBlockIO = int_T(sizeof XeloTest_rtB);
    xeloSizeDwork = int_T(sizeof XeloTest_rtDWork);
    sfcnInitializeConditions(&child);
    if (ssGetErrorStatus(&model) != nullptr) return;  // the first block error stops the start
    sfcnInitializeConditions(&recv);
    if (ssGetErrorStatus(&model) != nullptr) return;
    sfcnInitializeConditions(&send);
    if (ssGetErrorStatus(&model) != nullptr) return;
    XeloTest_RegisterBlobs();
}

void MdlOutputs(int_T tid) {
    sfcnOutputs(&child, tid);
    sfcnOutputs(&recv, tid);
    sfcnOutputs(&send, tid);
}

void MdlUpdate(int_T tid) { sfcnUpdate(&child, tid); }

void MdlTerminate(void) {
    sfcnTerminate(&child);
    sfcnTerminate(&recv);
    sfcnTerminate(&send);
}
