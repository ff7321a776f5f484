// The trim test model in the generated-code layout: registration builds
// the model, its continuous-state and derivative vectors and its two
// console blocks; the outputs function runs the receive block, the
// variant's function and the send block.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "RECV_Param.h"
#include "VE_SEND.h"
#include "rt_model.h"
#include "simstruc.h"
#include "xelo_trimmodel.h"

// Holds one model instance in file-level storage and wires two console blocks around a replaceable
// function. In each step the receive block fills the input vector, the variant's function turns
// inputs and states into derivatives and outputs, and the send block reads those outputs through
// pointers. Registration must come first, since it clears the vectors, picks the variant and
// connects the blocks that the Mdl functions then use. The states are only read during a step;
// nothing here integrates them.
real_T XeloTrimTest_x[XELO_TRIMMODEL_MAX_STATES];
real_T XeloTrimTest_dX[XELO_TRIMMODEL_MAX_STATES];
real_T XeloTrimTest_u[XELO_TRIMMODEL_INPUTS];
real_T XeloTrimTest_y[XELO_TRIMMODEL_OUTPUTS];
XeloTrimTestScript XeloTrimTest_script = nullptr;

real_T XeloTrimTest_rtP[3] = {1.0, 1.0, 0.0};
// These three stay 0 until MdlStart sets them, the first two to sizes in bytes.
int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

// Modes (state order AlphaDot, PHIang, THETAang, Uvel, Vvel, Wvel, Prate,
// Qrate, Rrate): AlphaDot -10 felt in Wvel; short period 4 rad/s, 0.5 in
// (Wvel, Qrate); phugoid 0.1 rad/s, 0.1 in (Uvel, THETAang) felt in Wvel;
// Dutch roll 2 rad/s, 0.1 in (Vvel, Rrate); roll -5; spiral -0.05.
const real_T XeloTrimTest_A[9][9] = {
    {-10, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, -0.05, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, -0.01, -0.099498743710661997, 0, 0, 0, 0, 0},
    {0, 0, 0.099498743710661997, -0.01, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, -0.2, 0, 0, 0, 1.9899748742132399},
    {1, 0, 0, 0.1, 0, -2, 0, 3.4641016151377544, 0},
    {0, 0, 0, 0, 0, 0, -5, 0, 0},
    {0, 0, 0, 0, 0, -3.4641016151377544, 0, -2, 0},
    {0, 0, 0, 0, -1.9899748742132399, 0, 0, 0, -0.2},
};

namespace {

// Number of leading entries of the state and derivative vectors the current variant uses; it must
// change together with the script.
int numStates = 1;

// Settles where x is the cube root of u: u = 8 gives x = 2. At x = 0, where registration starts
// it, the slope -3x² is 0, so a linearisation there is singular.
void Cubic(const real_T* u, const real_T* x, real_T* dx, real_T* y) {
    dx[0] = u[0] - x[0] * x[0] * x[0];
    y[0] = x[0];
    y[1] = y[2] = 0.0;
}
// Settles at x[0] = u and x[1] = u / 2, so an input of 3 gives an output of 1.5.
void Linear(const real_T* u, const real_T* x, real_T* dx, real_T* y) {
    dx[0] = u[0] - x[0];
    dx[1] = x[0] - 2.0 * x[1];
    y[0] = x[1];
    y[1] = y[2] = 0.0;
}
void NotANumber(const real_T* u, const real_T* x, real_T* dx, real_T* y) {
    dx[0] = u[0] - x[0] * x[0] * x[0];
    y[0] = x[0] < 1.5 ? x[0] : NAN;
    y[1] = y[2] = 0.0;
}
// Ignores the inputs. The matrix acts on the distance from 1, so the derivatives vanish when all
// nine states are 1, and only there, as no mode has a zero eigenvalue.
void Aircraft(const real_T*, const real_T* x, real_T* dx, real_T* y) {
    for (int r = 0; r < 9; r++) {
        dx[r] = 0.0;
        for (int c = 0; c < 9; c++) dx[r] += XeloTrimTest_A[r][c] * (x[c] - 1.0);
    }
    for (int i = 0; i < 3; i++) y[i] = x[i];
}

SimStruct model;
ssMdlInfo info;
RtRootTimes times;
SimStruct* children[2];

const real_T recvWidth[3] = {1.0, 1.0, double(XELO_TRIMMODEL_INPUTS)};
// Rows and columns come first, then one start value per input, so the list must grow with
// XELO_TRIMMODEL_INPUTS.
const real_T recvInitial[2 + XELO_TRIMMODEL_INPUTS] = {1.0, double(XELO_TRIMMODEL_INPUTS), 0.0, 0.0, 0.0};
SimStruct recv;
time_T recvSampleTimes[1];
time_T recvOffsetTimes[1];
ssOutputPortInfo recvOutput;
const mxArray* recvParams[2];

const real_T sendGroup[3] = {1.0, 1.0, 1.0};
SimStruct send;
time_T sendSampleTimes[1];
time_T sendOffsetTimes[1];
ssInputPortInfo sendInput;
const real_T* sendSignals[XELO_TRIMMODEL_OUTPUTS];
const mxArray* sendParams[1];
int_T sendIWork[VE_SEND_NUM_IWORK];

}  // namespace

