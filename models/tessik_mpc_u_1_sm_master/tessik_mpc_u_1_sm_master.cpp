// The unconstrained-MPC rig model's generated code: registration builds the
// model and its five child blocks (propellers, DM6210 analog input, console
// receive, console send, steppers) in block order; the entry points call them
// through their method slots in that order, and the MPC block's two functions
// directly, around the model's own arithmetic.
// A command that comes out NaN (a NaN or infinite console value) is stored
// as 0, so that no NaN reaches the device blocks' integer conversions. A mode
// word neither 1 nor 2 keeps the last selected commands (zeros before any).
#include "tessik_mpc_u_1_sm_master.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "RECV_Param.h"
#include "VE_SEND.h"
#include "mpc_unconstrained_wrapper.h"
#include "rt_model.h"
#include "sfun_dm6210_ain.h"
#include "sfun_motor.h"
#include "sfun_stepmotor.h"

// clang-format off
real_T rtP[TESSIK_U_NUM_RTP] = {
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
    // 67 to 100: console receive: width 29, initial values (azimuths, speeds,
    // demand, mode, offsets, gain)
    1.0, 1.0, 29.0,
    1.0, 29.0,
    -45.0, 45.0, -45.0, 45.0, -45.0, 45.0, -45.0, 45.0,
    -45.0, 45.0, -45.0, 45.0, -45.0, 45.0, -45.0, 45.0,
    0.0, 0.0, 0.0,
    1.0,
    -135.0, -135.0, 135.0, 135.0, -45.0, -45.0, 45.0, 45.0,
    1.0,
    // 101: radians to degrees
    57.29577951308232,
    // 102 to 104: console send group 1
    1.0, 1.0, 1.0,
    // 105 to 126: propeller limits and gains: motors 1, 2, 3, 0, 6, 7 (upper, lower, gain), 4, 5 (upper, lower)
    3000.0, -3000.0, 1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0, -1.0,
    3000.0, -3000.0,
    3000.0, -3000.0,
    // 127 to 166: stepper channels 0 to 7: 180, 360, gain, upper, lower
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    180.0, 360.0, 0.3, 5.0, -5.0,
    // 167: stepper axis 8
    0.0,
};
// clang-format on
real_T rtB[TESSIK_U_NUM_RTB];
TessikUDWork rtDWork;

int_T xeloSizeRTP = 0;
int_T xeloSizeBlockIO = 0;
int_T xeloSizeDwork = 0;

