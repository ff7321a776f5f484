// Figures of the step loop, in one run: the executive's cost per pass with
// the test model in simulation as fast as possible (against calling the
// model's outputs and update directly), with monitoring off and on (every
// probe stamping, the analysis each step), and the wake-up latency of a step
// paced by the operating-system clock (tick deadline to the start of the
// step's work) against a bare clock_nanosleep loop at the same priority.
// Each figure is taken in a child process (the executive's state is
// process-wide), in a temporary working directory removed at the end.
// What it checks (exit status 1 when any fails): every figure taken, the
// loop running every step asked without an error, the paced step giving
// every sample asked. The costs and latencies are figures only.
// Usage: bench_step_loop [steps] [paced_samples]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MonLogger.h"
#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloIO.h"
#include "XeloMRate.h"
#include "XeloParameters.h"
#include "XeloPreRun.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloStatus.h"
#include "XeloSync.h"
#include "XeloTasking.h"
#include "bench_check.h"
#include "bench_support.h"
#include "plat/irq.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_testmodel.h"

namespace {

SimStruct* gModel = nullptr;
std::atomic<int> gCommand{0};
long gSteps = 200000;
int gSamples = 2000;

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t gFirstRunning = 0, gLastRunning = 0;
double gFirstStep = 0, gLastStep = 0;

// The host requests: the commands the bench gives, and the times of the
// first running pass and of the last (the clock is read only there, so that
// the passes between cost what the loop costs).
int Source(void) {
    const bool running = XeloExecState.load() == XELO_STATE_RUNNING;
    if (running && !gFirstRunning) {
        gFirstRunning = Now();
        gFirstStep = XeloStepNumber();
    }
    int c = gCommand.exchange(0);
    if (c) {
        ButtonCommand = c;
        return 0;
    }
    if (running && !gLastRunning && XeloStepNumber() >= double(gSteps)) {
        gLastRunning = Now();
        gLastStep = XeloStepNumber();
        ButtonCommand = 5;
    }
    return 11;
}

void Boot(const char* step, const char* mode) {
    setenv("DISPLAY_PRINTF", "ON", 1);
    BenchStartExecutive(&gModel, step, mode, Source, 2);
}

// Simulation as fast as possible: the loop's cost per step beside the
// model's own; with monitoring on, its logger set up as the pre-run set-up
// does it.
void CostPerPass(bool monitoring) {
    if (monitoring) setenv("MONITORING", "ON", 1);
    Boot("0.001", "1");
    if (monitoring && (!G_MONITORING_ON || XeloMonitoring_FinishCtrlInit(&mon_ctrl_init) != 0 ||
                       XeloMonitoring_FinishLoggerInit(&mon_ctrl_init) != 0)) {
        printf("(monitoring could not be set up)\n");
        _exit(3);
    }
    // the model alone
    uint64_t t0 = Now();
    for (long i = 0; i < gSteps; i++) {
        MdlOutputs(0);
        MdlUpdate(0);
    }
    double direct = double(Now() - t0) / double(gSteps);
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
    if (!gLastRunning || error != 0) {
        printf("(the step loop ended at step %.0f of %ld, error %d)\n", XeloStepNumber(), gSteps, int(error));
        fflush(stdout);
        _exit(3);
    }
    double steps = gLastStep - gFirstStep;
    double loop = double(gLastRunning - gFirstRunning) / steps;
    if (!monitoring)
        printf("%-40s %10.1f ns per step (%.0f steps)\n", "model outputs + update, direct", direct, double(gSteps));
    printf("%-40s %10.1f ns per step (%.0f running passes)\n",
           monitoring ? "step loop, simulation, monitoring on" : "step loop, simulation, monitoring off", loop, steps);
    XeloClose(&gModel);
    fflush(stdout);
    _exit(0);
}

std::vector<uint64_t> gLatency;
void RecordWake(void*) {
    if (XeloStepNumber() < 20 || gLatency.size() >= size_t(gSamples)) return;
    uint64_t now = Now();
    uint64_t d = PlatTickLastDeadlineNs();
    gLatency.push_back(now > d ? now - d : 0);
}

void Report(const char* what, std::vector<uint64_t>& v) {
    if (v.empty()) {
        printf("%-40s no samples\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    printf("%-40s samples %6zu  median %8.1f us  p99 %8.1f us  max %8.1f us\n", what, n, v[n / 2] / 1e3,
           v[std::min(n - 1, n * 99 / 100)] / 1e3, v[n - 1] / 1e3);
}

// Mode 2 at 1 ms: tick deadline to the execute-I/O callback, which runs
// first after the wait; then a bare clock_nanosleep at the loop's priority.
void PacedLatency(void) {
    gSteps = gSamples + 40;
    Boot("0.001", "2");
    gLatency.reserve(size_t(gSamples));
    Register_CB_ExecuteIO(nullptr, RecordWake);
    gCommand = 1;
    XeloMainLoop(&gModel, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr);
    const int32_t error = XeloErrorStatus.load();
    const bool whole = gLatency.size() == size_t(gSamples) && error == 0;
    Report("paced step (mode 2, 1 ms)", gLatency);
    if (!whole) printf("(the paced step gave %zu samples of %d, error %d)\n", gLatency.size(), gSamples, int(error));
    int policy;
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &policy, &sp);
    std::vector<uint64_t> bare;
    bare.reserve(size_t(gSamples));
    uint64_t next = Now() + 1000000;
    for (int i = 0; i < gSamples; i++) {
        timespec ts{time_t(next / 1000000000u), long(next % 1000000000u)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        uint64_t now = Now();
        bare.push_back(now > next ? now - next : 0);
        next += 1000000;
    }
    char what[64];
    snprintf(what, sizeof what, "bare clock_nanosleep (%s %d)", policy == SCHED_FIFO ? "FIFO" : "other",
             sp.sched_priority);
    Report(what, bare);
    XeloClose(&gModel);
    fflush(stdout);
    _exit(whole ? 0 : 3);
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
    const char* usage = "bench_step_loop [steps, 1000-1000000000] [paced samples, 10-10000000]";
    BenchArgCount(argc, argv, 2, usage);
    gSteps = BenchWholeArg(argc, argv, 1, gSteps, 1000, 1000000000, usage);
    gSamples = int(BenchWholeArg(argc, argv, 2, gSamples, 10, 10000000, usage));
    BenchSayCpus("bench_step_loop");
    // the figures' system logs and snapshots go to a directory of their own, removed at the end
    char dir[] = "/tmp/xelo_bench_step_loop_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) {
        perror("working directory");
        return 1;
    }
    RunChild("step loop, monitoring off", [] { CostPerPass(false); });
    RunChild("step loop, monitoring on", [] { CostPerPass(true); });
    RunChild("paced step", PacedLatency);
    const std::string rm = std::string("rm -rf '") + dir + "'";
    if (chdir("/") != 0 || system(rm.c_str()) != 0) BenchFail("the working directory %s was not removed", dir);
    return BenchExitStatus("bench_step_loop");
}