// Switches function and state count together and returns 0; an unknown name returns -1 and changes
// nothing. The state values are kept, since only registration clears them. The name must not be
// null.
int XeloTrimTest_SetVariant(const char* name) {
    struct Variant {
        const char* name;
        XeloTrimTestScript script;
        int states;
    };
    static const Variant variants[] = {
        {"cubic", Cubic, 1}, {"linear", Linear, 2}, {"nan", NotANumber, 1}, {"aircraft", Aircraft, 9}};
    for (const Variant& v : variants)
        if (strcmp(name, v.name) == 0) {
            XeloTrimTest_script = v.script;
            numStates = v.states;
            model.sizes.numContStates = numStates;
            return 0;
        }
    return -1;
}

int XeloTrimTest_NumStates(void) { return numStates; }

// Can be called again to start over from zeroed vectors. The variant is chosen afresh from the
// environment, so one set earlier with XeloTrimTest_SetVariant is lost; call that after
// registration.
SimStruct* XeloTrimTest_1_sm_Master(void) {
    memset(XeloTrimTest_x, 0, sizeof XeloTrimTest_x);
    memset(XeloTrimTest_dX, 0, sizeof XeloTrimTest_dX);
    memset(XeloTrimTest_u, 0, sizeof XeloTrimTest_u);
    memset(XeloTrimTest_y, 0, sizeof XeloTrimTest_y);
    const char* variant = getenv("XELO_TRIMMODEL");
    // An unset variable and an unknown name both end up as the cubic variant.
    if (!variant || XeloTrimTest_SetVariant(variant) != 0) XeloTrimTest_SetVariant("cubic");

    rt_InitRootModel(&model, &info, &times, "XeloTrimTest_1_sm_Master", 0.1, XeloTrimTest_y, XeloTrimTest_rtP, nullptr);
    model.contStates = XeloTrimTest_x;
    model.dX = XeloTrimTest_dX;
    info.contStates = XeloTrimTest_x;
    model.sizes.numContStates = numStates;
    model.sizes.numBlocks = 3;
    model.sizes.numSFcns = 2;
    model.sizes.numBlockIO = 2;
    model.sizes.numBlockParams = 3;
    model.sizes.checksums[0] = 0x5452494Du;
    model.childSfunctions = children;

    rt_InitChildBlock(&recv, &model, "RECV_Param", "XeloTrimTest_1_sm_Master/VeRec/RECV_Param", recvSampleTimes,
                      recvOffsetTimes);
    children[0] = &recv;
    // The block's output port is the input vector itself, so received values reach the variant's
    // function without a copy.
    rt_SetChildOutput(&recv, &recvOutput, XELO_TRIMMODEL_INPUTS, XeloTrimTest_u);
    rt_SetChildParams(&recv, recvParams, {recvWidth, recvInitial});
    rt_RegisterChild(&recv, RECV_Param);

    rt_InitChildBlock(&send, &model, "VE_SEND", "XeloTrimTest_1_sm_Master/VeSend/SEND", sendSampleTimes,
                      sendOffsetTimes);
    children[1] = &send;
    // One pointer per signal: the send block sees whatever the variant's function last wrote to
    // the output vector.
    for (int i = 0; i < XELO_TRIMMODEL_OUTPUTS; i++) sendSignals[i] = &XeloTrimTest_y[i];
    rt_SetChildInput(&send, &sendInput, XELO_TRIMMODEL_OUTPUTS, sendSignals, 1);
    rt_SetChildParams(&send, sendParams, {sendGroup});
    send.work.iWork = sendIWork;
    rt_RegisterChild(&send, VE_SEND);
    ssSetInputPortWidth(&send, 0, XELO_TRIMMODEL_OUTPUTS);
    return &model;
}

SimStruct* XeloModelRegistration(void) { return XeloTrimTest_1_sm_Master(); }

// Reads the state count at the time of the call, so a variant chosen since registration is taken
// into account.
void MdlInitializeSizes(void) { rt_InitRootSizes(&model, numStates, 3, 2, 3); }

// Must match the 0.1 passed to rt_InitRootModel at registration.
void MdlInitializeSampleTimes(void) { rt_InitRootSampleTime(&times, 0.1); }

void MdlStart(void) {
    xeloSizeRTP = int_T(sizeof XeloTrimTest_rtP);
    xeloSizeBlockIO = int_T(sizeof XeloTrimTest_y);
    xeloSizeDwork = 0;
    sfcnInitializeConditions(&recv);
    // An error raised while the receive block starts is looked up on the root model, and the send
    // block is then left unstarted.
    if (ssGetErrorStatus(&model) != nullptr) return;
    sfcnInitializeConditions(&send);
}

// The derivatives are written here, in the outputs function: the step
// calls no derivatives method.
void MdlOutputs(int_T tid) {
    // The order carries the data: inputs first, then the function, then sending, so what is sent
    // belongs to the inputs received in the same call.
    sfcnOutputs(&recv, tid);
    if (XeloTrimTest_script) XeloTrimTest_script(XeloTrimTest_u, XeloTrimTest_x, XeloTrimTest_dX, XeloTrimTest_y);
    sfcnOutputs(&send, tid);
}

void MdlUpdate(int_T) {}

// Ends both blocks, even when MdlStart returned before starting the send block.
void MdlTerminate(void) {
    sfcnTerminate(&recv);
    sfcnTerminate(&send);
}
