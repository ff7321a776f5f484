// What the step-loop benchmarks share: the executive started in the
// benchmark's own process from the model's registration to its start, with
// no controller and no host (the benchmark feeds the commands), and the
// median, 99th percentile and maximum of a set of samples.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloRtMain.h"
#include "rt_nonfinite.h"
#include "rt_sim.h"
#include "simstruc.h"

// Starts the executive on the model's registration in *model with the step
// size text step and the simulation mode text mode, the host's requests
// taken from source, up to the model's start: the sizes, the sample times
// and the timing engine on the executive's step. Ends the process with
// failExit when the executive's start-up fails, failExit + 1 when the timing
// engine does.
inline void BenchStartExecutive(SimStruct** model, const char* step, const char* mode, int (*source)(void),
                                int failExit) {
    setenv("XeLoAuToRuN", "RECONNECT", 1);  // no controller, no host: the bench sends the commands
    rt_InitInfAndNaN(8);
    *model = XeloModelRegistration();
    static char prog[] = "bench", a1[32], a2[] = "1", a3[] = "1", a4[] = "1", a5[8], a6[] = "127.0.0.1:9";
    snprintf(a1, sizeof a1, "%s", step);
    snprintf(a5, sizeof a5, "%s", mode);
    char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
    if (XeloInit(7, argv, model, 1, -1, 1, 0) != 0) _exit(failExit);
    XeloAutoStart = 0;
    XeloHostRequestSource = source;
    MdlInitializeSizes();
    MdlInitializeSampleTimes();
    (*model)->mdlInfo->fixedStepSize = calcStep;
    subSysSampleTime = calcStep;
    if (rt_InitTimingEngine(*model)) _exit(failExit + 1);
    MdlStart();
}

// The median, the 99th percentile and the maximum of a set of samples.
struct BenchFigures {
    double p50, p99, max;
};
// The figures of v (all 0 for no samples).
inline BenchFigures BenchPercentiles(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return {v[n / 2], v[std::min(n - 1, n * 99 / 100)], v[n - 1]};
}
