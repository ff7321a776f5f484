// The MPC test model in process on the simulated rig: registration (children,
// records, sizes), the wiring from the console values to the propeller and
// stepper inputs in modes 1 and 2, the one-step delay of the device blocks,
// NaN and infinite console values, the console send block's inputs, and the
// MPC outputs against the reference solutions.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "plat/clock.h"
#include "plat/rig.h"
#include "rig_model_fixture.h"
#include "simstruc.h"
#include "tessikmpcna1_1_sm_master.h"

namespace {

using rigtest::gNow;
using rigtest::kMs;

constexpr double kAngleTol = 0.25;  // degrees: two converter counts
constexpr double kCmdTol = 0.1;     // steps: the gain 0.3 on kAngleTol
enum { C = 38 };                    // rtB of console value 0

class Model : public rigtest::RigModel<tessikmpcna1_1_sm_master> {
protected:
    void Console(int i, double v) { rtB[C + i] = v; }
    double Motor(int j) const { return rtB[63 + j]; }
    // The command of thruster k's stepper axis, by the rig's thruster map.
    double StepperOf(int k) const { return rtB[72 + kPlatRigThrusterAxis[k]]; }
};

TEST_F(Model, RegistrationBuildsTheFiveChildrenAndTheRecords) {
    EXPECT_STREQ("tessikmpcna1_1_sm_master", ssGetModelName(S));
    EXPECT_EQ(211, ssGetNumBlocks(S));
    EXPECT_EQ(5, ssGetNumSFcns(S));
    EXPECT_EQ(21, ssGetNumBlockIO(S));
    EXPECT_EQ(177, ssGetNumBlockParams(S));
    EXPECT_EQ(-1.0, ssGetTFinal(S));
    EXPECT_EQ(0.1, ssGetFixedStepSize(S));
    EXPECT_EQ(0.1, S->stInfo.sampleTimes[0]);
    const auto* log = static_cast<const TessikLogInfo*>(S->mdlInfo->logInfo);
    ASSERT_NE(nullptr, log);
    EXPECT_STREQ("rt_", log->prefix);
    EXPECT_STREQ("tout", log->timeName);
    EXPECT_EQ(1000, log->maxRows);
    EXPECT_EQ(128, xeloSizeDwork);
    EXPECT_EQ(648, xeloSizeBlockIO);
    EXPECT_EQ(1416, xeloSizeRTP);
    const uint32_T* sum = ssGetChecksums(S);
    EXPECT_TRUE(sum[0] || sum[1] || sum[2] || sum[3]);

    const struct {
        const char* name;
        const char* path;
        int in, out;
        const real_T* outputs;
    } children[] = {
        {"S-Function", "tessikmpcna1_1_sm_master/SM_Master/Propeller/S-Function", 8, 8, &rtB[0]},
        {"Ve DM6210 AnalogIn", "tessikmpcna1_1_sm_master/SM_Master/Stepmotor/Ve DM6210 AnalogIn", -1, 16, &rtB[14]},
        {"S-Function", "tessikmpcna1_1_sm_master/SM_Master/VeComm/VeRecPar FromNT1 SC_Console/S-Function", -1, 21,
         &rtB[38]},
        {"S-Function", "tessikmpcna1_1_sm_master/SC_Console/VeSendToNT1/S-Function", 18, -1, nullptr},
        {"Thruster Orientation motorControll",
         "tessikmpcna1_1_sm_master/SM_Master/Stepmotor/Thruster Orientation motorControll", 9, 1, &rtB[71]},
    };
    for (int i = 0; i < 5; i++) {
        SimStruct* c = ssGetSFunction(S, i);
        SCOPED_TRACE(children[i].path);
        EXPECT_STREQ(children[i].name, ssGetModelName(c));
        EXPECT_STREQ(children[i].path, ssGetPath(c));
        EXPECT_EQ(S, ssGetRootSS(c));
        EXPECT_EQ(0.1, ssGetSampleTime(c, 0));
        EXPECT_EQ(0.0, ssGetOffsetTime(c, 0));
        if (children[i].in > 0) {
            EXPECT_EQ(children[i].in, ssGetInputPortWidth(c, 0));
        }
        if (children[i].out > 0) {
            EXPECT_EQ(children[i].out, ssGetOutputPortWidth(c, 0));
            EXPECT_EQ(children[i].outputs, ssGetOutputPortRealSignal(c, 0));
        }
    }
    // the propeller and stepper inputs are rtB63..70 and rtB72..80
    for (int i = 0; i < 8; i++) EXPECT_EQ(&rtB[63 + i], ssGetInputPortRealSignalPtrs(ssGetSFunction(S, 0), 0)[i]);
    for (int i = 0; i < 9; i++) EXPECT_EQ(&rtB[72 + i], ssGetInputPortRealSignalPtrs(ssGetSFunction(S, 4), 0)[i]);
    // the console receive block's initial values
    const double initial[21] = {-45, 45, -45, 45, -45, 45, -45, 45, -45, 45, -45, 45, 0, 0, 0, 0, 1, -45, 45, -45, 45};
    for (int i = 0; i < 21; i++) EXPECT_EQ(initial[i], rtB[C + i]) << "console " << i;
}

// The console send block's 18 inputs, by value and in port order.
TEST_F(Model, ConsoleSendInputsInPortOrder) {
    const int sources[18] = {8, 9, 2, 3, 10, 11, 12, 13, 30, 31, 32, 33, 34, 35, 36, 37, 61, 62};
    for (int i = 0; i < 81; i++) rtB[i] = 1000.0 + i;
    SimStruct* send = ssGetSFunction(S, 3);
    ASSERT_EQ(18, ssGetInputPortWidth(send, 0));
    for (int i = 0; i < 18; i++) EXPECT_EQ(1000.0 + sources[i], *ssGetInputPortRealSignalPtrs(send, 0)[i]) << i;
}

// The device blocks act one step late: the first step sends zeros, the
// second the first step's commands.
TEST_F(Model, FirstStepSendsZeroCommands) {
    for (int i = 63; i <= 80; i++) EXPECT_EQ(0.0, rtB[i]);
    for (int i = 0; i < 6; i++) Console(6 + i, 101.0 + i);  // speeds, and S3, S4 in mode 1
    Console(16, 1);
    Console(19, 107);
    Console(20, 108);
    Step();  // initial console values: every stepper has an azimuth error of 45 degrees
    EXPECT_NEAR(-5.0, StepperOf(0), 1e-12);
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

TEST_F(Model, ConsoleValuesReachEachInputWithSignAndLimit) {
    // Mode 1: distinct speeds and set points; every thruster at azimuth 0.
    const double speed[6] = {101, 102, 103, 104, 105, 106};  // console 6 to 11
    for (int i = 0; i < 6; i++) Console(6 + i, speed[i]);
    for (int k = 0; k < 6; k++) Console(k, 1.0 + k);  // set points 1 to 6 degrees
    Console(16, 1);
    Console(17, 7);    // S1: thruster 6
    Console(18, 8);    // S2: thruster 7
    Console(19, 107);  // S3: propeller 6
    Console(20, 108);  // S4: propeller 7
    Step();
    const double motors[8] = {-101, 102, -105, -106, 103, 104, -107, -108};
    for (int j = 0; j < 8; j++) EXPECT_DOUBLE_EQ(motors[j], Motor(j)) << "motor " << j;
    for (int k = 0; k < 8; k++) EXPECT_NEAR(0.3 * (1.0 + k), StepperOf(k), kCmdTol) << "thruster " << k;
    EXPECT_EQ(0.0, rtB[80]);
    for (int k = 0; k < 8; k++) EXPECT_NEAR(0.0, rtB[30 + k], kAngleTol) << "azimuth " << k;
    // the scaled speeds: rtB0, 1, 4, 5, 6, 7 times the gains
    const int scaled[6] = {0, 1, 4, 5, 6, 7};
    const double gains[6] = {-1, 1, -1, -1, -1, -1};
    for (int i = 0; i < 6; i++) EXPECT_DOUBLE_EQ(rtB[scaled[i]] * gains[i], rtB[8 + i]);

    // Mode 2: S1 = 45, S2 = the MPC angle, S3 = 45, S4 = the MPC magnitude.
    PlatRigSetAzimuth(7, 10.0);
    Console(12, -10);
    Console(16, 2);
    Step();
    const double angle = rtB[59], magnitude = rtB[60];
    EXPECT_LT(angle, -0.1);
    EXPECT_GT(magnitude, 1.0);
    EXPECT_DOUBLE_EQ(-45.0, Motor(6));
    EXPECT_DOUBLE_EQ(-magnitude, Motor(7));
    EXPECT_DOUBLE_EQ(5.0, StepperOf(6));  // 45 degrees away: limited
    EXPECT_NEAR(0.3 * (angle - 10.0), StepperOf(7), kCmdTol);
    EXPECT_DOUBLE_EQ(-101.0, Motor(0));
}

// The mode word is truncated toward zero; a word other than 1 or 2 keeps the
// previous S1 to S4, zeros before any mode 1 or 2 step.
TEST_F(Model, ModeWordTruncatesAndOtherWordsHold) {
    Console(16, 3);
    Step();
    EXPECT_EQ(0.0, Motor(6));
    EXPECT_EQ(0.0, Motor(7));
    EXPECT_NEAR(0.0, StepperOf(6), kCmdTol);
    EXPECT_NEAR(0.0, StepperOf(7), kCmdTol);

    Console(17, 2);
    Console(18, 4);
    Console(19, 200);
    Console(20, 300);
    const struct {
        double mode;
        double s1, s2, s3, s4;  // the S values the step should use; NAN: the MPC's
    } cases[] = {
        {1.9, 2, 4, 200, 300},
        {3, 2, 4, 200, 300},  // held (the console's new manual values are not taken)
        {2.7, 45, NAN, 45, NAN},
        {NAN, 45, NAN, 45, NAN},  // held
        {-1, 45, NAN, 45, NAN},   // held
        {1, 6, 8, 210, 310},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        Console(16, c.mode);
        if (c.mode == 3) {
            Console(17, 6);
            Console(18, 8);
            Console(19, 210);
            Console(20, 310);
        }
        Step();
        const double s2 = std::isnan(c.s2) ? rtB[59] : c.s2;
        const double s4 = std::isnan(c.s4) ? rtB[60] : c.s4;
        EXPECT_DOUBLE_EQ(-c.s3, Motor(6));
        EXPECT_DOUBLE_EQ(-s4, Motor(7));
        EXPECT_NEAR(std::fmax(-5, std::fmin(5, 0.3 * c.s1)), StepperOf(6), kCmdTol);
        EXPECT_NEAR(0.3 * s2, StepperOf(7), kCmdTol);
    }
}

TEST_F(Model, EdgeCasesOfTheOutputs) {
    // initial values (mode 1): thrusters 6, 7 steer to -45 and 45, propellers 6, 7 get 45 and -45
    Step();
    EXPECT_DOUBLE_EQ(45.0, Motor(6));
    EXPECT_DOUBLE_EQ(-45.0, Motor(7));
    EXPECT_DOUBLE_EQ(-5.0, StepperOf(6));
    EXPECT_DOUBLE_EQ(5.0, StepperOf(7));

    // a potentiometer at 0.15 V with bias 268 gives -268, wrapped to 92
    PlatRigSetAzimuth(4, 92.0);
    // azimuth errors of 190 and 10 degrees: -170 (limited to -5 steps) and 3 steps
    PlatRigSetAzimuth(0, 0.0);
    Console(0, 190.0);
    PlatRigSetAzimuth(1, 0.0);
    Console(1, 10.0);
    // speed set points past the limits
    Console(6, 5000);   // motor 0: -sat
    Console(7, 5000);   // motor 1: +sat
    Console(8, -5000);  // motor 4: no gain
    Step();
    EXPECT_NEAR(0.15, rtB[22 + 4], 0.005);
    EXPECT_NEAR(92.0, rtB[30 + 4], kAngleTol);
    EXPECT_DOUBLE_EQ(-5.0, StepperOf(0));
    EXPECT_NEAR(3.0, StepperOf(1), kCmdTol);
    EXPECT_DOUBLE_EQ(-3000.0, Motor(0));
    EXPECT_DOUBLE_EQ(3000.0, Motor(1));
    EXPECT_DOUBLE_EQ(-3000.0, Motor(4));
}

// A NaN or infinite console value never gives a NaN command: NaN commands
// are stored as 0; an infinite speed is limited.
TEST_F(Model, NanAndInfiniteSetPointsGiveZero) {
    Console(0, NAN);
    Console(1, INFINITY);
    Console(2, -INFINITY);
    Console(6, NAN);
    Console(7, INFINITY);
    Console(17, NAN);  // S1: stepper of thruster 6
    Console(19, NAN);  // S3: propeller 6
    Step();
    for (int i = 63; i <= 80; i++) EXPECT_FALSE(std::isnan(rtB[i])) << "rtB" << i;
    EXPECT_EQ(0.0, StepperOf(0));
    EXPECT_EQ(0.0, StepperOf(1));
    EXPECT_EQ(0.0, StepperOf(2));
    EXPECT_EQ(0.0, StepperOf(6));
    EXPECT_EQ(0.0, Motor(0));
    EXPECT_EQ(3000.0, Motor(1));
    EXPECT_EQ(0.0, Motor(6));
    Step();  // the blocks take them without harm
    EXPECT_EQ(nullptr, ssGetErrorStatus(S));
    EXPECT_EQ(0, XeloErrorStatus.load());
}

// ---- The MPC outputs against the reference solutions ----
std::vector<std::vector<double>> ReferenceY(const std::string& name) {
    std::ifstream f(MPC_TEST_REFERENCE);
    std::string line;
    std::vector<std::vector<double>> ys;
    bool in = false;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        std::string word;
        s >> word;
        if (word == "case") {
            std::string n;
            s >> n;
            in = n == name;
        } else if (in && word == "y") {
            std::vector<double> y(4);
            for (double& v : y) s >> v;
            ys.push_back(y);
        } else if (word == "end") {
            in = false;
        }
    }
    return ys;
}

void ExpectY(const std::vector<double>& y) {
    for (int i = 0; i < 4; i++) EXPECT_NEAR(y[size_t(i)], rtB[59 + i], 1e-9) << "rtB" << 59 + i;
}

TEST_F(Model, MpcOutputsMatchTheReference) {
    const auto m10 = ReferenceY("demand_m10");
    const auto m100 = ReferenceY("demand_m100_three_steps");
    ASSERT_EQ(1u, m10.size());
    ASSERT_EQ(3u, m100.size());
    Console(12, -10);
    Step();
    ExpectY(m10[0]);
    // from zero states again
    rtDWork.mpcStates[0] = rtDWork.mpcStates[1] = 0.0;
    Console(12, -100);
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        Step();
        ExpectY(m100[size_t(k)]);
    }
    // a NaN demand is a failed solve: outputs and states held
    const double states[2] = {rtDWork.mpcStates[0], rtDWork.mpcStates[1]};
    Console(13, NAN);
    Step();
    ExpectY(m100[2]);
    EXPECT_EQ(states[0], rtDWork.mpcStates[0]);
    EXPECT_EQ(states[1], rtDWork.mpcStates[1]);
}

