// Figures of the step loop, in one run: the executive's cost per pass with
// the test model in simulation as fast as possible (against calling the
// model's outputs and update directly), with monitoring off and on (every
// probe stamping, the analysis each step), and the wake-up latency of a step
// paced by the operating-system clock (tick deadline to the start of the
// step's work) against a bare clock_nanosleep loop at the same priority. The
// paced step is taken twice: with the tick source's spin (by default it
// sleeps until XELO_PACING_SPIN_US, 50 us, before each tick and spins the
// rest, where the bare loop sleeps) and with the tick source sleeping only
// (XELO_PACING_SPIN_US=0), the same wait as the bare loop's; the medians
// against the bare loop's say which is which.
// Each figure is taken in a child process (the executive's state is
// process-wide), in a temporary working directory removed at the end; the
// child's own output (the program's lines) goes to /dev/null, its figures to
// the parent through a pipe, so that the benchmark prints its lines only.
// What it checks (exit status 1 when any fails): every figure taken, the
// loop running every step asked without an error, the paced step giving
// every sample asked. The costs and latencies are figures only. The worst
// wake-ups end the run as "summary:" lines (bench_check.h).
// Usage: bench_step_loop [steps] [paced_samples]
#include <algorithm>
#include <atomic>
#include <cstdarg>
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
#include "XeloSyncOs.h"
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

int gResultFd = -1;  // a child's end of the pipe to the parent

// A child's figures, formatted, to the parent (the child's standard output is
// the program's, sent to /dev/null).
__attribute__((format(printf, 1, 2))) void Tell(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n > 0 && write(gResultFd, text, std::min(size_t(n), sizeof text - 1)) < 0) _exit(5);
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
    setenv("DISPLAY_PRINTF", "OFF", 1);  // the program's own lines are not the benchmark's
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
        Tell("(monitoring could not be set up)\n");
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
        Tell("(the step loop ended at step %.0f of %ld, error %d)\n", XeloStepNumber(), gSteps, int(error));
        _exit(3);
    }
    double steps = gLastStep - gFirstStep;
    double loop = double(gLastRunning - gFirstRunning) / steps;
    if (!monitoring)
        Tell("%-40s %10.1f ns per step (%.0f steps)\n", "model outputs + update, direct", direct, double(gSteps));
    Tell("%-40s %10.1f ns per step (%.0f running passes)\n",
         monitoring ? "step loop, simulation, monitoring on" : "step loop, simulation, monitoring off", loop, steps);
    XeloClose(&gModel);
    _exit(0);
}

std::vector<uint64_t> gLatency;
void RecordWake(void*) {
    if (XeloStepNumber() < 20 || gLatency.size() >= size_t(gSamples)) return;
    uint64_t now = Now();
    uint64_t d = PlatTickLastDeadlineNs();
    gLatency.push_back(now > d ? now - d : 0);
}

// A set of latencies (ns) to the parent as "TAG samples p50 p99 max" in us.
void TellFigures(const char* tag, const std::vector<uint64_t>& ns) {
    std::vector<double> us;
    us.reserve(ns.size());
    for (uint64_t v : ns) us.push_back(double(v) / 1e3);
    const BenchFigures f = BenchPercentiles(us);
    Tell("%s %zu %.1f %.1f %.1f\n", tag, us.size(), f.p50, f.p99, f.max);
}

// Mode 2 at 1 ms: tick deadline to the execute-I/O callback, which runs
// first after the wait, with the tick source's spin spinUs (the program's
// default for null); with bare, then a bare clock_nanosleep at the loop's
// priority. Tells "paced ...", "spin US", "bare ..." and "policy FIFO PRIO".
void PacedLatency(const char* spinUs, bool bare) {
    if (spinUs) setenv("XELO_PACING_SPIN_US", spinUs, 1);
    gSteps = gSamples + 40;
    Boot("0.001", "2");
    gLatency.reserve(size_t(gSamples));
    Register_CB_ExecuteIO(nullptr, RecordWake);
    gCommand = 1;
    XeloMainLoop(&gModel, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr);
    const int32_t error = XeloErrorStatus.load();
    const bool whole = gLatency.size() == size_t(gSamples) && error == 0;
    TellFigures("paced", gLatency);
    Tell("spin %lld\n", (long long)XeloSyncOsSpinUs());
    if (!whole) Tell("(the paced step gave %zu samples of %d, error %d)\n", gLatency.size(), gSamples, int(error));
    if (bare) {
        int policy;
        sched_param sp{};
        pthread_getschedparam(pthread_self(), &policy, &sp);
        std::vector<uint64_t> slept;
        slept.reserve(size_t(gSamples));
        uint64_t next = Now() + 1000000;
        for (int i = 0; i < gSamples; i++) {
            timespec ts{time_t(next / 1000000000u), long(next % 1000000000u)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            uint64_t now = Now();
            slept.push_back(now > next ? now - next : 0);
            next += 1000000;
        }
        TellFigures("bare", slept);
        Tell("policy %s %d\n", policy == SCHED_FIFO ? "FIFO" : "other", sp.sched_priority);
    }
    XeloClose(&gModel);
    _exit(whole ? 0 : 3);
}

// Takes the figure f in a child process and returns what it told; prints the
// lines it told but those of the paced figures' data (tagged "paced", "bare",
// "spin", "policy"), which the caller reads. A figure that failed is counted.
std::string RunChild(const char* what, void (*f)(void)) {
    std::string told;
    int fds[2];
    if (pipe(fds) != 0) {
        BenchFail("%s: no pipe to the figure's process", what);
        return told;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gResultFd = fds[1];
        f();
    }
    close(fds[1]);
    char buf[512];
    for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) told.append(buf, size_t(k));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    for (size_t from = 0; from < told.size();) {
        size_t end = told.find('\n', from);
        end = end == std::string::npos ? told.size() : end + 1;
        const std::string line = told.substr(from, end - from);
        from = end;
        bool data = false;
        for (const char* tag : {"paced ", "bare ", "spin ", "policy "}) data = data || line.rfind(tag, 0) == 0;
        if (!data) fputs(line.c_str(), stdout);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) BenchFail("%s: the figure failed (status 0x%x)", what, status);
    return told;
}

