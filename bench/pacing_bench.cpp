// Pacing by the operating-system clock beside cyclictest, in one run: for
// steps of 1 ms, 500 us, 200 us and 100 us, the test model runs paced (mode 2:
// the clock interrupt from 500 us up, the polling wait below) for a given
// time, then cyclictest runs at the same interval and priority for as long.
// For each: wake-up latency p50, p99 and max (step deadline to the start of
// the step's work), steps lost (deadlines of the grid skipped between two
// steps: each step's slot is the deadline it was paced to), late starts
// (steps whose wait began at or after their own deadline and that ran at
// once, caught up), overruns the executive reported over the same steps, CPU
// time of the program and the longest gap between two steps (a real-time
// throttling stall shows there). Every lost step and every late start is an
// overrun: lost plus late equals the overruns reported.
// Each paced figure is taken in a child process (the executive's state is
// process-wide), in a temporary working directory removed at the end.
// Usage: bench_pacing [seconds per figure] [cyclictest program]
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "XeloGlobals.h"
#include "XeloHostRequest.h"
#include "XeloIO.h"
#include "XeloParameters.h"
#include "XeloPreRun.h"
#include "XeloRtMain.h"
#include "XeloRtMainLoop.h"
#include "XeloStatus.h"
#include "XeloSyncOs.h"
#include "bench_support.h"
#include "plat/irq.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_testmodel.h"

extern char** environ;