namespace {

const char kModelName[] = "tessik_mpc_u_1_sm_master";

// rtB indexes.
enum {
    B_SPEED = 0,       // 0 to 7
    B_SCALED = 8,      // 8 to 13
    B_VOLTS = 14,      // 14 to 29
    B_POT = 22,        // channels 8 to 15
    B_AZIMUTH = 30,    // 30 to 37
    B_CONSOLE = 38,    // 38 to 66
    B_SET_AZIMUTH = 38,
    B_SET_SPEED = 46,
    B_DEMAND = 54,
    B_MODE = 57,
    B_OFFSET = 58,
    B_GAIN = 66,
    B_MPC_ANGLE = 67,      // y0
    B_MPC_MAGNITUDE = 75,  // y1
    B_MPC_THRUST = 83,     // y2, 83 to 130
    B_MPC_DEGREES = 131,
    B_MPC_AZIMUTH = 139,
    B_MPC_SPEED = 147,
    B_MOTOR_CMD = 155,  // 155 to 162
    B_STEPPER_OUT = 163,
    B_STEPPER_CMD = 164,  // 164 to 172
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
    P_RAD_TO_DEG = 101,
    P_SEND_GROUP = 102,
    P_MOTOR = 105,
    P_STEPPER = 127,
    P_AXIS8 = 167,
};
enum { SLOT_MOTOR, SLOT_DM6210, SLOT_RECV, SLOT_SEND, SLOT_STEPPER };

SimStruct model;
ssMdlInfo info;
TessikULogInfo logInfo;
RtRootTimes times;

SimStruct childSS[TESSIK_U_NUM_CHILDREN];
SimStruct* children[TESSIK_U_NUM_CHILDREN];
time_T childSampleTimes[TESSIK_U_NUM_CHILDREN][1];
time_T childOffsetTimes[TESSIK_U_NUM_CHILDREN][1];

ssInputPortInfo motorInput;
ssOutputPortInfo motorOutput;
const real_T* motorSignals[8];
ssOutputPortInfo dmOutput;
const mxArray* dmParams[3];
ssOutputPortInfo recvOutput;
const mxArray* recvParams[2];
ssInputPortInfo sendInput;
const real_T* sendSignals[TESSIK_U_SEND_WIDTH];
const mxArray* sendParams[1];
ssInputPortInfo stepInput;
ssOutputPortInfo stepOutput;
const real_T* stepSignals[9];

// The selected azimuth and speed commands of the last step in mode 1 or 2
// (zeros before any).
real_T gAzimuth[8];
real_T gSpeed[8];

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

// Propeller command: the selected speed limited, times the gain where there is one.
real_T MotorCommand(real_T value, int limits, bool gain) {
    const real_T v = rt_sat(value, rtP[limits + 1], rtP[limits]);
    return Command(gain ? v * rtP[limits + 2] : v);
}

// The MPC block's signals in rtB and rtDWork.
void MpcOutputs() {
    mpc_unconstrained_Outputs_wrapper(&rtB[B_DEMAND], &rtB[B_MPC_ANGLE], &rtB[B_MPC_MAGNITUDE], &rtB[B_MPC_THRUST],
                                      rtDWork.mpcStates);
}
void MpcUpdate() {
    mpc_unconstrained_Update_wrapper(&rtB[B_DEMAND], &rtB[B_MPC_ANGLE], &rtB[B_MPC_MAGNITUDE], &rtB[B_MPC_THRUST],
                                     rtDWork.mpcStates);
}

}  // namespace