// A paced or bare figure from a child's text: the line that begins with tag.
struct Told {
    bool ok = false;
    size_t samples = 0;
    BenchFigures f{};
};
// The rest of the line of text that begins with tag and a space, or "".
const char* AfterTag(const std::string& text, const char* tag) {
    const std::string key = std::string("\n") + tag + " ";
    const size_t at = ("\n" + text).find(key);
    return at == std::string::npos ? "" : text.c_str() + at + key.size() - 1;
}
Told FindFigures(const std::string& text, const char* tag) {
    Told t;
    t.ok = sscanf(AfterTag(text, tag), "%zu %lf %lf %lf", &t.samples, &t.f.p50, &t.f.p99, &t.f.max) == 4;
    return t;
}

void PrintFigures(const std::string& what, const Told& t) {
    if (!t.ok || t.samples == 0) {
        printf("%-60s no samples\n", what.c_str());
        return;
    }
    printf("%-60s samples %6zu  median %8.1f us  p99 %8.1f us  max %8.1f us\n", what.c_str(), t.samples, t.f.p50,
           t.f.p99, t.f.max);
}

// The paced figures, with and without the tick source's spin, and the bare
// loop's, with the paced medians against the bare one.
void PacedFigures() {
    const std::string spun = RunChild("paced step", [] { PacedLatency(nullptr, true); });
    const std::string slept = RunChild("paced step, tick source sleeping only", [] { PacedLatency("0", false); });
    struct Paced {
        std::string label;
        Told t;
        long long spinUs;
    };
    Paced paced[2];
    const std::string* texts[2] = {&spun, &slept};
    for (int i = 0; i < 2; i++) {
        const std::string& text = *texts[i];
        long long spinUs = -1;
        sscanf(AfterTag(text, "spin"), "%lld", &spinUs);
        std::string label = "paced step (mode 2, 1 ms), ";
        if (spinUs > 0)
            label += "tick source spins its last " + std::to_string(spinUs) + " us";
        else
            label += "tick source sleeps only";
        paced[i] = {label, FindFigures(text, "paced"), spinUs};
        PrintFigures(label, paced[i].t);
    }
    const Told bare = FindFigures(spun, "bare");
    char policy[16] = "other";
    int priority = 0;
    sscanf(AfterTag(spun, "policy"), "%15s %d", policy, &priority);
    char what[64];
    snprintf(what, sizeof what, "bare clock_nanosleep (%s %d)", policy, priority);
    PrintFigures(what, bare);
    if (bare.ok && bare.f.p50 > 0) {
        std::string line = "median, paced / bare clock_nanosleep:";
        for (int i = 0; i < 2; i++) {
            if (!paced[i].t.ok) continue;
            char part[160];
            snprintf(part, sizeof part, "%s %.2f %s", i ? ";" : "", paced[i].t.f.p50 / bare.f.p50,
                     paced[i].spinUs > 0 ? "with the tick source's spin (it spins where the bare loop sleeps)"
                                         : "sleeping only (the same wait as the bare loop)");
            line += part;
        }
        printf("%s\n", line.c_str());
    }
    for (const Paced& p : paced)
        if (p.t.ok && p.t.samples > 0) BenchSummaryUs("wake-up", p.t.f.max, "bench_step_loop, " + p.label);
    if (bare.ok && bare.samples > 0) BenchSummaryUs("bare-sleep", bare.f.max, std::string("bench_step_loop, ") + what);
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
    PacedFigures();
    const std::string rm = std::string("rm -rf '") + dir + "'";
    if (chdir("/") != 0 || system(rm.c_str()) != 0) BenchFail("the working directory %s was not removed", dir);
    return BenchExitStatus("bench_step_loop");
}
