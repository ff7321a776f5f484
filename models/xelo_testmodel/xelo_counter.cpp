// A counter block for the test model: its output is the gain parameter
// times the number of steps taken; the count is its discrete state. For the
// executive's tests it can be asked, through the environment read at its
// start, to fail its start (XELO_TESTMODEL_FAIL_START), to fire a stop block
// at a step (XELO_TESTMODEL_STOP_AT=k), or to make chosen steps late
// (XELO_TESTMODEL_LATE_STEPS="a,b,c", XELO_TESTMODEL_LATE_MS=n), or to print
// the gain each step computes with (XELO_TESTMODEL_PRINT_STEPS), so that a
// host sees at which step a parameter change took effect.
#include <cstdlib>
#include <cstring>

#include "XeloPrint.h"
#include "rt_model.h"
#include "plat/clock.h"
#include "simstruc.h"
#include "xelo_testmodel.h"

namespace {

long gStopAt = 0;
long gLate[64];
int gLateCount = 0;
long gLateMs = 0;
bool gPrintSteps = false;

void ReadOptions(void) {
    const char* s = getenv("XELO_TESTMODEL_STOP_AT");
    gStopAt = s ? atol(s) : 0;
    gLateCount = 0;
    const char* l = getenv("XELO_TESTMODEL_LATE_STEPS");
    while (l && *l && gLateCount < 64) {
        char* end;
        long v = strtol(l, &end, 10);
        if (end == l) break;
        gLate[gLateCount++] = v;
        l = *end == ',' ? end + 1 : end;
    }
    const char* ms = getenv("XELO_TESTMODEL_LATE_MS");
    gLateMs = ms ? atol(ms) : 0;
    gPrintSteps = getenv("XELO_TESTMODEL_PRINT_STEPS") != nullptr;
}

bool IsLate(long step) {
    for (int i = 0; i < gLateCount; i++)
        if (gLate[i] == step) return true;
    return false;
}

void mdlInitializeSizes(SimStruct* S) { ssSetNumSFcnParams(S, 1); }

void mdlInitializeSampleTimes(SimStruct* S) {
    ssSetSampleTime(S, 0, INHERITED_SAMPLE_TIME);
    ssSetOffsetTime(S, 0, 0.0);
}

void mdlInitializeConditions(SimStruct* S) {
    static_cast<real_T*>(ssGetDWork(S, 0))[0] = 0.0;
    ReadOptions();
    if (getenv("XELO_TESTMODEL_FAIL_START")) ssSetErrorStatus(S, "xelo_counter: start failure requested");
}

void mdlOutputs(SimStruct* S, int_T) {
    const real_T gain = mxGetPr(ssGetSFcnParam(S, 0))[0];
    real_T count = static_cast<real_T*>(ssGetDWork(S, 0))[0];
    ssGetOutputPortRealSignal(S, 0)[0] = gain * count;
    long step = long(count) + 1;  // the step being computed
    if (gPrintSteps) XeloPrint("xelo_counter: step %ld gain %g\n", step, gain);
    if (gStopAt > 0 && step == gStopAt) ssSetStopRequested(S, 1);
    if (gLateMs > 0 && IsLate(step)) {
        PlatSleepMs(uint32_t(gLateMs));  // on the platform clock, so that a test's clock sees the stall
    }
}

void mdlUpdate(SimStruct* S, int_T) { static_cast<real_T*>(ssGetDWork(S, 0))[0] += 1.0; }

void mdlTerminate(SimStruct*) {}

}  // namespace

void xelo_counter(SimStruct* S) {
    S->methods = SFunctionMethods{mdlInitializeSizes, mdlInitializeSampleTimes, mdlInitializeConditions, mdlOutputs,
                                  mdlUpdate,          nullptr,                  mdlTerminate};
}

void XeloCounterChild_Register(XeloCounterChild* c, SimStruct* root, const char* path, time_T period) {
    rt_InitChildBlock(&c->S, root, "xelo_counter", path, c->sampleTimes, c->offsetTimes);
    rt_SetChildOutput(&c->S, &c->output, 1, &XeloTest_rtB[0]);
    rt_SetChildParams(&c->S, c->params, {&XeloTest_rtP[0]});
    c->count = ssDWorkRecord{1, SS_DOUBLE, 0, &XeloTest_rtDWork[0], "count", 1};
    c->S.sizes.numDWork = 1;
    c->S.work.dWork = &c->count;
    rt_RegisterChildAtRate(&c->S, xelo_counter, period);
}
