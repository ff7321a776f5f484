// The three-rate model run by the step loop in real time (paced by the
// operating-system clock), with one thread per sub-rate task: over the base
// steps of the run the tasks of rates 2 and 4 run a half and a quarter as
// often as the base rate, and a shut-down releases every task thread. Each
// scenario runs in a fresh process (the executive's state is process-wide).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloParameters.h"
#include "XeloPreRun.h"
#include "XeloRtMain.h"
#include "XeloTasking.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_threerate.h"

namespace {

#define CHECK(cond, ...)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond);      \
            fprintf(stderr, __VA_ARGS__);                                                 \
            fprintf(stderr, "\n");                                                        \
            _exit(1);                                                                     \
        }                                                                                 \
    } while (0)

SimStruct* gModel = nullptr;
std::atomic<int> gCommand{0};
std::atomic<double> gPausedAt{-1.0};

// Stands in for the host link, in the loop's thread: run, then pause at step 100.
int Source(void) {
    int c = gCommand.exchange(0);
    if (c) {
        ButtonCommand = c;
        return 0;
    }
    if (XeloStepNumber() >= 100 && gPausedAt.load() < 0 && XeloExecState.load() == XELO_STATE_RUNNING) {
        ButtonCommand = 2;
        gPausedAt = XeloStepNumber();
    }
    return 11;
}

void Scenario() {
    setenv("DISPLAY_PRINTF", "ON", 1);
    setenv("XeLoAuToRuN", "RECONNECT", 1);  // no controller, no host; the test sends the commands
    rt_InitInfAndNaN(8);
    gModel = XeloThreeRate_1_sm_Master();
    gModel->mdlInfo->solverMode = SOLVER_MODE_MULTITASKING;  // built for one thread per rate
    static char prog[] = "threerate", a1[] = "0.01", a2[] = "1", a3[] = "1", a4[] = "1", a5[] = "2",
                a6[] = "127.0.0.1:9";
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
    CHECK(XeloInit(7, argv, &gModel, XELO_THREERATE_TASKS, 0, 1, 0) == 0, "XeloInit");
    XeloAutoStart = 0;
    CHECK(XeloMultiThreadMode == 1, "real time with several rates runs one thread per rate");
    XeloHostRequestSource = Source;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    CHECK(rt_InitTimingEngine(gModel) == nullptr, "timing engine");
    MdlStart();
    gCommand = 1;
    // the reset once the pause is taken and every sub-rate run released
    // before it has run (each wait bounded at 20 s of real time)
    std::thread stopper([] {
        auto waitFor = [](auto cond) {
            for (int i = 0; i < 2000 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        waitFor([] { return gPausedAt.load() >= 0 && XeloExecState.load() == XELO_STATE_PAUSED; });
        const int steps = int(XeloStepNumber());  // counted before the state turned to paused
        waitFor([steps] {
            return XeloThreeRate_UpdateRuns[1].load() >= (steps + 1) / 2 && XeloThreeRate_UpdateRuns[2].load() >= (steps + 3) / 4;
        });
        gCommand = 5;
    });
    XeloMainLoop(&gModel, rt_UpdateContinuousStates_NCSTATE0, reinterpret_cast<void*>(rt_UpdateDiscreteTaskTime),
                 reinterpret_cast<void*>(rt_UpdateDiscreteEvents));
    stopper.join();
    double steps = XeloStepNumber();
    int base = XeloThreeRate_OutputsRuns[0], two = XeloThreeRate_OutputsRuns[1], four = XeloThreeRate_OutputsRuns[2];
    CHECK(steps >= 100 && steps <= 110, "base steps %f", steps);
    CHECK(base == int(steps), "base task ran %d times in %f steps", base, steps);
    CHECK(two == (int(steps) + 1) / 2, "rate-2 task ran %d times in %f steps", two, steps);
    CHECK(four == (int(steps) + 3) / 4, "rate-4 task ran %d times in %f steps", four, steps);
    for (int t = 0; t < XELO_THREERATE_TASKS; t++)
        CHECK(XeloThreeRate_TimeErrors[t] == 0, "task %d saw %d wrong task times", t, int(XeloThreeRate_TimeErrors[t]));
    CHECK(XeloTaskThreadsRunning() == 0, "task threads released at shut-down");
    MdlTerminate();
    XeloClose(&gModel);
    _exit(0);
}

TEST(MultiRateLoopDeathTest, SubRateTasksRunAtTheirRates) { EXPECT_EXIT(Scenario(), ::testing::ExitedWithCode(0), ""); }

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
