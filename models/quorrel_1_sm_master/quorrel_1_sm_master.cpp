// The empty rig model's generated code: registration builds the model and its
// five child blocks (propellers, DM6210 analog input, console send, console
// receive, steppers) in block order; the entry points call them through their
// method slots in that order around the model's own arithmetic.
// A command that comes out NaN (a NaN or infinite console value) is stored
// as 0, so that no NaN reaches the device blocks' integer conversions.
#include "quorrel_1_sm_master.h"

#include <cmath>
#include <cstring>

#include "RECV_Param.h"
#include "VE_SEND.h"
#include "rt_model.h"
#include "sfun_dm6210_ain.h"
#include "sfun_motor.h"
#include "sfun_stepmotor.h"

// clang-format off
real_T rtP[QUORREL_NUM_RTP] = {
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
    // 67 to 69: console send group 1
    1.0, 1.0, 1.0,
    // 70 to 90: console receive: width 16, initial values
    1.0, 1.0, 16.0,
    1.0, 16.0,
    -45.0, 45.0, -45.0, 45.0, -45.0, 45.0, -45.0, 45.0,
    -45.0, 45.0, -45.0, 45.0, -45.0, 45.0, -45.0, 45.0,
    // 91 to 112: propeller limits and gains: motors 1, 4, 5, 0, 6, 7 (upper, lower, gain), 2, 3 (upper, lower)
    3000.0, -3000.0, 1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0,
    3000.0, -3000.0,
    // 113 to 152: stepper channels 0 to 7: 180, 360, gain, upper, lower
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    // 153: stepper axis 8
    0.0,
};
// clang-format on
real_T rtB[QUORREL_NUM_RTB];
QuorrelDWork rtDWork;

int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

namespace {

const char kModelName[] = "quorrel_1_sm_master";

// rtB indexes.
enum {
    B_SPEED = 0,      // 0 to 7
    B_SCALED = 8,     // 8 to 13
    B_VOLTS = 14,     // 14 to 29
    B_POT = 22,       // channels 8 to 15
    B_AZIMUTH = 30,   // 30 to 37
    B_CONSOLE = 38,   // 38 to 53: set points of azimuth 0 to 7, speed 0 to 7
    B_MOTOR_CMD = 54, // 54 to 61
    B_STEPPER_OUT = 62,
    B_STEPPER_CMD = 63,  // 63 to 71
};
// rtP indexes.
enum {
    P_SPEED_GAIN = 0,
    P_DM_ADDRESS = 6,
    P_DM_RANGE = 13,
    P_DM_EXTIO = 16,
    P_ANGLE = 19,
    P_SEND_GROUP = 67,
    P_RECV_WIDTH = 70,
    P_RECV_INITIAL = 73,
    P_MOTOR = 91,
    P_STEPPER = 113,
    P_AXIS8 = 153,
};
enum { SLOT_MOTOR, SLOT_DM6210, SLOT_SEND, SLOT_RECV, SLOT_STEPPER };

SimStruct model;
ssMdlInfo info;
QuorrelLogInfo logInfo;
RtRootTimes times;

SimStruct childSS[QUORREL_NUM_CHILDREN];
SimStruct* children[QUORREL_NUM_CHILDREN];
time_T childSampleTimes[QUORREL_NUM_CHILDREN][1];
time_T childOffsetTimes[QUORREL_NUM_CHILDREN][1];

ssInputPortInfo motorInput;
ssOutputPortInfo motorOutput;
const real_T* motorSignals[8];
ssOutputPortInfo dmOutput;
const mxArray* dmParams[3];
ssInputPortInfo sendInput;
const real_T* sendSignals[QUORREL_SEND_WIDTH];
const mxArray* sendParams[1];
ssOutputPortInfo recvOutput;
const mxArray* recvParams[2];
ssInputPortInfo stepInput;
ssOutputPortInfo stepOutput;
const real_T* stepSignals[9];

// The rtB of each console send input, in port order.
const int kSendSources[QUORREL_SEND_WIDTH] = {8, 9, 2, 3, 10, 11, 12, 13, 30, 31, 32, 33, 34, 35, 36, 37};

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

// Propeller command: set point limited, times the gain where there is one.
real_T MotorCommand(real_T value, int limits, bool gain) {
    const real_T v = rt_sat(value, rtP[limits + 1], rtP[limits]);
    return Command(gain ? v * rtP[limits + 2] : v);
}

}  // namespace