// A block's start failure: the executive's error status (DM6210 3, console
// send 16) lets the later blocks start; the model's error status (the console
// receive block refusing its parameters) ends the start there.
class StartErrors : public ::testing::Test {
protected:
    SimStruct* S = nullptr;
    void SetUp() override {
        RIGTEST_NEEDS_OWN_PROCESS();
        PlatSetClock(&rigtest::kFakeClock);
        ASSERT_EQ(0, PlatRigInstall());
    }
    void TearDown() override {
        if (S) MdlTerminate();
        PlatRigRemove();
        PlatSetClock(nullptr);
    }
    void Start(int index, double value) {
        rtP[index] = value;
        S = tessikmpcna1_1_sm_master();
        MdlInitializeSizes();
        MdlInitializeSampleTimes();
        MdlStart();
    }
    bool ReceiveStarted() const { return rtB[C + 16] == 1.0; }  // its initial mode word
    bool SendStarted() const { return rtDWork.send[1] == 1; }   // its group
    // The stepper block sends what it is given only once started.
    bool StepperStarted() {
        rtB[72] = 5.0;
        sfcnOutputs(ssGetSFunction(S, 4), 0);
        gNow += 2000 * kMs;
        return PlatRigAzimuth(0) != 0.0;
    }
};

TEST_F(StartErrors, AnalogInputFailureLetsTheLaterBlocksStart) {
    Start(15, 9.0);  // range 9
    EXPECT_EQ(3, XeloErrorStatus.load());
    EXPECT_EQ(nullptr, ssGetErrorStatus(S));
    EXPECT_TRUE(ReceiveStarted());
    EXPECT_TRUE(SendStarted());
    EXPECT_TRUE(StepperStarted());
}

