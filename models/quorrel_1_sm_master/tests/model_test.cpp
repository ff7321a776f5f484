// The empty rig model in process on the simulated rig: registration (children
// in their slots, records, sizes), the slot order of start, outputs, update
// and terminate, the wiring from each console set point to its propeller or
// stepper input with its sign and limit, the one-step delay of the device
// blocks, NaN and infinite set points, the console send block's inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "plat/clock.h"
#include "plat/rig.h"
#include "quorrel_1_sm_master.h"
#include "rig_model_fixture.h"
#include "simstruc.h"

namespace {

using rigtest::gNow;
using rigtest::kMs;

enum { C = 38 };  // rtB of console value 0
const double kBias[8] = {0, 38, -43, -70, 268, 2, 44, 42};
// The azimuth the model makes of the potentiometers' 0.15 V for thruster k.
double ThetaAtPot(int k) { return (rigtest::kPotVolts - 0.15) / 4.66 * 360.0 - kBias[k]; }

class Model : public rigtest::RigModel<quorrel_1_sm_master> {
protected:
    void Console(int i, double v) { rtB[C + i] = v; }
    double Motor(int j) const { return rtB[54 + j]; }
    double Stepper(int i) const { return rtB[63 + i]; }
};

TEST_F(Model, RegistrationBuildsTheFiveChildrenInTheirSlots) {
    EXPECT_STREQ("quorrel_1_sm_master", ssGetModelName(S));
    EXPECT_EQ(204, ssGetNumBlocks(S));
    EXPECT_EQ(5, ssGetNumSFcns(S));
    EXPECT_EQ(20, ssGetNumBlockIO(S));
    EXPECT_EQ(154, ssGetNumBlockParams(S));
    EXPECT_EQ(-1.0, ssGetTFinal(S));
    EXPECT_EQ(0.1, ssGetFixedStepSize(S));
    EXPECT_EQ(112, xeloSizeDwork);
    EXPECT_EQ(576, xeloSizeBlockIO);
    EXPECT_EQ(1232, xeloSizeRTP);
    EXPECT_EQ(8 * ssGetNumBlockParams(S), xeloSizeRTP);
    const auto* log = static_cast<const QuorrelLogInfo*>(S->mdlInfo->logInfo);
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
        {"S-Function", "quorrel_1_sm_master/SM_Master/Propeller/S-Function", 8, 8, &rtB[0]},
        {"Ve DM6210 AnalogIn", "quorrel_1_sm_master/SM_Master/Stepmotor/Ve DM6210 AnalogIn", -1, 16, &rtB[14]},
        {"S-Function", "quorrel_1_sm_master/SC_Console/VeSendToNT1/S-Function", 16, -1, nullptr},
        {"S-Function", "quorrel_1_sm_master/SM_Master/VeComm/VeRecPar FromNT1 SC_Console/S-Function", -1, 16,
         &rtB[38]},
        {"Thruster Orientation motorControll",
         "quorrel_1_sm_master/SM_Master/Stepmotor/Thruster Orientation motorControll", 9, 1, &rtB[62]},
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
    for (int i = 0; i < 8; i++) EXPECT_EQ(&rtB[54 + i], ssGetInputPortRealSignalPtrs(ssGetSFunction(S, 0), 0)[i]);
    for (int i = 0; i < 9; i++) EXPECT_EQ(&rtB[63 + i], ssGetInputPortRealSignalPtrs(ssGetSFunction(S, 4), 0)[i]);
    EXPECT_EQ(1, rtDWork.send[1]);  // the send block started on group 1
    const double initial[16] = {-45, 45, -45, 45, -45, 45, -45, 45, -45, 45, -45, 45, -45, 45, -45, 45};
    for (int i = 0; i < 16; i++) EXPECT_EQ(initial[i], rtB[C + i]) << "console " << i;
}

TEST_F(Model, ConsoleSendInputsByValueAndOrder) {
    const int sources[16] = {8, 9, 2, 3, 10, 11, 12, 13, 30, 31, 32, 33, 34, 35, 36, 37};
    for (int i = 0; i < QUORREL_NUM_RTB; i++) rtB[i] = 1000.0 + i;
    SimStruct* send = ssGetSFunction(S, 2);
    ASSERT_EQ(16, ssGetInputPortWidth(send, 0));
    for (int i = 0; i < 16; i++) EXPECT_EQ(1000.0 + sources[i], *ssGetInputPortRealSignalPtrs(send, 0)[i]) << i;
    // the signed speeds: rtB 0, 1, 4, 5, 6, 7 times -1, 1, -1, -1, -1, -1
    Step();
    const int scaled[6] = {0, 1, 4, 5, 6, 7};
    const double gains[6] = {-1, 1, -1, -1, -1, -1};
    for (int i = 0; i < 6; i++) EXPECT_EQ(rtB[scaled[i]] * gains[i], rtB[8 + i]) << i;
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

TEST_F(Model, EntryPointsCallTheSlotsInOrder) {
    MdlTerminate();  // the real blocks end here; recorders stand in for them
    gModel = S;
    SFunctionMethods saved[5];
    for (int i = 0; i < 5; i++) {
        SimStruct* c = ssGetSFunction(S, i);
        saved[i] = c->methods;
        c->methods.mdlInitializeConditions = RecStart;
        c->methods.mdlOutputs = RecOutputs;
        c->methods.mdlUpdate = c->methods.mdlUpdate ? RecUpdate : nullptr;
        c->methods.mdlTerminate = RecTerminate;
    }
    MdlStart();
    Step();
    MdlTerminate();
    const std::vector<std::string> order = {"start0", "start1", "start2", "start3", "start4", "out0", "out1",
                                            "out2",   "out3",   "out4",   "upd0",   "upd4",   "term0", "term1",
                                            "term2",  "term3",  "term4"};
    EXPECT_EQ(order, gCalls);

    // A block that sets the model's error status ends the start; the update
    // then stops after slot 0; terminate still calls every slot.
    gCalls.clear();
    ssGetSFunction(S, 2)->methods.mdlInitializeConditions = FailStart;
    MdlStart();
    Step();
    MdlTerminate();
    const std::vector<std::string> failed = {"start0", "start1", "start2", "out0",  "out1",  "out2",  "out3",
                                             "out4",   "upd0",   "term0",  "term1", "term2", "term3", "term4"};
    EXPECT_EQ(failed, gCalls);
    ssSetErrorStatus(S, nullptr);
    for (int i = 0; i < 5; i++) ssGetSFunction(S, i)->methods = saved[i];
    S = nullptr;  // already terminated
}

// Every set point reaches its input: motor j takes thruster j + 1's speed,
// negated for motors 0, 4, 5, 6, 7, limited to +-3000 before the sign.
TEST_F(Model, SpeedSetPointsReachTheirMotorsWithSignAndLimit) {
    const double sign[8] = {-1, 1, 1, 1, -1, -1, -1, -1};
    const struct {
        double setPoint, limited;
    } cases[] = {{101, 101}, {3500, 3000}, {-3000, -3000}, {-2999.5, -2999.5}, {3000, 3000}, {-1e9, -3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setPoint);
        for (int j = 0; j < 8; j++) Console(8 + j, c.setPoint + j * (std::fabs(c.setPoint) < 3000 ? 1 : 0));
        Step();
        for (int j = 0; j < 8; j++) {
            const double v = std::fabs(c.setPoint) < 3000 ? c.limited + j : c.limited;
            EXPECT_EQ(sign[j] * v, Motor(j)) << "motor " << j;
        }
    }
}

// Each azimuth set point becomes its stepper's command: the error against the
// potentiometer's angle, wrapped, times 0.3, limited to +-5; thruster k's
// command goes to input 0, 1, 2, 5, 6, 7, 3, 4 for k = 0 to 7; input 8 is
// rtP[153].
TEST_F(Model, AzimuthSetPointsReachTheirSteppersWrappedAndLimited) {
    PotsAtOffset();
    const int input[8] = {0, 1, 2, 5, 6, 7, 3, 4};
    const struct {
        double error, steps;
    } cases[] = {{10, 3}, {20, 5}, {-200, 5}, {0, 0}, {-10, -3}, {200, -5}, {370, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        for (int k = 0; k < 8; k++) Console(k, ThetaAtPot(k) + c.error);
        Step();
        for (int k = 0; k < 8; k++) EXPECT_NEAR(c.steps, Stepper(input[k]), 1e-9) << "thruster " << k;
        EXPECT_EQ(0.0, Stepper(8));
    }
    // a distinct error per thruster shows which input each command reaches
    for (int k = 0; k < 8; k++) Console(k, ThetaAtPot(k) + 1.0 + k);
    Step();
    for (int k = 0; k < 8; k++) EXPECT_NEAR(0.3 * (1.0 + k), Stepper(input[k]), 1e-9) << "thruster " << k;
    // the potentiometer at 0.15 V reads -c_k, wrapped
    for (int k = 0; k < 8; k++) EXPECT_NEAR(rt_wrap(-kBias[k], 180, 360), rtB[30 + k], 0.1) << "thruster " << k;
    rtP[153] = 7.0;  // the ninth input follows its parameter
    Step();
    EXPECT_EQ(7.0, Stepper(8));
}

// The device blocks act one step late: the first step sends zeros.
TEST_F(Model, FirstStepSendsZeroCommands) {
    for (int i = 54; i <= 71; i++) EXPECT_EQ(0.0, rtB[i]) << i;
    for (int j = 0; j < 8; j++) Console(8 + j, 100.0 + j);
    Step();  // the initial set points: every thruster 45 degrees off
    EXPECT_NE(0.0, Stepper(0));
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

// A NaN or infinite set point never gives a NaN command.
TEST_F(Model, NanAndInfiniteSetPointsGiveDefinedCommands) {
    Console(0, NAN);
    Console(1, INFINITY);
    Console(2, -INFINITY);
    Console(8, NAN);
    Console(9, INFINITY);
    Console(10, -INFINITY);
    Step();
    for (int i = 54; i <= 71; i++) EXPECT_FALSE(std::isnan(rtB[i])) << "rtB" << i;
    EXPECT_EQ(0.0, Stepper(0));
    EXPECT_EQ(0.0, Stepper(1));
    EXPECT_EQ(0.0, Stepper(2));
    EXPECT_EQ(0.0, Motor(0));
    EXPECT_EQ(3000.0, Motor(1));
    EXPECT_EQ(-3000.0, Motor(2));
    Step();
    EXPECT_EQ(nullptr, ssGetErrorStatus(S));
    EXPECT_EQ(0, XeloErrorStatus.load());
}

TEST(ModelArithmetic, WrapTable) {
    const struct {
        double x, w;
    } wraps[] = {{0, 0}, {190, -170}, {-190, 170}, {180, -180}, {-180, 180}, {360, 0}, {540, -180}};
    for (const auto& c : wraps) EXPECT_EQ(c.w, rt_wrap(c.x, 180, 360)) << c.x;
    EXPECT_TRUE(std::isnan(rt_wrap(10, 180, 0)));
    EXPECT_EQ(5.0, rt_sat(5.0, -5, 5));
    EXPECT_TRUE(std::isnan(rt_sat(NAN, -5, 5)));
}

}  // namespace