namespace {

constexpr double kSkipSteps = 50;  // past the overrun grace of the run's start

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t ProcessCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

using Figures = BenchFigures;  // us

// ---- the paced figure (child process) ----
SimStruct* gModel = nullptr;
std::atomic<int> gCommand{0};
double gSeconds = 10;
uint64_t gStepNs = 1000000;
bool gPolling = false;
std::vector<uint64_t> gStart, gDeadline, gEntry;
uint64_t gEntryNow = 0;  // when the current step's wait began
XeloWaitForTimerCallback gWait = nullptr;

// The executive's wait, stamped at its start.
uint64_t StampedWait(void* user) {
    gEntryNow = Now();
    return gWait(user);
}
size_t gMaxSamples = 0;
int32_t gOverrunsFirst = 0, gOverrunsLast = 0;
uint64_t gCpuFirst = 0, gCpuLast = 0;
bool gDone = false;

// First thing after the wait: the step's start and its deadline.
void RecordWake(void*) {
    if (!gWait && headWait) {  // from the next step on, the wait's start is stamped
        gWait = headWait->callback;
        headWait->callback = StampedWait;
    }
    if (gDone || XeloStepNumber() < kSkipSteps || !gWait) return;
    const uint64_t now = Now();
    const uint64_t deadline = gPolling ? XeloSyncOsDeadlineNs() : PlatTickLastDeadlineNs();
    if (gStart.empty()) {
        gOverrunsFirst = XeloNbOverrun;
        gCpuFirst = ProcessCpuNs();
    }
    gStart.push_back(now);
    gDeadline.push_back(deadline);
    gEntry.push_back(gEntryNow);
    gOverrunsLast = XeloNbOverrun;
    gCpuLast = ProcessCpuNs();
    if (gStart.size() >= gMaxSamples || now - gStart.front() >= uint64_t(gSeconds * 1e9)) gDone = true;
}

int Source(void) {
    const int c = gCommand.exchange(0);
    if (c) {
        ButtonCommand = c;
        return 0;
    }
    if (gDone && XeloExecState.load() == XELO_STATE_RUNNING) ButtonCommand = 5;
    return 11;
}

void PacedChild(int fd) {
    char step[32];
    snprintf(step, sizeof step, "%.6f", double(gStepNs) / 1e9);
    BenchStartExecutive(&gModel, step, "2", Source, 2);
    gMaxSamples = size_t(gSeconds * 1e9 / double(gStepNs)) + 1000;
    gStart.reserve(gMaxSamples);
    gDeadline.reserve(gMaxSamples);
    gEntry.reserve(gMaxSamples);
    gPolling = calcStep < 0.0005;
    Register_CB_ExecuteIO(nullptr, RecordWake);
    gCommand = 1;
    XeloMainLoop(&gModel, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr);
    const bool polled = sync_OS_ld && sync_OS_ld->pollingFlag;
    const int32_t error = XeloErrorStatus.load();
    XeloClose(&gModel);

    // Latency, and the grid periods no step started in (from the start times).
    std::vector<double> latency;
    latency.reserve(gStart.size());
    for (size_t i = 0; i < gStart.size(); i++)
        latency.push_back(gStart[i] > gDeadline[i] ? double(gStart[i] - gDeadline[i]) / 1e3 : 0.0);
    const Figures f = BenchPercentiles(latency);
    long lost = 0, late = 0, lostOrLate = 0;
    uint64_t gap = 0;
    if (!gStart.empty()) {
        // Each step's slot is the grid deadline it was paced to (a step never
        // runs before the slot after its predecessor's: a deadline read after a
        // later tick came is taken as the next slot).
        uint64_t slot = gDeadline.front();
        for (size_t i = 1; i < gStart.size(); i++) {
            const uint64_t next = std::max(gDeadline[i], slot + gStepNs);
            const long missed = long((next - slot + gStepNs / 2) / gStepNs) - 1;
            const bool lateStart = gEntry[i] >= next;  // the wait began past the step's own deadline
            lost += missed;
            if (lateStart) late++;
            lostOrLate += missed + (lateStart ? 1 : 0);
            gap = std::max(gap, gStart[i] - gStart[i - 1]);
            slot = next;
        }
    }
    const double wall = gStart.size() > 1 ? double(gStart.back() - gStart.front()) : 1.0;
    char line[512];
    const int n = snprintf(line, sizeof line,
                           "%s %zu %.1f %.1f %.1f %ld %ld %ld %d %.1f %.3f %d %" PRId64 "\n",
                           polled ? "polling" : "interrupt", gStart.size(), f.p50, f.p99, f.max, lost, late,
                           lostOrLate, int(gOverrunsLast - gOverrunsFirst),
                           100.0 * double(gCpuLast - gCpuFirst) / wall, double(gap) / 1e6, int(error),
                           int64_t(XeloSyncOsSpinUs()));
    if (n > 0 && write(fd, line, size_t(n)) != n) _exit(4);
    _exit(0);
}

struct Paced {
    bool ok = false;
    std::string mode;
    size_t steps = 0;
    Figures f{};
    long lost = 0, late = 0, lostOrLate = 0;
    int overruns = 0;
    double cpu = 0, gapMs = 0;
    int error = 0;
    long spinUs = 0;
};

Paced RunPaced(uint64_t stepNs) {
    Paced r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gStepNs = stepNs;
        PacedChild(fds[1]);
    }
    close(fds[1]);
    char buf[512] = {0};
    size_t got = 0;
    for (ssize_t k; got < sizeof buf - 1 && (k = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0;) got += size_t(k);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    char mode[16] = {0};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        sscanf(buf, "%15s %zu %lf %lf %lf %ld %ld %ld %d %lf %lf %d %ld", mode, &r.steps, &r.f.p50, &r.f.p99,
               &r.f.max, &r.lost, &r.late, &r.lostOrLate, &r.overruns, &r.cpu, &r.gapMs, &r.error, &r.spinUs) == 13) {
        r.ok = true;
        r.mode = mode;
    } else {
        printf("(the paced figure failed: status %d)\n", status);
    }
    return r;
}

// ---- cyclictest at the same interval and priority ----
struct Cyclic {
    bool ok = false;
    Figures f{};
    long samples = 0;
};

