// The unconstrained-MPC model in process on the simulated rig: registration
// (children, records, sizes), the slot order of start, outputs, update and
// terminate (the MPC update skipped once the model's error status is set),
// the wiring from each console value to its propeller or stepper input in
// modes 1 and 2 with its sign and limit, the mode word, the one-step delay of
// the device blocks, NaN and infinite console values, the console send
// block's 88 inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "mpc_unconstrained_wrapper.h"
#include "plat/clock.h"
#include "plat/rig.h"
#include "rig_model_fixture.h"
#include "simstruc.h"
#include "tessik_mpc_u_1_sm_master.h"

namespace {

using rigtest::gNow;
using rigtest::kMs;

constexpr int C = 38;  // rtB of console value 0
constexpr int DEMAND = 16, MODE = 19, OFFSET = 20, GAIN = 28;  // console values
const double kBias[8] = {0, 38, -43, -70, 268, 2, 44, 42};
double ThetaAtPot(int k) { return (rigtest::kPotVolts - 0.15) / 4.66 * 360.0 - kBias[k]; }

// Motor j's selected speed (thruster index) and sign.
const int kMotorThruster[8] = {0, 1, 4, 5, 2, 3, 6, 7};
const double kMotorSign[8] = {-1, 1, -1, -1, 1, 1, -1, -1};
// The stepper input of thruster k's command.
const int kStepperInput[8] = {0, 1, 2, 5, 6, 7, 3, 4};

class Model : public rigtest::RigModel<tessik_mpc_u_1_sm_master> {
protected:
    void Console(int i, double v) { rtB[C + i] = v; }
    double Motor(int j) const { return rtB[155 + j]; }
    double Stepper(int i) const { return rtB[164 + i]; }
    double StepperOf(int k) const { return Stepper(kStepperInput[k]); }
};

TEST_F(Model, RegistrationBuildsTheFiveChildrenAndTheRecords) {
    EXPECT_STREQ("tessik_mpc_u_1_sm_master", ssGetModelName(S));
    EXPECT_EQ(217, ssGetNumBlocks(S));
    EXPECT_EQ(5, ssGetNumSFcns(S));
    EXPECT_EQ(33, ssGetNumBlockIO(S));
    EXPECT_EQ(168, ssGetNumBlockParams(S));
    EXPECT_EQ(-1.0, ssGetTFinal(S));
    EXPECT_EQ(0.1, ssGetFixedStepSize(S));
    EXPECT_EQ(560, xeloSizeDwork);
    EXPECT_EQ(1384, xeloSizeBlockIO);
    EXPECT_EQ(1344, xeloSizeRTP);
    EXPECT_EQ(8 * ssGetNumBlockParams(S), xeloSizeRTP);
    const auto* log = static_cast<const TessikULogInfo*>(S->mdlInfo->logInfo);
    ASSERT_NE(nullptr, log);
    EXPECT_STREQ("rt_", log->prefix);
    EXPECT_STREQ("tout", log->timeName);
    EXPECT_EQ(1000, log->maxRows);

    const struct {
        const char* name;
        const char* path;
        int in, out;
        const real_T* outputs;
    } children[] = {
        {"S-Function", "tessik_mpc_u_1_sm_master/SM_Master/Propeller/S-Function", 8, 8, &rtB[0]},
        {"Ve DM6210 AnalogIn", "tessik_mpc_u_1_sm_master/SM_Master/Stepmotor/Ve DM6210 AnalogIn", -1, 16, &rtB[14]},
        {"S-Function", "tessik_mpc_u_1_sm_master/SM_Master/VeComm/VeRecPar FromNT1 SC_Console/S-Function", -1, 29,
         &rtB[38]},
        {"S-Function", "tessik_mpc_u_1_sm_master/SC_Console/VeSendToNT1/S-Function", 88, -1, nullptr},
        {"Thruster Orientation motorControll",
         "tessik_mpc_u_1_sm_master/SM_Master/Stepmotor/Thruster Orientation motorControll", 9, 1, &rtB[163]},
    };
    for (int i = 0; i < 5; i++) {
        SimStruct* c = ssGetSFunction(S, i);
        SCOPED_TRACE(children[i].path);
        EXPECT_STREQ(children[i].name, ssGetModelName(c));
        EXPECT_STREQ(children[i].path, ssGetPath(c));
        EXPECT_EQ(S, ssGetRootSS(c));
        EXPECT_EQ(0.1, ssGetSampleTime(c, 0));
        EXPECT_EQ(0.0, ssGetOffsetTime(c, 0));
        EXPECT_EQ(children[i].in > 0 ? 1 : 0, c->portInfo.numInputPorts);
        EXPECT_EQ(children[i].out > 0 ? 1 : 0, c->portInfo.numOutputPorts);
        if (children[i].in > 0) {
            EXPECT_EQ(children[i].in, ssGetInputPortWidth(c, 0));
        }
        if (children[i].out > 0) {
            EXPECT_EQ(children[i].out, ssGetOutputPortWidth(c, 0));
            EXPECT_EQ(children[i].outputs, ssGetOutputPortRealSignal(c, 0));
        }
    }
    for (int i = 0; i < 8; i++) EXPECT_EQ(&rtB[155 + i], ssGetInputPortRealSignalPtrs(ssGetSFunction(S, 0), 0)[i]);
    for (int i = 0; i < 9; i++) EXPECT_EQ(&rtB[164 + i], ssGetInputPortRealSignalPtrs(ssGetSFunction(S, 4), 0)[i]);
    EXPECT_EQ(1, rtDWork.send[1]);  // the send block started on group 1
    const double initial[29] = {-45, 45, -45, 45, -45, 45, -45, 45, -45, 45, -45, 45, -45, 45, -45,
                                45,  0,  0,   0,  1,   -135, -135, 135, 135, -45, -45, 45, 45, 1};
    for (int i = 0; i < 29; i++) EXPECT_EQ(initial[i], rtB[C + i]) << "console " << i;
}

TEST_F(Model, ConsoleSendInputsByValueAndOrder) {
    std::vector<int> sources = {8, 9, 2, 3, 10, 11, 12, 13};
    for (int first : {30, 83, 139, 147, 131}) {
        const int n = first == 83 ? 48 : 8;
        for (int i = 0; i < n; i++) sources.push_back(first + i);
    }
    ASSERT_EQ(88u, sources.size());
    for (int i = 0; i < TESSIK_U_NUM_RTB; i++) rtB[i] = 1000.0 + i;
    SimStruct* send = ssGetSFunction(S, 3);
    ASSERT_EQ(88, ssGetInputPortWidth(send, 0));
    for (int i = 0; i < 88; i++)
        EXPECT_EQ(1000.0 + sources[size_t(i)], *ssGetInputPortRealSignalPtrs(send, 0)[i]) << i;
}

// The slot order of each entry point, seen through the children's method slots.
std::vector<std::string> gCalls;
SimStruct* gModel;
int SlotOf(SimStruct* c) {
    for (int i = 0; i < 5; i++)
        if (ssGetSFunction(gModel, i) == c) return i;
    return -1;
}
void RecStart(SimStruct* c) { gCalls.push_back("start" + std::to_string(SlotOf(c))); }
void RecOutputs(SimStruct* c, int_T) { gCalls.push_back("out" + std::to_string(SlotOf(c))); }
void RecUpdate(SimStruct* c, int_T) { gCalls.push_back("upd" + std::to_string(SlotOf(c))); }
void RecTerminate(SimStruct* c) { gCalls.push_back("term" + std::to_string(SlotOf(c))); }
void FailStart(SimStruct* c) {
    RecStart(c);
    ssSetErrorStatus(c, "refused");
}

TEST_F(Model, EntryPointsCallTheSlotsInOrderAndTheErrorStatusStopsTheMpcUpdate) {
    MdlTerminate();  // the real blocks end here; recorders stand in for them
    gModel = S;
    for (int i = 0; i < 5; i++) {
        SimStruct* c = ssGetSFunction(S, i);
        c->methods.mdlInitializeConditions = RecStart;
        c->methods.mdlOutputs = RecOutputs;
        c->methods.mdlUpdate = c->methods.mdlUpdate ? RecUpdate : nullptr;
        c->methods.mdlTerminate = RecTerminate;
    }
    rtDWork.mpcStates[3] = 5.0;
    MdlStart();
    EXPECT_EQ(0.0, rtDWork.mpcStates[3]);  // zeroed before the send block starts
    Console(DEMAND, 5.0);
    Step();
    EXPECT_NE(0.0, rtDWork.mpcStates[0]);  // the MPC update ran
    MdlTerminate();
    const std::vector<std::string> order = {"start0", "start1", "start2", "start3", "start4", "out0", "out1",
                                            "out2",   "out3",   "out4",   "upd0",   "upd4",   "term0", "term1",
                                            "term2",  "term3",  "term4"};
    EXPECT_EQ(order, gCalls);

    // The console receive block sets the model's error status at its start:
    // the start ends there, the MPC states are not zeroed again, and the
    // update skips the MPC and the steppers; terminate calls every slot.
    gCalls.clear();
    ssGetSFunction(S, 2)->methods.mdlInitializeConditions = FailStart;
    double states[56];
    for (int i = 0; i < 56; i++) states[i] = rtDWork.mpcStates[i];
    MdlStart();
    Console(DEMAND, -5.0);
    Step();
    MdlTerminate();
    for (int i = 0; i < 56; i++) EXPECT_EQ(states[i], rtDWork.mpcStates[i]) << i;
    EXPECT_NE(states[0], rtB[83]);  // the outputs ran
    const std::vector<std::string> failed = {"start0", "start1", "start2", "out0",  "out1",  "out2",  "out3",
                                             "out4",   "upd0",   "term0",  "term1", "term2", "term3", "term4"};
    EXPECT_EQ(failed, gCalls);
    ssSetErrorStatus(S, nullptr);
    S = nullptr;  // already terminated
}

// Mode 1: motor j takes thruster kMotorThruster[j]'s speed set point with
// kMotorSign[j], limited to +-3000 before the sign.
TEST_F(Model, ManualSpeedsReachTheirMotorsWithSignAndLimit) {
    const struct {
        double setPoint;
        bool distinct;  // set point + k for thruster k
        double limited;
    } cases[] = {{101, true, 101}, {3500, false, 3000}, {-3000, false, -3000}, {-2999.5, false, -2999.5},
                 {3000, false, 3000}, {-1e9, false, -3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setPoint);
        for (int k = 0; k < 8; k++) Console(8 + k, c.setPoint + (c.distinct ? k : 0));
        Step();
        for (int j = 0; j < 8; j++) {
            const double v = c.limited + (c.distinct ? kMotorThruster[j] : 0);
            EXPECT_EQ(kMotorSign[j] * v, Motor(j)) << "motor " << j;
        }
    }
}

// Mode 1: each azimuth set point becomes its stepper's command: the error,
// wrapped, times 0.3, limited to +-5; input 8 is rtP[167].
TEST_F(Model, ManualAzimuthsReachTheirSteppersWrappedAndLimited) {
    PotsAtOffset();
    const struct {
        double error, steps;
    } cases[] = {{10, 3}, {20, 5}, {-200, 5}, {0, 0}, {-10, -3}, {200, -5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        for (int k = 0; k < 8; k++) Console(k, ThetaAtPot(k) + c.error);
        Step();
        for (int k = 0; k < 8; k++) EXPECT_NEAR(c.steps, StepperOf(k), 1e-9) << "thruster " << k;
        EXPECT_EQ(0.0, Stepper(8));
    }
    for (int k = 0; k < 8; k++) Console(k, ThetaAtPot(k) + 1.0 + k);
    Step();
    for (int k = 0; k < 8; k++) EXPECT_NEAR(0.3 * (1.0 + k), StepperOf(k), 1e-9) << "thruster " << k;
    for (int k = 0; k < 8; k++) EXPECT_NEAR(rt_wrap(-kBias[k], 180, 360), rtB[30 + k], 0.1) << "thruster " << k;
    rtP[167] = 7.0;
    Step();
    EXPECT_EQ(7.0, Stepper(8));
}

// Mode 2: the MPC's angles in degrees plus the offsets steer, its magnitudes
// times the gain drive; a zero demand from zero states gives angle 0, so the
// offset alone; gain 0 gives speed 0.
TEST_F(Model, MpcCommandsInMode2) {
    PotsAtOffset();
    Console(MODE, 2.0);
    for (int k = 0; k < 8; k++) Console(OFFSET + k, ThetaAtPot(k) + 10.0 * (k + 1) / 8.0);
    Step();
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(0.0, rtB[67 + k]);
        EXPECT_EQ(rtB[C + OFFSET + k], rtB[139 + k]) << "thruster " << k;
        EXPECT_NEAR(0.3 * 10.0 * (k + 1) / 8.0, StepperOf(k), 1e-9) << "thruster " << k;
        EXPECT_EQ(0.0, Motor(k));
    }

    Console(DEMAND + 0, 5.0);
    Console(DEMAND + 1, 3.0);
    Console(DEMAND + 2, 1.0);
    Console(GAIN, 1000.0);
    Step();
    for (int k = 0; k < 8; k++) {
        SCOPED_TRACE(k);
        EXPECT_DOUBLE_EQ(rtB[67 + k] * 57.29577951308232, rtB[131 + k]);
        EXPECT_DOUBLE_EQ(rtB[131 + k] + rtB[C + OFFSET + k], rtB[139 + k]);
        EXPECT_DOUBLE_EQ(rtB[75 + k] * 1000.0, rtB[147 + k]);
        EXPECT_GT(rtB[75 + k], 0.1);
    }
    for (int j = 0; j < 8; j++) {
        const double v = rtB[147 + kMotorThruster[j]];
        EXPECT_DOUBLE_EQ(kMotorSign[j] * std::fmin(3000.0, v), Motor(j)) << "motor " << j;
    }
    for (int k = 0; k < 8; k++) {
        const double e = rt_wrap(rtB[139 + k] - ThetaAtPot(k), 180, 360);
        EXPECT_NEAR(std::fmax(-5, std::fmin(5, 0.3 * e)), StepperOf(k), 1e-9) << "thruster " << k;
    }
    Console(GAIN, 0.0);
    Step();
    for (int j = 0; j < 8; j++) EXPECT_EQ(0.0, Motor(j)) << "motor " << j;
}

// The mode word is truncated toward zero; a word other than 1 or 2 keeps the
// previous selection, zeros before any.
TEST_F(Model, ModeWordTruncatesAndOtherWordsHold) {
    PotsAtOffset();
    for (int k = 0; k < 8; k++) {
        Console(k, ThetaAtPot(k) + 10.0);  // manual: 3 steps
        Console(8 + k, 100.0);
        Console(OFFSET + k, ThetaAtPot(k) - 10.0);  // MPC at zero demand: -3 steps
    }
    Console(GAIN, 1000.0);
    Console(MODE, 0.0);
    Step();
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(0.0, Motor(k)) << "no selection yet";
        EXPECT_NEAR(rt_sat(0.3 * rt_wrap(-ThetaAtPot(k), 180, 360), -5, 5), StepperOf(k), 1e-9) << k;
    }
    const struct {
        double mode, steps, motor1;
    } cases[] = {{1.9, 3, 100}, {3, 3, 100}, {2.7, -3, 0}, {NAN, -3, 0}, {-1, -3, 0}, {1, 3, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Console(MODE, c.mode);
        Step();
        for (int k = 0; k < 8; k++) EXPECT_NEAR(c.steps, StepperOf(k), 1e-9) << "thruster " << k;
        EXPECT_EQ(c.motor1, Motor(1));
    }
}

// The device blocks act one step late: the first step sends zeros.
TEST_F(Model, FirstStepSendsZeroCommands) {
    for (int i = 155; i <= 172; i++) EXPECT_EQ(0.0, rtB[i]) << i;
    for (int k = 0; k < 8; k++) Console(8 + k, 100.0 + k);
    Step();  // the initial set points in mode 1: every thruster 45 degrees off
    EXPECT_NE(0.0, StepperOf(0));
    for (int j = 0; j < 8; j++) {
        ASSERT_NE(0.0, Motor(j)) << j;
        EXPECT_EQ(0, LoadedVelocity(j)) << "motor " << j << " loaded on step 1";
    }
    gNow += 2000 * kMs;
    for (int k = 0; k < 8; k++) EXPECT_EQ(0.0, PlatRigAzimuth(k)) << "thruster " << k << " moved on step 1";
    Step();
    gNow += 2000 * kMs;
    for (int k = 0; k < 8; k++) EXPECT_NE(0.0, PlatRigAzimuth(k)) << "thruster " << k << " still on step 2";
    for (int j = 0; j < 8; j++) EXPECT_NE(0, LoadedVelocity(j)) << "motor " << j << " not loaded on step 2";
}

// A NaN or infinite console value never gives a NaN command, in either mode.
TEST_F(Model, NanAndInfiniteConsoleValuesGiveDefinedCommands) {
    Console(0, NAN);
    Console(1, INFINITY);
    Console(2, -INFINITY);
    Console(8, NAN);
    Console(9, INFINITY);
    Console(10, -INFINITY);
    Step();
    for (int i = 155; i <= 172; i++) EXPECT_FALSE(std::isnan(rtB[i])) << "rtB" << i;
    EXPECT_EQ(0.0, StepperOf(0));
    EXPECT_EQ(0.0, StepperOf(1));
    EXPECT_EQ(0.0, StepperOf(2));
    EXPECT_EQ(0.0, Motor(0));
    EXPECT_EQ(3000.0, Motor(1));
    EXPECT_EQ(-3000.0, Motor(4));  // thruster 3's speed, no gain

    Console(MODE, 2.0);
    Console(GAIN, NAN);
    Console(OFFSET, INFINITY);
    Step();
    for (int i = 155; i <= 172; i++) EXPECT_FALSE(std::isnan(rtB[i])) << "rtB" << i;
    for (int j = 0; j < 8; j++) EXPECT_EQ(0.0, Motor(j));
    EXPECT_EQ(0.0, StepperOf(0));

    // a NaN demand: the MPC holds its outputs, the step goes on
    Console(GAIN, 1.0);
    Console(DEMAND, NAN);
    Step();
    EXPECT_TRUE(mpc_unconstrained_failing());
    for (int i = 155; i <= 172; i++) EXPECT_FALSE(std::isnan(rtB[i])) << "rtB" << i;
    EXPECT_EQ(nullptr, ssGetErrorStatus(S));
    EXPECT_EQ(0, XeloErrorStatus.load());
}

}  // namespace
