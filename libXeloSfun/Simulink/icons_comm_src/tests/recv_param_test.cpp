// The console receive block in a small model of its own: sizes and sample
// time from its parameters, the start that publishes the output vector and
// sets the initial outputs, a wrong parameter count that fails the start
// with a clear error, a second block whose registration fails, and the trim
// tool's input count that differs from the width (error status 6). Each case
// runs in a child process: the block's registration is process-wide.
#include <gtest/gtest.h>

#include <cstring>

#include "RECV_Param.h"
#include "Signals.h"
#include "XeloGlobals.h"
#include "XeloMorvex.h"
#include "simstruc.h"

namespace {

struct Block {
    SimStruct root{}, S{};
    ssMdlInfo info{};
    time_T t[1] = {0.0};
    time_T st[1] = {-1}, off[1] = {-1};
    ssOutputPortInfo out{};
    real_T y[3] = {-1, -1, -1};
    real_T width[3] = {1, 1, 3};
    real_T initial[5] = {1, 3, 4.0, 5.0, 6.0};
    const mxArray* params[2];

    explicit Block(int numParams) {
        info.t = t;
        root.mdlInfo = &info;
        S.root = &root;
        S.parent = &root;
        S.mdlInfo = &info;
        S.stInfo.sampleTimes = st;
        S.stInfo.offsetTimes = off;
        S.portInfo.numOutputPorts = 1;
        S.portInfo.outputs = &out;
        out.signalVect = y;
        params[0] = rt_mxFromRecord(width);
        params[1] = rt_mxFromRecord(initial);
        S.sfcnParams.numParams = numParams;
        S.sfcnParams.params = params;
        RECV_Param(&S);
        sfcnInitializeSizes(&S);
        sfcnInitializeSampleTimes(&S);
    }
    void Start() { sfcnInitializeConditions(&S); }
};

// Sizes and the start, checked in a child process (the registration must be fresh).
void SizesAndStart() {
    Block b(2);
    bool ok = ssGetNumSFcnParams(&b.S) == 2 && ssGetOutputPortWidth(&b.S, 0) == 3 && ssGetNumInputPorts(&b.S) == 0 &&
              ssGetNumSampleTimes(&b.S) == 1 && ssGetOptions(&b.S) == 2 && b.st[0] == 0.0 && b.off[0] == 1.0 &&
              b.S.methods.mdlOutputs && b.S.methods.mdlTerminate && !b.S.methods.mdlUpdate;
    if (!ok) exit(2);
    b.Start();
    ok = ssGetErrorStatus(&b.S) == nullptr && XeloRecvSimulinkData.active == 1 && XeloRecvSimulinkData.count == 3 &&
         XeloRecvSimulinkData.values == b.y && VeVectPtrInp == b.y && numSignalBytesFromConsole == 24;
    if (!ok) exit(3);
    exit(b.y[0] == 4.0 && b.y[1] == 5.0 && b.y[2] == 6.0 ? 0 : 4);  // the initial outputs
}

TEST(RecvParam, SizesStartAndInitialOutputs) { EXPECT_EXIT(SizesAndStart(), ::testing::ExitedWithCode(0), ""); }

TEST(RecvParam, WrongParameterCountFailsTheStart) {
    EXPECT_EXIT(
        {
            Block b(1);
            bool sizesUntouched = ssGetNumSFcnParams(&b.S) == 2 && b.out.width == 0;
            b.Start();
            const char* e = ssGetErrorStatus(&b.S);
            bool ok = sizesUntouched && e && strstr(e, "2 parameters expected") && XeloRecvSimulinkData.active == 0 &&
                      b.y[0] == -1;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RecvParam, SecondBlockAndTrimMismatch) {
    EXPECT_EXIT(
        {
            Block a(2);
            a.Start();
            Block b(2);
            b.width[2] = 2;
            b.Start();  // its registration fails: the bytes of the first stay
            bool second = numSignalBytesFromConsole == 24;
            exit(second ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            XeloMaster = 1;
            morvexOnTarget = 1;
            VE_NB_INPUTS = 2;
            Block b(2);
            b.Start();
            bool ok = XeloErrorStatus.load() == 6 && strcmp(XeloSourceError, "RECV_Param") == 0 && b.y[0] == -1;
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            Block b(2);
            b.t[0] = 0.5;  // not at the start time: the outputs stay
            b.Start();
            exit(b.y[0] == -1 && XeloRecvSimulinkData.active == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