SimStruct* tessik_mpc_u_1_sm_master(void) {
    memset(rtB, 0, sizeof rtB);
    memset(&rtDWork, 0, sizeof rtDWork);
    for (real_T& x : rtDWork.mpcStates) x = 0.0;
    memset(gAzimuth, 0, sizeof gAzimuth);
    memset(gSpeed, 0, sizeof gSpeed);

    rt_InitRootModel(&model, &info, &times, kModelName, 0.1, rtB, rtP, &rtDWork);
    logInfo = TessikULogInfo{"rt_", "tout", 1, 1000, 0};
    info.logInfo = &logInfo;
    model.sizes.checksums[0] = 0x7E55AC57u;
    model.sizes.checksums[1] = 0x4D504355u;
    model.sizes.checksums[2] = 0x000000D9u;
    model.sizes.checksums[3] = 0x00A80021u;
    model.childSfunctions = children;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();

    InitChild(SLOT_MOTOR, "S-Function", "tessik_mpc_u_1_sm_master/SM_Master/Propeller/S-Function");
    for (int i = 0; i < 8; i++) motorSignals[i] = &rtB[B_MOTOR_CMD + i];
    rt_SetChildInput(Child(SLOT_MOTOR), &motorInput, 8, motorSignals, 0);
    rt_SetChildOutput(Child(SLOT_MOTOR), &motorOutput, 8, &rtB[B_SPEED]);
    RegisterChild(SLOT_MOTOR, sfun_motor);

    InitChild(SLOT_DM6210, "Ve DM6210 AnalogIn", "tessik_mpc_u_1_sm_master/SM_Master/Stepmotor/Ve DM6210 AnalogIn");
    rt_SetChildOutput(Child(SLOT_DM6210), &dmOutput, 16, &rtB[B_VOLTS]);
    rt_SetChildParams(Child(SLOT_DM6210), dmParams, {&rtP[P_DM_ADDRESS], &rtP[P_DM_RANGE], &rtP[P_DM_EXTIO]});
    Child(SLOT_DM6210)->work.iWork = reinterpret_cast<int_T*>(rtDWork.dm6210);
    RegisterChild(SLOT_DM6210, sfun_dm6210_ain);

    InitChild(SLOT_RECV, "S-Function",
              "tessik_mpc_u_1_sm_master/SM_Master/VeComm/VeRecPar FromNT1 SC_Console/S-Function");
    rt_SetChildOutput(Child(SLOT_RECV), &recvOutput, TESSIK_U_RECV_WIDTH, &rtB[B_CONSOLE]);
    rt_SetChildParams(Child(SLOT_RECV), recvParams, {&rtP[P_RECV_WIDTH], &rtP[P_RECV_INITIAL]});
    RegisterChild(SLOT_RECV, RECV_Param);

    // The console send block's 88 inputs: the signed speeds and measured
    // azimuths, the MPC's 48 thrust components, its azimuth commands, its
    // speed commands and its angles in degrees.
    InitChild(SLOT_SEND, "S-Function", "tessik_mpc_u_1_sm_master/SC_Console/VeSendToNT1/S-Function");
    {
        int n = 0;
        for (int src : {8, 9, 2, 3, 10, 11, 12, 13}) sendSignals[n++] = &rtB[src];
        for (int i = 0; i < 8; i++) sendSignals[n++] = &rtB[B_AZIMUTH + i];
        for (int i = 0; i < 48; i++) sendSignals[n++] = &rtB[B_MPC_THRUST + i];
        for (int i = 0; i < 8; i++) sendSignals[n++] = &rtB[B_MPC_AZIMUTH + i];
        for (int i = 0; i < 8; i++) sendSignals[n++] = &rtB[B_MPC_SPEED + i];
        for (int i = 0; i < 8; i++) sendSignals[n++] = &rtB[B_MPC_DEGREES + i];
    }
    rt_SetChildInput(Child(SLOT_SEND), &sendInput, TESSIK_U_SEND_WIDTH, sendSignals, 1);
    rt_SetChildParams(Child(SLOT_SEND), sendParams, {&rtP[P_SEND_GROUP]});
    Child(SLOT_SEND)->work.iWork = reinterpret_cast<int_T*>(rtDWork.send);
    RegisterChild(SLOT_SEND, VE_SEND);
    ssSetInputPortWidth(Child(SLOT_SEND), 0, TESSIK_U_SEND_WIDTH);  // the width its signals give it

    InitChild(SLOT_STEPPER, "Thruster Orientation motorControll",
              "tessik_mpc_u_1_sm_master/SM_Master/Stepmotor/Thruster Orientation motorControll");
    for (int i = 0; i < 9; i++) stepSignals[i] = &rtB[B_STEPPER_CMD + i];
    rt_SetChildInput(Child(SLOT_STEPPER), &stepInput, 9, stepSignals, 0);
    rt_SetChildOutput(Child(SLOT_STEPPER), &stepOutput, 1, &rtB[B_STEPPER_OUT]);
    RegisterChild(SLOT_STEPPER, sfun_stepmotor);
    return &model;
}

SimStruct* XeloModelRegistration(void) { return tessik_mpc_u_1_sm_master(); }

void MdlInitializeSizes(void) {
    rt_InitRootSizes(&model, 0, TESSIK_U_NUM_BLOCKS, TESSIK_U_NUM_BLOCK_IO, TESSIK_U_NUM_RTP);
    model.sizes.numSFcns = TESSIK_U_NUM_CHILDREN;
}

void MdlInitializeSampleTimes(void) { rt_InitRootSampleTime(&times, 0.1); }

