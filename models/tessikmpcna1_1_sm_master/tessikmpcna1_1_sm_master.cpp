// The MPC test model's generated code: registration builds the model and its
// five child blocks (propellers, DM6210 analog input, console receive,
// console send, steppers) in block order; the entry points call them through
// their method slots in that order around the model's own arithmetic.
// A command that comes out NaN (a NaN or infinite console value) is stored
// as 0, so that no NaN reaches the device blocks' integer conversions.
#include "tessikmpcna1_1_sm_master.h"

#include <cmath>
#include <cstring>

#include "RECV_Param.h"
#include "VE_SEND.h"
#include "mpc_test_wrapper.h"
#include "rt_model.h"
#include "sfun_dm6210_ain.h"
#include "sfun_motor.h"
#include "sfun_stepmotor.h"

// clang-format off
real_T rtP[TESSIK_NUM_RTP] = {
    // 0 to 5: speed gains
    -1.0, 1.0, -1.0, -1.0, -1.0, -1.0,
    // 6 to 18: DM6210 parameters: base "0x350", range 3, external I/O 0
    1.0, 5.0, 48.0, 120.0, 51.0, 53.0, 48.0,
    1.0, 1.0, 3.0,
    1.0, 1.0, 0.0,
    // 19 to 66: angle conversion of thrusters 0 to 7: offset, span, 360, bias, 180, 360
    0.15, 4.66, 360.0, 0.0, 180.0, 360.0,
    0.15, 4.66, 360.0, 38.0, 180.0, 360.0,
    0.15, 4.66, 360.0, -43.0, 180.0, 360.0,
    0.15, 4.66, 360.0, -70.0, 180.0, 360.0,
    0.15, 4.66, 360.0, 268.0, 180.0, 360.0,
    0.15, 4.66, 360.0, 2.0, 180.0, 360.0,
    0.15, 4.66, 360.0, 44.0, 180.0, 360.0,
    0.15, 4.66, 360.0, 42.0, 180.0, 360.0,
    // 67 to 92: console receive: width 21, initial values
    1.0, 1.0, 21.0,
    1.0, 21.0,
    -45.0, 45.0, -45.0, 45.0, -45.0, 45.0,
    -45.0, 45.0, -45.0, 45.0, -45.0, 45.0,
    0.0, 0.0, 0.0, 0.0,
    1.0,
    -45.0, 45.0, -45.0, 45.0,
    // 93 to 108: MPC parameters p0 to p15
    2.2664, 0.2226, 0.0, 0.0, 0.2226, 2.186, 0.0, 0.0, 0.0, 0.0, 2.2664, 0.2226, 0.0, 0.0, 0.2226, 2.186,
    // 109 to 111: console send group 1
    1.0, 1.0, 1.0,
    // 112 to 133: propeller limits and gains: motors 1, 2, 3, 0, 6, 7 (upper, lower, gain), 4, 5 (upper, lower)
    3000.0, -3000.0, 1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0,
    3000.0, -3000.0,
    // 134 to 173: stepper channels 0 to 7: 180, 360, gain, upper, lower
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    // 174: stepper axis 8; 175, 176: mode 2 constants
    0.0,
    45.0, 45.0,
};
// clang-format on
real_T rtB[TESSIK_NUM_RTB];
TessikDWork rtDWork;

int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