Cyclic RunCyclictest(const char* program, uint64_t stepNs, int priority, double seconds) {
    Cyclic r;
    const std::string hist = "cyclictest.hist";
    const std::string interval = "-i" + std::to_string(stepNs / 1000);
    const std::string prio = "-p" + std::to_string(priority);
    const std::string duration = "-D" + std::to_string(int(seconds + 0.5)) + "s";
    const std::string histArg = "--histfile=" + hist;
    std::vector<std::string> args = {program, "-m", "-q", "-t1", interval, prio, duration, "-h20000", histArg};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        printf("(cyclictest could not be started: %s; scripts/deps.sh installs rt-tests)\n", strerror(rc));
        return r;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    FILE* f = fopen(hist.c_str(), "r");
    if (!f) {
        printf("(cyclictest wrote no histogram: status %d)\n", status);
        return r;
    }
    // "bucket count" lines, 1 us each; the overflows and the maximum in comments
    std::vector<long> counts;
    long overflows = 0, maximum = 0;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        long bucket = 0, count = 0;
        if (line[0] == '#') {
            sscanf(line, "# Histogram Overflows: %ld", &overflows);
            sscanf(line, "# Max Latencies: %ld", &maximum);
            continue;
        }
        if (sscanf(line, "%ld %ld", &bucket, &count) == 2 && bucket >= 0) {
            if (size_t(bucket) >= counts.size()) counts.resize(size_t(bucket) + 1, 0);
            counts[size_t(bucket)] += count;
        }
    }
    fclose(f);
    unlink(hist.c_str());
    long total = overflows;
    for (long c : counts) total += c;
    if (total == 0) return r;
    auto at = [&](double q) {
        const long want = long(q * double(total));
        long seen = 0;
        for (size_t b = 0; b < counts.size(); b++) {
            seen += counts[b];
            if (seen > want) return double(b);
        }
        return double(maximum);
    };
    r.f = {at(0.50), at(0.99), double(maximum)};
    r.samples = total;
    r.ok = true;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) gSeconds = atof(argv[1]);
    const char* cyclictest = argc > 2 ? argv[2] : "cyclictest";
    if (!(gSeconds >= 1 && gSeconds <= 600)) {
        fprintf(stderr, "usage: %s [seconds per figure, 1-600] [cyclictest program]\n", argv[0]);
        return 2;
    }
    char dir[] = "/tmp/xelo_bench_pacing_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) {
        perror("working directory");
        return 1;
    }
    setenv("DISPLAY_PRINTF", "OFF", 1);
    const int priority = sched_get_priority_max(SCHED_FIFO);  // the paced step's main thread
    printf("Pacing by the operating-system clock against cyclictest (FIFO %d, %.0f s each, %ld CPUs)\n", priority,
           gSeconds, sysconf(_SC_NPROCESSORS_ONLN));
    printf("%-9s %-10s %8s %9s %9s %9s %6s %6s %9s %7s %8s\n", "step", "pacing", "steps", "p50 us", "p99 us",
           "max us", "lost", "late", "overruns", "cpu %", "gap ms");
    const uint64_t steps[] = {1000000, 500000, 200000, 100000};
    bool allEqual = true;
    for (uint64_t step : steps) {
        const Paced p = RunPaced(step);
        const Cyclic c = RunCyclictest(cyclictest, step, priority, gSeconds);
        char name[32];
        snprintf(name, sizeof name, "%lu us", (unsigned long)(step / 1000));
        if (p.ok) {
            char mode[32];
            snprintf(mode, sizeof mode, "%s", p.mode.c_str());
            printf("%-9s %-10s %8zu %9.1f %9.1f %9.1f %6ld %6ld %9d %7.1f %8.2f%s\n", name, mode, p.steps, p.f.p50,
                   p.f.p99, p.f.max, p.lost, p.late, p.overruns, p.cpu, p.gapMs,
                   p.error ? "  (the run stopped on an error)" : "");
            printf("%-9s %-10s steps lost or late %ld, overruns reported %d: %s%s\n", "", "", p.lostOrLate,
                   p.overruns, p.lostOrLate == p.overruns ? "equal" : "DIFFERENT",
                   p.mode == "polling" ? ("; spin before each deadline " + std::to_string(p.spinUs) + " us").c_str() : "");
            if (p.lostOrLate != p.overruns) allEqual = false;
        }
        if (c.ok)
            printf("%-9s %-10s %8ld %9.1f %9.1f %9.1f %6s %6s %9s %7s %8s\n", name, "cyclictest", c.samples, c.f.p50,
                   c.f.p99, c.f.max, "-", "-", "-", "-", "-");
        if (p.ok && c.ok && c.f.p99 > 0)
            printf("%-9s p99 paced / cyclictest: %.2f\n", name, p.f.p99 / c.f.p99);
        fflush(stdout);
    }
    printf("steps lost or late %s overruns reported in every figure\n", allEqual ? "equal" : "DIFFER FROM");
    if (chdir("/") == 0) rmdir(dir);
    return 0;
}
