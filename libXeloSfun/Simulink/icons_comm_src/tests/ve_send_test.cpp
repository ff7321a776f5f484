// The console send block in a small model of its own: its sizes and sample
// time, the group its parameter names (truncated toward zero), the numbers
// it refuses with error status 16 (0, 26, NaN, a huge value), and two blocks
// on one group registering it twice. Each case runs in a child process: the
// acquisition and the error status are process-wide.
#include <gtest/gtest.h>

#include <cmath>

#include "VE_SEND.h"
#include "XeloAcquisition.h"
#include "XeloGlobals.h"
#include "simstruc.h"

namespace {

struct Block {
    SimStruct root{}, S{};
    ssMdlInfo info{};
    time_T t[1] = {0.0};
    time_T st[1] = {-1}, off[1] = {-1};
    ssInputPortInfo in{};
    double u[2] = {4.0, 5.0};
    const real_T* ptrs[2] = {&u[0], &u[1]};
    real_T param[3] = {1, 1, 0};
    const mxArray* params[1];
    int_T iw[VE_SEND_NUM_IWORK] = {-1, -1, -1, -1, -1};

    explicit Block(double group) {
        param[2] = group;
        info.t = t;
        root.mdlInfo = &info;
        S.root = &root;
        S.parent = &root;
        S.mdlInfo = &info;
        S.stInfo.sampleTimes = st;
        S.stInfo.offsetTimes = off;
        S.portInfo.numInputPorts = 1;
        S.portInfo.inputs = &in;
        in.signalPtrs = ptrs;
        params[0] = rt_mxFromRecord(param);
        S.sfcnParams.numParams = 1;
        S.sfcnParams.params = params;
        S.work.iWork = iw;
        VE_SEND(&S);
        sfcnInitializeSizes(&S);
        sfcnInitializeSampleTimes(&S);
        ssSetInputPortWidth(&S, 0, 2);
    }
    void Start() { sfcnInitializeConditions(&S); }
};

// Registers one block with parameter group; exits 0 when the group index
// registered is want (-1: none, with error status 16).
void StartOne(double group, int want) {
    void* p = nullptr;
    if (XeloAcq_Init(&p) != 0) exit(9);
    Block b(group);
    bool sizes = ssGetNumSFcnParams(&b.S) == 1 && ssGetNumInputPorts(&b.S) == 1 && b.S.portInfo.numOutputPorts == 0 &&
                 b.S.sizes.numIWork == 5 && ssGetOptions(&b.S) == 2 && b.st[0] == 0.0 && b.off[0] == 1.0 &&
                 b.in.directFeedThrough == 1;
    if (!sizes) exit(2);
    b.Start();
    if (want < 0) exit(XeloErrorStatus.load() == 16 && XeloAcqData.registeredCount == 0 && b.iw[1] == -1 ? 0 : 3);
    const AcqGroupState* s = &XeloAcqData.group[want];
    bool ok = XeloErrorStatus.load() == 0 && XeloAcqData.registeredCount == 1 && XeloAcqData.registered[0] == want &&
              s->active && s->fixedCount == 2 && s->signals[0] == &b.u[0] && s->signals[1] == &b.u[1] &&
              b.iw[0] == 0 && b.iw[1] == want + 1;
    exit(ok ? 0 : 4);
}

TEST(VeSend, GroupFromItsParameter) {
    struct Case { double param; int index; };
    for (Case c : {Case{3.9, 2}, Case{1.0, 0}, Case{25.0, 24}, Case{0.0, -1}, Case{26.0, -1}, Case{-0.5, -1},
                   Case{std::nan(""), -1}, Case{1e300, -1}, Case{-1e300, -1}, Case{INFINITY, -1}})
        EXPECT_EXIT(StartOne(c.param, c.index), ::testing::ExitedWithCode(0), "") << "parameter " << c.param;
}

void TwoBlocks() {
    void* p = nullptr;
    XeloAcq_Init(&p);
    Block a(2.0), b(2.0);
    a.Start();
    b.Start();
    bool ok = XeloAcqData.registeredCount == 2 && XeloAcqData.registered[0] == 1 && XeloAcqData.registered[1] == 1 &&
              XeloAcqData.group[1].signals[0] == &b.u[0];
    exit(ok ? 0 : 1);
}

TEST(VeSend, TwoBlocksOnOneGroupRegisterItTwice) { EXPECT_EXIT(TwoBlocks(), ::testing::ExitedWithCode(0), ""); }

TEST(VeSend, WrongParameterCount) {
    EXPECT_EXIT(
        {
            Block b(1.0);
            b.S.sfcnParams.numParams = 2;
            b.root.errorStatus = nullptr;
            sfcnInitializeSizes(&b.S);
            const char* e = ssGetErrorStatus(&b.S);
            exit(e && std::string(e) == "S-Function send needs 1 parameters." ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