namespace {

const char kModelName[] = "tessikmpcna1_1_sm_master";

// rtB indexes.
enum {
    B_SPEED = 0,      // 0 to 7
    B_SCALED = 8,     // 8 to 13
    B_VOLTS = 14,     // 14 to 29
    B_POT = 22,       // channels 8 to 15
    B_AZIMUTH = 30,   // 30 to 37
    B_CONSOLE = 38,   // 38 to 58
    B_MPC = 59,       // 59 to 62
    B_MOTOR_CMD = 63, // 63 to 70
    B_STEPPER_OUT = 71,
    B_STEPPER_CMD = 72,  // 72 to 80
};
// rtP indexes.
enum {
    P_SPEED_GAIN = 0,
    P_DM_ADDRESS = 6,
    P_DM_RANGE = 13,
    P_DM_EXTIO = 16,
    P_ANGLE = 19,
    P_RECV_WIDTH = 67,
    P_RECV_INITIAL = 70,
    P_MPC = 93,
    P_SEND_GROUP = 109,
    P_MOTOR = 112,
    P_STEPPER = 134,
    P_AXIS8 = 174,
    P_MODE2_S3 = 175,
    P_MODE2_S1 = 176,
};

SimStruct model;
ssMdlInfo info;
TessikLogInfo logInfo;
RtRootTimes times;

SimStruct childSS[TESSIK_NUM_CHILDREN];
SimStruct* children[TESSIK_NUM_CHILDREN];
time_T childSampleTimes[TESSIK_NUM_CHILDREN][1];
time_T childOffsetTimes[TESSIK_NUM_CHILDREN][1];

// Child 0: propellers.
ssInputPortInfo motorInput;
ssOutputPortInfo motorOutput;
const real_T* motorSignals[8];
// Child 1: DM6210 analog input.
ssOutputPortInfo dmOutput;
const mxArray* dmParams[3];
// Child 2: console receive.
ssOutputPortInfo recvOutput;
const mxArray* recvParams[2];
// Child 3: console send.
ssInputPortInfo sendInput;
const real_T* sendSignals[TESSIK_SEND_WIDTH];
const mxArray* sendParams[1];
// Child 4: steppers.
ssInputPortInfo stepInput;
ssOutputPortInfo stepOutput;
const real_T* stepSignals[9];

// The rtB of each console send input, in port order.
const int kSendSources[TESSIK_SEND_WIDTH] = {8, 9, 2, 3, 10, 11, 12, 13, 30, 31, 32, 33, 34, 35, 36, 37, 61, 62};

// S1 to S4 of the last step in mode 1 or 2 (zeros before any).
real_T gS[4];

SimStruct* Child(int i) { return &childSS[i]; }

// Child i of the model, in its slot, on one sample time.
void InitChild(int i, const char* name, const char* path) {
    children[i] = Child(i);
    rt_InitChildBlock(Child(i), &model, name, path, childSampleTimes[i], childOffsetTimes[i]);
}

// The block's registration, sizes and sample times; then the model's rate.
void RegisterChild(int i, void (*registration)(SimStruct*)) { rt_RegisterChildAtRate(Child(i), registration, 0.1); }

// A command as it is stored: NaN becomes 0.
inline real_T Command(real_T v) { return std::isnan(v) ? 0.0 : v; }

// Propeller command: console value limited, times the gain where there is one.
real_T MotorCommand(real_T value, int limits, bool gain) {
    const real_T v = tessik_sat(value, rtP[limits + 1], rtP[limits]);
    return Command(gain ? v * rtP[limits + 2] : v);
}

}  // namespace