// The blocks' start in block order, the MPC states zeroed before the console
// send block's. A block that sets the model's error status ends it; the
// executive's error status (the DM6210 block's and the console send block's
// start failures) does not.
static void MdlInitialize(void) {
    xeloSizeDwork = int_T(sizeof rtDWork);
    xeloSizeBlockIO = model.sizes.numBlockIO != 0 ? int_T(sizeof rtB) : 0;
    xeloSizeRTP = model.sizes.numBlockParams != 0 ? int_T(sizeof rtP) : 0;
    for (int i = SLOT_MOTOR; i <= SLOT_RECV; i++) {
        sfcnInitializeConditions(Child(i));
        if (ssGetErrorStatus(&model) != nullptr) return;
    }
    for (real_T& x : rtDWork.mpcStates) x = 0.0;
    sfcnInitializeConditions(Child(SLOT_SEND));
    if (ssGetErrorStatus(&model) != nullptr) return;
    sfcnInitializeConditions(Child(SLOT_STEPPER));
}

void MdlStart(void) { MdlInitialize(); }

void MdlOutputs(int_T tid) {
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

    // The console's values, then the MPC's allocation in degrees plus the
    // offsets and its magnitudes times the gain.
    sfcnOutputs(Child(SLOT_RECV), tid);
    MpcOutputs();
    for (int k = 0; k < 8; k++) {
        rtB[B_MPC_DEGREES + k] = rtB[B_MPC_ANGLE + k] * rtP[P_RAD_TO_DEG];
        rtB[B_MPC_SPEED + k] = rtB[B_MPC_MAGNITUDE + k] * rtB[B_GAIN];
    }
    for (int k = 0; k < 8; k++) rtB[B_MPC_AZIMUTH + k] = rtB[B_MPC_DEGREES + k] + rtB[B_OFFSET + k];
    sfcnOutputs(Child(SLOT_SEND), tid);

    // The mode word: 1 the manual set points, 2 the MPC's commands; any other
    // keeps the last step's selection.
    const real_T mode = std::trunc(rtB[B_MODE]);
    if (mode == 1.0 || mode == 2.0) {
        const int azimuth = mode == 1.0 ? B_SET_AZIMUTH : B_MPC_AZIMUTH;
        const int speed = mode == 1.0 ? B_SET_SPEED : B_MPC_SPEED;
        for (int k = 0; k < 8; k++) {
            gAzimuth[k] = rtB[azimuth + k];
            gSpeed[k] = rtB[speed + k];
        }
    }

    // Propeller commands for the next step, in motor order: motors 2 and 3
    // take thrusters 5 and 6, motors 4 and 5 thrusters 3 and 4 (no gain).
    real_T* m = &rtB[B_MOTOR_CMD];
    m[0] = MotorCommand(gSpeed[0], P_MOTOR + 9, true);
    m[1] = MotorCommand(gSpeed[1], P_MOTOR + 0, true);
    m[2] = MotorCommand(gSpeed[4], P_MOTOR + 3, true);
    m[3] = MotorCommand(gSpeed[5], P_MOTOR + 6, true);
    m[4] = MotorCommand(gSpeed[2], P_MOTOR + 18, false);
    m[5] = MotorCommand(gSpeed[3], P_MOTOR + 20, false);
    m[6] = MotorCommand(gSpeed[6], P_MOTOR + 12, true);
    m[7] = MotorCommand(gSpeed[7], P_MOTOR + 15, true);

    // Stepper commands: the azimuth error (against the unwrapped angle),
    // wrapped, times the gain, limited.
    real_T cmd[8];
    for (int k = 0; k < 8; k++) {
        const real_T* p = &rtP[P_STEPPER + 5 * k];
        cmd[k] = Command(rt_sat(p[2] * rt_wrap(gAzimuth[k] - theta[k], p[0], p[1]), p[4], p[3]));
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
    MpcUpdate();
    sfcnUpdate(Child(SLOT_STEPPER), tid);
}

void MdlTerminate(void) {
    for (int i = 0; i < TESSIK_U_NUM_CHILDREN; i++) sfcnTerminate(Child(i));
}
