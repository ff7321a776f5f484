// Figures of the MPC test model on the simulated rig, in one run: its
// MdlOutputs + MdlUpdate per step with every port access of its device
// blocks (LM629s on the 4I27 cards, the stepper cards, the DM6210 scan), and
// the program's step through the step loop in simulation mode 1, with the
// median, 99th percentile and worst of the model's steps (the worst ends the
// run as a "summary:" line, bench_check.h). Taken in a child process (the
// executive's state is process-wide), whose own output (the program's lines)
// goes to /dev/null: the benchmark prints its lines only. What it checks
// (exit status 1 when it fails): the rig set up and the loop running every
// step asked without an error; the costs are figures only.
// Usage: bench_mpc_model [steps]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloParameters.h"
#include "XeloPreRun.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloStatus.h"
#include "XeloTasking.h"
#include "bench_check.h"
#include "bench_support.h"
#include "plat/irq.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "plat/rig.h"
#include "tessikmpcna1_1_sm_master.h"

namespace {

SimStruct* gModel = nullptr;
std::atomic<int> gCommand{0};
long gSteps = 20000;

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t gFirstRunning = 0, gLastRunning = 0;
double gFirstStep = 0, gLastStep = 0;

int Source(void) {
    if (XeloExecState.load() == XELO_STATE_RUNNING) {
        double s = XeloStepNumber();
        if (!gFirstRunning) {
            gFirstRunning = Now();
            gFirstStep = s;
        }
        gLastRunning = Now();
        gLastStep = s;
    }
    int c = gCommand.exchange(0);
    if (c) {
        ButtonCommand = c;
        return 0;
    }
    if (XeloStepNumber() >= double(gSteps) && XeloExecState.load() == XELO_STATE_RUNNING) ButtonCommand = 5;
    return 11;
}

FILE* gOut = stdout;  // the benchmark's output in the child (its standard output is the program's)

void Boot(const char* step, const char* mode) {
    gOut = fdopen(dup(STDOUT_FILENO), "w");
    if (gOut == nullptr) _exit(5);
    setenv("DISPLAY_PRINTF", "OFF", 1);  // the program's own lines are not the benchmark's
    if (PlatRigInstall() != 0) _exit(4);
    BenchStartExecutive(&gModel, step, mode, Source, 2);
}

// Simulation as fast as possible: the loop's cost per step beside the
// model's own.
void CostPerPass(void) {
    Boot("0.1", "1");
    // the model alone, each step stamped (two clock reads, some 50 ns, beside the step's microseconds)
    std::vector<double> stepUs;
    stepUs.reserve(size_t(gSteps));
    uint64_t t0 = Now();
    for (long i = 0; i < gSteps; i++) {
        const uint64_t s0 = Now();
        MdlOutputs(0);
        MdlUpdate(0);
        stepUs.push_back(double(Now() - s0) / 1e3);
    }
    double direct = double(Now() - t0) / double(gSteps);
    const BenchFigures f = BenchPercentiles(stepUs);
    XeloSyncType = 3;
    XeloStatusDecimation = 1;
    XeloUpdateSkipCount = 1;
    StatusRequest = StatusLocal;
    gCommand = 1;
    TaskArgList args;
    memset(&args, 0, sizeof args);
    args.model = gModel;
    XeloExecutionMainLoop(&args);
    const int32_t error = XeloErrorStatus.load();
    if (gLastStep < double(gSteps) || error != 0) {
        fprintf(gOut, "(the step loop ended at step %.0f of %ld, error %d)\n", gLastStep, gSteps, int(error));
        fflush(gOut);
        _exit(3);
    }
    double steps = gLastStep - gFirstStep;
    double loop = double(gLastRunning - gFirstRunning) / steps;
    fprintf(gOut, "%-36s %10.1f ns per step (%.0f steps): median %.1f us, p99 %.1f us, worst %.1f us\n",
            "MdlOutputs + MdlUpdate on the rig", direct, double(gSteps), f.p50, f.p99, f.max);
    fprintf(gOut, "%-36s %10.1f ns per step (%.0f running passes)\n", "program step, simulation mode 1", loop, steps);
    BenchSummaryUs("model-step", f.max, "bench_mpc_model, the MPC test model's MdlOutputs + MdlUpdate on the rig", gOut);
    XeloClose(&gModel);
    fflush(gOut);
    _exit(0);
}

// Takes the figure f in a child process; a figure that failed is counted.
void RunChild(const char* what, void (*f)(void)) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) f();
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) BenchFail("%s: the figure failed (status 0x%x)", what, status);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_mpc_model [steps, 1000-1000000000]";
    BenchArgCount(argc, argv, 1, usage);
    gSteps = BenchWholeArg(argc, argv, 1, gSteps, 1000, 1000000000, usage);
    BenchSayCpus("bench_mpc_model");
    RunChild("MPC test model on the rig", CostPerPass);
    return BenchExitStatus("bench_mpc_model");
}