SimStruct* tessikmpcna1_1_sm_master(void) {
    memset(rtB, 0, sizeof rtB);
    memset(&rtDWork, 0, sizeof rtDWork);
    memset(gS, 0, sizeof gS);

    rt_InitRootModel(&model, &info, &times, kModelName, 0.1, rtB, rtP, &rtDWork);
    logInfo = TessikLogInfo{"rt_", "tout", 1, 1000, 0};
    info.logInfo = &logInfo;
    model.sizes.checksums[0] = 0x7E551C01u;
    model.sizes.checksums[1] = 0x4D504354u;
    model.sizes.checksums[2] = 0x000000D3u;
    model.sizes.checksums[3] = 0x00B100A1u;
    model.childSfunctions = children;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();

    // Child 0: the propellers.
    InitChild(0, "S-Function", "tessikmpcna1_1_sm_master/SM_Master/Propeller/S-Function");
    for (int i = 0; i < 8; i++) motorSignals[i] = &rtB[B_MOTOR_CMD + i];
    rt_SetChildInput(Child(0), &motorInput, 8, motorSignals, 0);
    rt_SetChildOutput(Child(0), &motorOutput, 8, &rtB[B_SPEED]);
    RegisterChild(0, sfun_motor);

    // Child 1: the DM6210 analog inputs.
    InitChild(1, "Ve DM6210 AnalogIn", "tessikmpcna1_1_sm_master/SM_Master/Stepmotor/Ve DM6210 AnalogIn");
    rt_SetChildOutput(Child(1), &dmOutput, 16, &rtB[B_VOLTS]);
    rt_SetChildParams(Child(1), dmParams, {&rtP[P_DM_ADDRESS], &rtP[P_DM_RANGE], &rtP[P_DM_EXTIO]});
    Child(1)->work.iWork = reinterpret_cast<int_T*>(rtDWork.dm6210);
    RegisterChild(1, sfun_dm6210_ain);

    // Child 2: the console receive block.
    InitChild(2, "S-Function", "tessikmpcna1_1_sm_master/SM_Master/VeComm/VeRecPar FromNT1 SC_Console/S-Function");
    rt_SetChildOutput(Child(2), &recvOutput, TESSIK_RECV_WIDTH, &rtB[B_CONSOLE]);
    rt_SetChildParams(Child(2), recvParams, {&rtP[P_RECV_WIDTH], &rtP[P_RECV_INITIAL]});
    RegisterChild(2, RECV_Param);

    // Child 3: the console send block.
    InitChild(3, "S-Function", "tessikmpcna1_1_sm_master/SC_Console/VeSendToNT1/S-Function");
    for (int i = 0; i < TESSIK_SEND_WIDTH; i++) sendSignals[i] = &rtB[kSendSources[i]];
    rt_SetChildInput(Child(3), &sendInput, TESSIK_SEND_WIDTH, sendSignals, 1);
    rt_SetChildParams(Child(3), sendParams, {&rtP[P_SEND_GROUP]});
    Child(3)->work.iWork = reinterpret_cast<int_T*>(rtDWork.send);
    RegisterChild(3, VE_SEND);
    ssSetInputPortWidth(Child(3), 0, TESSIK_SEND_WIDTH);  // the width its signals give it

    // Child 4: the steppers.
    InitChild(4, "Thruster Orientation motorControll",
              "tessikmpcna1_1_sm_master/SM_Master/Stepmotor/Thruster Orientation motorControll");
    for (int i = 0; i < 9; i++) stepSignals[i] = &rtB[B_STEPPER_CMD + i];
    rt_SetChildInput(Child(4), &stepInput, 9, stepSignals, 0);
    rt_SetChildOutput(Child(4), &stepOutput, 1, &rtB[B_STEPPER_OUT]);
    RegisterChild(4, sfun_stepmotor);
    return &model;
}

SimStruct* XeloModelRegistration(void) { return tessikmpcna1_1_sm_master(); }

void MdlInitializeSizes(void) {
    rt_InitRootSizes(&model, 0, TESSIK_NUM_BLOCKS, TESSIK_NUM_BLOCK_IO, TESSIK_NUM_RTP);
    model.sizes.numSFcns = TESSIK_NUM_CHILDREN;
}

void MdlInitializeSampleTimes(void) { rt_InitRootSampleTime(&times, 0.1); }

// The blocks' start in block order. A block that sets the model's error
// status ends it; the executive's error status (the DM6210 block's and the
// console send block's start failures) does not.
static void MdlInitialize(void) {
    xeloSizeDwork = int_T(sizeof rtDWork);
    xeloSizeBlockIO = int_T(sizeof rtB);
    xeloSizeRTP = int_T(sizeof rtP);
    for (int i = 0; i < 3; i++) {
        sfcnInitializeConditions(Child(i));
        if (ssGetErrorStatus(&model) != nullptr) return;
    }
    rtDWork.mpcStates[0] = 0.0;
    rtDWork.mpcStates[1] = 0.0;
    sfcnInitializeConditions(Child(3));
    if (ssGetErrorStatus(&model) != nullptr) return;
    sfcnInitializeConditions(Child(4));
}

void MdlStart(void) { MdlInitialize(); }

#define MPC_PARAMS                                                                                          \
    &rtP[P_MPC + 0], 1, &rtP[P_MPC + 1], 1, &rtP[P_MPC + 2], 1, &rtP[P_MPC + 3], 1, &rtP[P_MPC + 4], 1,      \
        &rtP[P_MPC + 5], 1, &rtP[P_MPC + 6], 1, &rtP[P_MPC + 7], 1, &rtP[P_MPC + 8], 1, &rtP[P_MPC + 9], 1, \
        &rtP[P_MPC + 10], 1, &rtP[P_MPC + 11], 1, &rtP[P_MPC + 12], 1, &rtP[P_MPC + 13], 1,                 \
        &rtP[P_MPC + 14], 1, &rtP[P_MPC + 15], 1