SimStruct* quorrel_1_sm_master(void) {
    memset(rtB, 0, sizeof rtB);
    memset(&rtDWork, 0, sizeof rtDWork);

    rt_InitRootModel(&model, &info, &times, kModelName, 0.1, rtB, rtP, &rtDWork);
    logInfo = QuorrelLogInfo{"rt_", "tout", 1, 1000, 0};
    info.logInfo = &logInfo;
    model.sizes.checksums[0] = 0x0E3F7C01u;
    model.sizes.checksums[1] = 0x51554F52u;
    model.sizes.checksums[2] = 0x000000CCu;
    model.sizes.checksums[3] = 0x009A0014u;
    model.childSfunctions = children;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();

    InitChild(SLOT_MOTOR, "S-Function", "quorrel_1_sm_master/SM_Master/Propeller/S-Function");
    for (int i = 0; i < 8; i++) motorSignals[i] = &rtB[B_MOTOR_CMD + i];
    rt_SetChildInput(Child(SLOT_MOTOR), &motorInput, 8, motorSignals, 0);
    rt_SetChildOutput(Child(SLOT_MOTOR), &motorOutput, 8, &rtB[B_SPEED]);
    RegisterChild(SLOT_MOTOR, sfun_motor);

    InitChild(SLOT_DM6210, "Ve DM6210 AnalogIn", "quorrel_1_sm_master/SM_Master/Stepmotor/Ve DM6210 AnalogIn");
    rt_SetChildOutput(Child(SLOT_DM6210), &dmOutput, 16, &rtB[B_VOLTS]);
    rt_SetChildParams(Child(SLOT_DM6210), dmParams, {&rtP[P_DM_ADDRESS], &rtP[P_DM_RANGE], &rtP[P_DM_EXTIO]});
    Child(SLOT_DM6210)->work.iWork = reinterpret_cast<int_T*>(rtDWork.dm6210);
    RegisterChild(SLOT_DM6210, sfun_dm6210_ain);

    InitChild(SLOT_SEND, "S-Function", "quorrel_1_sm_master/SC_Console/VeSendToNT1/S-Function");
    for (int i = 0; i < QUORREL_SEND_WIDTH; i++) sendSignals[i] = &rtB[kSendSources[i]];
    rt_SetChildInput(Child(SLOT_SEND), &sendInput, QUORREL_SEND_WIDTH, sendSignals, 1);
    rt_SetChildParams(Child(SLOT_SEND), sendParams, {&rtP[P_SEND_GROUP]});
    Child(SLOT_SEND)->work.iWork = reinterpret_cast<int_T*>(rtDWork.send);
    RegisterChild(SLOT_SEND, VE_SEND);
    ssSetInputPortWidth(Child(SLOT_SEND), 0, QUORREL_SEND_WIDTH);  // the width its signals give it

    InitChild(SLOT_RECV, "S-Function", "quorrel_1_sm_master/SM_Master/VeComm/VeRecPar FromNT1 SC_Console/S-Function");
    rt_SetChildOutput(Child(SLOT_RECV), &recvOutput, QUORREL_RECV_WIDTH, &rtB[B_CONSOLE]);
    rt_SetChildParams(Child(SLOT_RECV), recvParams, {&rtP[P_RECV_WIDTH], &rtP[P_RECV_INITIAL]});
    RegisterChild(SLOT_RECV, RECV_Param);

    InitChild(SLOT_STEPPER, "Thruster Orientation motorControll",
              "quorrel_1_sm_master/SM_Master/Stepmotor/Thruster Orientation motorControll");
    for (int i = 0; i < 9; i++) stepSignals[i] = &rtB[B_STEPPER_CMD + i];
    rt_SetChildInput(Child(SLOT_STEPPER), &stepInput, 9, stepSignals, 0);
    rt_SetChildOutput(Child(SLOT_STEPPER), &stepOutput, 1, &rtB[B_STEPPER_OUT]);
    RegisterChild(SLOT_STEPPER, sfun_stepmotor);
    return &model;
}

SimStruct* XeloModelRegistration(void) { return quorrel_1_sm_master(); }