TEST_F(StartErrors, ReceiveBlockRefusingItsParametersEndsTheStart) {
    Start(69, -1.0);  // width -1
    EXPECT_NE(nullptr, ssGetErrorStatus(S));
    EXPECT_FALSE(SendStarted());
    EXPECT_FALSE(StepperStarted());
}

TEST_F(StartErrors, SendBlockOnGroupZeroSetsStatus16) {
    Start(111, 0.0);
    EXPECT_EQ(16, XeloErrorStatus.load());
    EXPECT_EQ(nullptr, ssGetErrorStatus(S));
    EXPECT_TRUE(ReceiveStarted());
    EXPECT_TRUE(StepperStarted());
}

// sign, sat, rem and the wrap as the model defines them.
TEST(ModelArithmetic, SignSatRemWrap) {
    EXPECT_EQ(1.0, tessik_sign(0.5));
    EXPECT_EQ(-1.0, tessik_sign(-0.5));
    EXPECT_EQ(0.0, tessik_sign(0.0));
    EXPECT_EQ(0.0, tessik_sign(NAN));
    EXPECT_EQ(5.0, tessik_sat(7, -5, 5));
    EXPECT_EQ(-5.0, tessik_sat(-7, -5, 5));
    EXPECT_TRUE(std::isnan(tessik_sat(NAN, -5, 5)));
    const struct {
        double a, b, r;
    } rems[] = {{370, 360, 10}, {-370, 360, -10}, {720, 360, 0}, {5.5, 2, 1.5}, {1.0, 0.1, 0.0},
                {0.35, 0.1, 0.05}, {-0.35, 0.1, -0.05}};
    for (const auto& c : rems) EXPECT_NEAR(c.r, tessik_rem(c.a, c.b), 1e-12) << c.a << " rem " << c.b;
    EXPECT_TRUE(std::isnan(tessik_rem(1, 0)));
    EXPECT_TRUE(std::isnan(tessik_rem(INFINITY, 360)));
    const struct {
        double x, w;
    } wraps[] = {{180, -180}, {-180, 180}, {190, -170}, {-190, 170}, {0, 0}, {540, -180}, {359, -1}, {10, 10}};
    for (const auto& c : wraps) EXPECT_EQ(c.w, tessik_wrap(c.x, 180, 360)) << c.x;
}

}  // namespace