void MdlOutputs(int_T tid) {
    const real_T* console = &rtB[B_CONSOLE];

    // Propellers: measure, and send the previous step's commands.
    sfcnOutputs(Child(0), tid);
    rtB[B_SCALED + 0] = rtB[0] * rtP[P_SPEED_GAIN + 0];
    rtB[B_SCALED + 1] = rtB[1] * rtP[P_SPEED_GAIN + 1];
    rtB[B_SCALED + 2] = rtB[4] * rtP[P_SPEED_GAIN + 2];
    rtB[B_SCALED + 3] = rtB[5] * rtP[P_SPEED_GAIN + 3];
    rtB[B_SCALED + 4] = rtB[6] * rtP[P_SPEED_GAIN + 4];
    rtB[B_SCALED + 5] = rtB[7] * rtP[P_SPEED_GAIN + 5];

    // Analog inputs, then each thruster's azimuth from its potentiometer.
    sfcnOutputs(Child(1), tid);
    real_T x[8];
    for (int k = 0; k < 8; k++) {
        const real_T* a = &rtP[P_ANGLE + 6 * k];
        x[k] = (rtB[B_POT + k] - a[0]) / a[1] * a[2] - a[3];
        rtB[B_AZIMUTH + k] = tessik_wrap(x[k], a[4], a[5]);
    }

    sfcnOutputs(Child(2), tid);
    mpc_test_Outputs_wrapper(&rtB[B_CONSOLE + 12], &rtB[B_MPC], rtDWork.mpcStates, MPC_PARAMS);
    sfcnOutputs(Child(3), tid);

    // The mode word: 1 manual, 2 the MPC's angle and magnitude; any other
    // keeps the last step's S1 to S4.
    const real_T mode = std::trunc(console[16]);
    if (mode == 1.0) {
        for (int i = 0; i < 4; i++) gS[i] = console[17 + i];
    } else if (mode == 2.0) {
        gS[0] = rtP[P_MODE2_S1];
        gS[1] = rtB[B_MPC + 0];
        gS[2] = rtP[P_MODE2_S3];
        gS[3] = rtB[B_MPC + 1];
    }

    // Propeller commands for the next step, in motor order.
    real_T* m = &rtB[B_MOTOR_CMD];
    m[0] = MotorCommand(console[6], P_MOTOR + 9, true);
    m[1] = MotorCommand(console[7], P_MOTOR + 0, true);
    m[2] = MotorCommand(console[10], P_MOTOR + 3, true);
    m[3] = MotorCommand(console[11], P_MOTOR + 6, true);
    m[4] = MotorCommand(console[8], P_MOTOR + 18, false);
    m[5] = MotorCommand(console[9], P_MOTOR + 20, false);
    m[6] = MotorCommand(gS[2], P_MOTOR + 12, true);
    m[7] = MotorCommand(gS[3], P_MOTOR + 15, true);

    // Stepper commands: the wrapped azimuth error times the gain, limited.
    real_T cmd[8];
    for (int k = 0; k < 8; k++) {
        const real_T* p = &rtP[P_STEPPER + 5 * k];
        const real_T setPoint = k < 6 ? console[k] : gS[k - 6];
        const real_T e = tessik_wrap(setPoint - x[k], p[0], p[1]);
        cmd[k] = Command(tessik_sat(e * p[2], p[4], p[3]));
    }

    // Steppers: send the previous step's commands, then this step's.
    sfcnOutputs(Child(4), tid);
    real_T* s = &rtB[B_STEPPER_CMD];
    s[0] = cmd[0];
    s[1] = cmd[1];
    s[2] = cmd[2];
    s[3] = cmd[6];
    s[4] = cmd[7];
    s[5] = cmd[3];
    s[6] = cmd[4];
    s[7] = cmd[5];
    s[8] = rtP[P_AXIS8];
}

void MdlUpdate(int_T tid) {
    sfcnUpdate(Child(0), tid);
    if (ssGetErrorStatus(&model) != nullptr) return;
    mpc_test_Update_wrapper(&rtB[B_CONSOLE + 12], &rtB[B_MPC], rtDWork.mpcStates, MPC_PARAMS);
    sfcnUpdate(Child(4), tid);
}

void MdlTerminate(void) {
    for (int i = 0; i < TESSIK_NUM_CHILDREN; i++) sfcnTerminate(Child(i));
}