void MdlInitializeSizes(void) {
    rt_InitRootSizes(&model, 0, QUORREL_NUM_BLOCKS, QUORREL_NUM_BLOCK_IO, QUORREL_NUM_RTP);
    model.sizes.numSFcns = QUORREL_NUM_CHILDREN;
}

void MdlInitializeSampleTimes(void) { rt_InitRootSampleTime(&times, 0.1); }

// The blocks' start in block order. A block that sets the model's error
// status ends it; the executive's error status (the DM6210 block's and the
// console send block's start failures) does not.
static void MdlInitialize(void) {
    xeloSizeDwork = int_T(sizeof rtDWork);
    xeloSizeBlockIO = model.sizes.numBlockIO != 0 ? int_T(sizeof rtB) : 0;
    xeloSizeRTP = model.sizes.numBlockParams != 0 ? int_T(sizeof rtP) : 0;
    for (int i = SLOT_MOTOR; i <= SLOT_RECV; i++) {
        sfcnInitializeConditions(Child(i));
        if (ssGetErrorStatus(&model) != nullptr) return;
    }
    sfcnInitializeConditions(Child(SLOT_STEPPER));
}

void MdlStart(void) { MdlInitialize(); }

void MdlOutputs(int_T tid) {
    const real_T* console = &rtB[B_CONSOLE];

    // Propellers: measure, and send the previous step's commands.
    sfcnOutputs(Child(SLOT_MOTOR), tid);
    rtB[B_SCALED + 0] = rtB[0] * rtP[P_SPEED_GAIN + 0];
    rtB[B_SCALED + 1] = rtB[1] * rtP[P_SPEED_GAIN + 1];
    rtB[B_SCALED + 2] = rtB[4] * rtP[P_SPEED_GAIN + 2];
    rtB[B_SCALED + 3] = rtB[5] * rtP[P_SPEED_GAIN + 3];
    rtB[B_SCALED + 4] = rtB[6] * rtP[P_SPEED_GAIN + 4];
    rtB[B_SCALED + 5] = rtB[7] * rtP[P_SPEED_GAIN + 5];

    // Analog inputs, then each thruster's azimuth from its potentiometer.
    sfcnOutputs(Child(SLOT_DM6210), tid);
    real_T theta[8];
    for (int k = 0; k < 8; k++) {
        const real_T* a = &rtP[P_ANGLE + 6 * k];
        theta[k] = (rtB[B_POT + k] - a[0]) / a[1] * a[2] - a[3];
        rtB[B_AZIMUTH + k] = rt_wrap(theta[k], a[4], a[5]);
    }

    sfcnOutputs(Child(SLOT_SEND), tid);
    sfcnOutputs(Child(SLOT_RECV), tid);

    // Propeller commands for the next step: motor j takes thruster j + 1's set point.
    const real_T* v = &console[8];
    real_T* m = &rtB[B_MOTOR_CMD];
    m[0] = MotorCommand(v[0], P_MOTOR + 9, true);
    m[1] = MotorCommand(v[1], P_MOTOR + 0, true);
    m[2] = MotorCommand(v[2], P_MOTOR + 18, false);
    m[3] = MotorCommand(v[3], P_MOTOR + 20, false);
    m[4] = MotorCommand(v[4], P_MOTOR + 3, true);
    m[5] = MotorCommand(v[5], P_MOTOR + 6, true);
    m[6] = MotorCommand(v[6], P_MOTOR + 12, true);
    m[7] = MotorCommand(v[7], P_MOTOR + 15, true);

    // Stepper commands: the azimuth error (against the unwrapped angle),
    // wrapped, times the gain, limited.
    real_T cmd[8];
    for (int k = 0; k < 8; k++) {
        const real_T* p = &rtP[P_STEPPER + 5 * k];
        cmd[k] = Command(rt_sat(p[2] * rt_wrap(console[k] - theta[k], p[0], p[1]), p[4], p[3]));
    }

    // Steppers: send the previous step's commands, then this step's.
    sfcnOutputs(Child(SLOT_STEPPER), tid);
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
    sfcnUpdate(Child(SLOT_MOTOR), tid);
    if (ssGetErrorStatus(&model) != nullptr) return;
    sfcnUpdate(Child(SLOT_STEPPER), tid);
}

void MdlTerminate(void) {
    for (int i = 0; i < QUORREL_NUM_CHILDREN; i++) sfcnTerminate(Child(i));
}
