// A running pass of the step loop allocates nothing: every malloc, calloc,
// realloc and operator new of the loop's thread is counted over 1000
// running passes of the test model, whose console send block fills
// acquisition group 1 (frames of 50 samples, the console ready every 60
// steps, so that frames roll and are handed to the engine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "MonLogger.h"
#include "XeloAcquisition.h"
#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloMRate.h"
#include "XeloParameters.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "XeloTasking.h"
#include "rt_nonfinite.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_testmodel.h"

#include "xelo_alloc_count.h"
using xelotest::gAllocations;

namespace {

SimStruct* gModel = nullptr;
std::atomic<int> gCommand{0};
std::atomic<long> gAtStart{-1}, gAtEnd{-1};

// Runs in the loop's thread once per pass: counts from the 100th running
// step to the 1100th.
int Source(void) {
    xelotest::tAllocCountThread = true;
    double step = XeloStepNumber();
    if (step >= 100 && gAtStart.load() < 0) gAtStart = gAllocations.load();
    if (step >= 1100 && gAtEnd.load() < 0) gAtEnd = gAllocations.load();
    if (long(step) % 60 == 0) statusAcq.word[XeloStatusAcqWord(0)] |= 4u << XeloStatusAcqShift(0);
    int c = gCommand.exchange(0);
    if (c) {
        ButtonCommand = c;
        return 0;
    }
    return 11;
}

void Scenario() {
    setenv("DISPLAY_PRINTF", "ON", 1);
    setenv("XeLoAuToRuN", "RECONNECT", 1);  // no controller, no host; the test sends the commands
    setenv("MONITORING", "On", 1);           // the probes and their analysis run in every pass
    rt_InitInfAndNaN(8);
    gModel = XeloModelRegistration();
    static char prog[] = "xelotest", a1[] = "0.001", a2[] = "1", a3[] = "1", a4[] = "1", a5[] = "1",
                a6[] = "127.0.0.1:9";
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
    if (XeloInit(7, argv, &gModel, 1, -1, 1, 0) != 0) _exit(2);
    XeloAutoStart = 0;
    XeloHostRequestSource = Source;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    if (rt_InitTimingEngine(gModel)) _exit(3);
    MdlStart();
    setenv("AcquisitionMemory", "0,50,24,10", 1);
    // start-up hands the logger the probe-control area
    if (XeloMonitoring_GetLogger() == nullptr || XeloMonitoring_GetLogger()->probeCtrlArea != probeCtrlParam) _exit(9);
    if (!G_MONITORING_ON || XeloMonitoring_FinishCtrlInit(&mon_ctrl_init) != 0 ||
        XeloMonitoring_FinishLoggerInit(&mon_ctrl_init) != 0)
        _exit(7);
    if (XeloAcq_MemInit(XeloMonitoring_Values()) != 0 || XeloProbeCtrl_Init() != 0) _exit(5);
    XeloAcqData.params[0].samples = 50;
    XeloAcqData.params[0].changed = 1;
    XeloAcqData.params[XELO_ACQ_MONITORING_INDEX].changed = 1;  // the console starts group 25
    XeloSyncType = 3;
    XeloStatusDecimation = 1;
    XeloUpdateSkipCount = 1;
    StatusRequest = StatusLocal;
    std::thread loop([] {
        TaskArgList args;
        memset(&args, 0, sizeof args);
        args.model = gModel;
        XeloExecutionMainLoop(&args);
    });
    gCommand = 1;
    for (int i = 0; i < 5000 && gAtEnd.load() < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gCommand = 5;
    loop.join();
    if (gAtEnd.load() < 0) {
        fprintf(stderr, "did not reach step 1100\n");
        _exit(4);
    }
    long n = gAtEnd.load() - gAtStart.load();
    const AcqGroupState* g = &XeloAcqData.group[0];
    if (!g->active || !g->paramsValid || g->samples != 50 || g->storedValues == 0) {
        fprintf(stderr, "group 1 did not acquire (active %d, valid %d, samples %d)\n", g->active, g->paramsValid,
                g->samples);
        _exit(6);
    }
    const AcqGroupState* m = &XeloAcqData.group[XELO_ACQ_MONITORING_INDEX];
    const MonLoggerRecord* logger = XeloMonitoring_GetLogger();
    if (!m->active || m->storedValues == 0 || logger == nullptr || logger->analysisCount < 1000) {
        fprintf(stderr, "monitoring did not run (group 25 active %d, %llu analyses)\n", m->active,
                logger ? (unsigned long long)logger->analysisCount : 0ull);
        _exit(8);
    }
    MdlTerminate();
    XeloClose(&gModel);  // leaves nothing of the run in /dev/shm
    if (n != 0) {
        fprintf(stderr, "%ld allocations in 1000 running passes\n", n);
        _exit(1);
    }
    _exit(0);
}

TEST(StepLoopDeathTest, ARunningPassAllocatesNothing) { EXPECT_EXIT(Scenario(), ::testing::ExitedWithCode(0), ""); }

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
