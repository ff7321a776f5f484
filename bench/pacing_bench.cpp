// Pacing by the operating-system clock beside cyclictest: for steps of 1 ms,
// 500 us, 200 us, 100 us and 20 us, the test model runs paced (mode 2: the
// clock interrupt from 500 us up, the polling wait below) for a given time,
// then cyclictest runs at the same interval and priority, on the processor
// the paced step ran on, for as long; at 20 us the step runs both with the
// default spin (the whole step, the step being below the default margin) and
// with the margin at half the step, so that the CPU time and the share of
// steps lost of the two can be compared; at 1 ms also with the tick source
// sleeping only (no spin before each tick), the same wait as cyclictest's.
// The round repeats as often as asked. Each ratio against cyclictest says
// whether the paced wait (or its tick source) spins where cyclictest sleeps,
// or sleeps as cyclictest does (XELO_PACING_SPIN_US=0: no spin).
//
// Each step is measured against the grid of deadlines the program paces to
// (the first deadline and the step): its own deadline is the one after the
// deadline its predecessor ran on. The deadline a step runs on is the one
// the program gives for it (the wait's own look at the clock: a stamp of the
// bench's after the wait would place a step preempted right after its
// return on the next deadline), checked against the bench's stamps: a step
// whose wait returned before that deadline, or before its own, is named.
// For each figure: wake-up latency p50, p99 and max (own deadline to the
// return of the wait, by the bench's stamp: a wake-up three steps late is
// three steps late), steps lost (deadlines passed less steps run), steps run
// at once (the wait began at or after the deadline the step ran on: it
// caught up), late steps (the wait began at or after the step's own
// deadline, or the step ran on a later one: late, or with steps lost), the
// share of steps lost, the overruns and the steps lost the executive
// reported over the same steps, CPU time of the program, the longest gap
// between two steps. In interrupt mode, for the steps on time, where the
// latency goes: the deadline to the tick source's wake-up, that to its raise
// of IRQ 0, the raise to the step's return. Every late step is one overrun
// and the steps it lost are counted beside it: the late steps equal the
// overruns reported and the steps lost those reported, and the end of the
// run names every figure where they do not.
// What it checks (exit status 1 when any fails, each named on a "FAILED:"
// line): every figure taken over its whole time without an error, late
// steps equal to the overruns reported and steps lost to the steps lost
// reported, no step run before its own deadline or off the program's grid.
// The latencies and the ratios against cyclictest are figures only. Each
// figure's worst wake-up and steps lost, and cyclictest's worst, end the run
// as "summary:" lines (bench_check.h).
// Each paced figure is taken in a child process (the executive's state is
// process-wide), in a temporary working directory removed at the end.
// Usage: bench_pacing [--step US] [seconds per figure] [rounds] [cyclictest program]
// (--step: only the figures of that step, one of the five).
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <map>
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
#include "bench_check.h"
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

// ---- the paced figure (child process) ----
SimStruct* gModel = nullptr;
std::atomic<int> gCommand{0};
double gSeconds = 10;
uint64_t gStepNs = 1000000;
struct Sample {
    uint64_t entry, wake;  // the wait's start and return
    uint64_t paced;        // the deadline the program says it paced the step to
    int32_t overruns;      // the program's count after the wait
    int64_t lostSaid;      // and its count of steps lost
    PlatTickStamps tick;   // the clock interrupt's last tick (interrupt mode)
};
std::vector<Sample> gSamples;
size_t gMaxSamples = 0;
uint64_t gGridFirst = 0, gGridStep = 0;  // the deadlines the program paces to
uint64_t gCpuFirst = 0, gCpuLast = 0;
bool gPolled = false;
bool gDone = false;
XeloWaitForTimerCallback gWait = nullptr;

// The grid's step: the polling wait's counter ticks a step, or the clock
// interrupt's ticks a step times its period.
uint64_t GridStepNs(bool polling) {
    if (polling) return uint64_t(double(cpuSpeedHz) * XeloCalculationStep);
    nto_clockperiod period{0, 0};
    ClockPeriod(CLOCK_REALTIME, nullptr, &period, 0);
    return uint64_t(sync_qnx_clk_res_factor.load()) * uint64_t(period.nsec);
}

// The executive's wait, stamped at its return; its start is the instant the
// wait read the clock to judge the step late or not (a stamp of its own
// before the call would place a few steps on the other side of a deadline).
uint64_t StampedWait(void* user) {
    const uint64_t r = gWait(user);
    const uint64_t wake = Now();
    const uint64_t entry = XeloSyncOsWaitBeganNs();
    if (gDone || XeloStepNumber() < kSkipSteps) return r;
    const uint64_t paced = XeloSyncOsDeadlineNs();
    PlatTickStamps tick{};
    if (!gPolled) PlatTickLastStamps(&tick);
    if (gSamples.empty()) {
        gGridFirst = paced;
        gGridStep = GridStepNs(gPolled);
        gCpuFirst = ProcessCpuNs();
    }
    gSamples.push_back({entry, wake, paced, XeloNbOverrun, int64_t(XeloStepsLostCount()), tick});
    gCpuLast = ProcessCpuNs();
    if (gSamples.size() >= gMaxSamples || wake - gSamples.front().wake >= uint64_t(gSeconds * 1e9)) gDone = true;
    return r;
}

// The first running step's I/O: from the next step on, the wait is stamped.
void WrapWait(void*) {
    if (!gWait && headWait) {
        gWait = headWait->callback;
        headWait->callback = StampedWait;
        gPolled = sync_OS_ld && sync_OS_ld->pollingFlag;
    }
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

// The figure's counts from the samples, on the grid.
struct Counts {
    BenchFigures latency{};  // us
    // interrupt mode, the steps on their own deadline that its tick woke: the
    // deadline to the tick source's wake-up, that to its raise, the raise to
    // the step's return (us)
    BenchFigures tickWoke{}, tickRaise{}, stepReturn{};
    size_t ticked = 0;
    long lost = 0, atOnce = 0, late = 0, early = 0, misplaced = 0;
    int overruns = 0;
    long lostSaid = 0;
    uint64_t gapNs = 0;
};
Counts Count(const std::vector<Sample>& s, uint64_t first, uint64_t step) {
    Counts c;
    if (s.size() < 2 || step == 0) return c;
    auto slotOf = [&](uint64_t t) { return t > first ? int64_t((t - first) / step) : 0; };
    std::vector<double> latency, woke, raise, back;
    latency.reserve(s.size());
    int64_t slot = slotOf(s.front().paced);
    for (size_t i = 1; i < s.size(); i++) {
        const int64_t own = slot + 1;
        const int64_t ran = slotOf(s[i].paced);
        const uint64_t due = first + uint64_t(own) * step;
        if (s[i].wake >= due) {
            latency.push_back(double(s[i].wake - due) / 1e3);
        } else {
            latency.push_back(0.0);
            c.early++;  // it ran before its own deadline
        }
        if (s[i].wake < s[i].paced || (s[i].paced - first) % step != 0) c.misplaced++;
        const PlatTickStamps& t = s[i].tick;
        if (ran == own && t.deadline == due && t.woke >= due && t.raised >= t.woke && s[i].wake >= t.raised) {
            woke.push_back(double(t.woke - due) / 1e3);
            raise.push_back(double(t.raised - t.woke) / 1e3);
            back.push_back(double(s[i].wake - t.raised) / 1e3);
        }
        c.lost += long(ran - own);  // deadlines passed less this step
        if (s[i].entry >= first + uint64_t(ran) * step) c.atOnce++;
        if (ran > own || s[i].entry >= due) c.late++;  // late, or with steps lost: one overrun
        c.gapNs = std::max(c.gapNs, s[i].wake - s[i - 1].wake);
        slot = ran;
    }
    c.overruns = s.back().overruns - s.front().overruns;
    c.lostSaid = long(s.back().lostSaid - s.front().lostSaid);
    c.latency = BenchPercentiles(latency);
    c.ticked = woke.size();
    c.tickWoke = BenchPercentiles(woke);
    c.tickRaise = BenchPercentiles(raise);
    c.stepReturn = BenchPercentiles(back);
    return c;
}

void PacedChild(int fd, const char* spinUs) {
    if (spinUs) setenv("XELO_PACING_SPIN_US", spinUs, 1);
    char step[32];
    snprintf(step, sizeof step, "%.6f", double(gStepNs) / 1e9);
    BenchStartExecutive(&gModel, step, "2", Source, 2);
    gMaxSamples = size_t(gSeconds * 1e9 / double(gStepNs)) + 1000;
    gSamples.reserve(gMaxSamples);
    Register_CB_ExecuteIO(nullptr, WrapWait);
    gCommand = 1;
    XeloMainLoop(&gModel, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr);
    const bool polled = sync_OS_ld && sync_OS_ld->pollingFlag;
    const int32_t error = XeloErrorStatus.load();
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int cpu = -1;  // the step thread's processor, when it had one
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1)
        for (int i = 0; i < CPU_SETSIZE && cpu < 0; i++)
            if (CPU_ISSET(i, &cpus)) cpu = i;
    XeloClose(&gModel);

    const Counts c = Count(gSamples, gGridFirst, gGridStep);
    const double wall = gSamples.size() > 1 ? double(gSamples.back().wake - gSamples.front().wake) : 1.0;
    char line[768];
    const int n = snprintf(line, sizeof line,
                           "%s %zu %.1f %.1f %.1f %ld %ld %ld %ld %ld %d %ld %.1f %.3f %d %" PRId64
                           " %d %d %zu %.1f %.1f %.1f %.1f %.1f %.1f\n",
                           polled ? "polling" : "interrupt", gSamples.size(), c.latency.p50, c.latency.p99,
                           c.latency.max, c.lost, c.atOnce, c.late, c.early, c.misplaced, c.overruns, c.lostSaid,
                           100.0 * double(gCpuLast - gCpuFirst) / wall, double(c.gapNs) / 1e6, int(error),
                           int64_t(XeloSyncOsSpinUs()), cpu, gDone ? 1 : 0, c.ticked, c.tickWoke.p50,
                           c.tickWoke.p99, c.tickRaise.p50, c.tickRaise.p99, c.stepReturn.p50, c.stepReturn.p99);
    if (n > 0 && write(fd, line, size_t(n)) != n) _exit(4);
    _exit(0);
}

struct Paced {
    bool ok = false;
    std::string mode;
    size_t steps = 0;
    BenchFigures f{};
    long lost = 0, atOnce = 0, late = 0, early = 0, misplaced = 0;
    int overruns = 0;
    long lostSaid = 0;
    double cpu = 0, gapMs = 0;
    int error = 0;
    long spinUs = 0;
    int cpuNumber = -1;
    int complete = 0;  // the figure's samples ran to its time (or its most samples)
    size_t ticked = 0;  // steps with the tick's stamps, and those stamps' p50 and p99
    double wokeP50 = 0, wokeP99 = 0, raiseP50 = 0, raiseP99 = 0, backP50 = 0, backP99 = 0;
};

Paced RunPaced(uint64_t stepNs, const char* spinUs) {
    Paced r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gStepNs = stepNs;
        PacedChild(fds[1], spinUs);
    }
    close(fds[1]);
    char buf[768] = {0};
    size_t got = 0;
    for (ssize_t k; got < sizeof buf - 1 && (k = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0;) got += size_t(k);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    char mode[16] = {0};
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        sscanf(buf, "%15s %zu %lf %lf %lf %ld %ld %ld %ld %ld %d %ld %lf %lf %d %ld %d %d %zu %lf %lf %lf %lf %lf %lf",
               mode, &r.steps, &r.f.p50, &r.f.p99, &r.f.max, &r.lost, &r.atOnce, &r.late, &r.early, &r.misplaced,
               &r.overruns, &r.lostSaid, &r.cpu, &r.gapMs, &r.error, &r.spinUs, &r.cpuNumber, &r.complete, &r.ticked,
               &r.wokeP50, &r.wokeP99, &r.raiseP50, &r.raiseP99, &r.backP50, &r.backP99) == 25) {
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
    BenchFigures f{};
    long samples = 0;
};

Cyclic RunCyclictest(const char* program, uint64_t stepNs, int priority, double seconds, int cpu) {
    Cyclic r;
    const std::string hist = "cyclictest.hist";
    const std::string interval = "-i" + std::to_string(stepNs / 1000);
    const std::string prio = "-p" + std::to_string(priority);
    const std::string duration = "-D" + std::to_string(int(seconds + 0.5)) + "s";
    const std::string histArg = "--histfile=" + hist;
    std::vector<std::string> args = {program, "-m", "-q", "-t1", interval, prio, duration, "-h20000", histArg};
    if (cpu >= 0) args.push_back("-a" + std::to_string(cpu));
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
    const char* usage =
        "bench_pacing [--step 1000|500|200|100|20] [seconds per figure, 1-600] [rounds, 1-100] [cyclictest program]";
    long onlyUs = 0;  // --step US: that step's figures alone
    int arg = 1;
    if (argc > 1 && strcmp(argv[1], "--step") == 0) {
        onlyUs = BenchWholeArg(argc, argv, 2, -1, 20, 1000, usage);
        if (onlyUs != 1000 && onlyUs != 500 && onlyUs != 200 && onlyUs != 100 && onlyUs != 20) {
            fprintf(stderr, "%s: --step takes 1000, 500, 200, 100 or 20\nusage: %s\n", argv[0], usage);
            return 2;
        }
        arg = 3;
    }
    BenchArgCount(argc, argv, arg + 2, usage);
    gSeconds = double(BenchWholeArg(argc, argv, arg, long(gSeconds), 1, 600, usage));
    const int rounds = int(BenchWholeArg(argc, argv, arg + 1, 1, 1, 100, usage));
    BenchSayCpus("bench_pacing");
    const char* cyclictest = argc > arg + 2 ? argv[arg + 2] : "cyclictest";
    char dir[] = "/tmp/xelo_bench_pacing_XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) {
        perror("working directory");
        return 1;
    }
    setenv("DISPLAY_PRINTF", "OFF", 1);
    const int priority = sched_get_priority_max(SCHED_FIFO);  // the paced step's main thread
    int cpuCount = 0;
    const std::string cpuList = BenchCpuList(&cpuCount);  // those it runs on, not the computer's
    printf("Pacing by the operating-system clock against cyclictest (FIFO %d, %.0f s each, %d round%s, on %d CPU%s: "
           "%s)\n",
           priority, gSeconds, rounds, rounds > 1 ? "s" : "", cpuCount, cpuCount == 1 ? "" : "s", cpuList.c_str());
    if (onlyUs) printf("only the figures of the %ld us step\n", onlyUs);
    printf("latency: own deadline to the wait's return; lost: deadlines passed less steps run; at once: ran at once "
           "on a deadline passed before its wait; late: began its wait at or after its own deadline or ran on a later "
           "one (one overrun each); overruns, lost said: the program's counts\n");
    struct Figure {
        uint64_t stepNs;
        const char* spinUs;  // XELO_PACING_SPIN_US for the figure, null for the program's default
        const char* label;
    };
    const Figure figures[] = {{1000000, nullptr, "default"}, {1000000, "0", "tick source sleeps only"},
                              {500000, nullptr, "default"},  {200000, nullptr, "default"},
                              {100000, nullptr, "default"},  {20000, nullptr, "default"},
                              {20000, "10", "margin at half the step"}};
    std::vector<std::string> differ;
    // the 1 ms figures against cyclictest's, per round: p50 and p99 lines, the p99 ratios
    std::vector<std::string> ratios;
    std::vector<double> ratioDefault, ratioSleeps;
    // each figure's worst wake-up and steps lost, and cyclictest's worst, for the summary lines at the end
    struct Summary {
        std::string kind, where;
        double us = 0;
        long lost = 0, deadlines = 0;
        double stepUs = 0, stolenMs = 0;
    };
    std::vector<Summary> summaries;
    std::string defaultSpin;  // what the 1 ms default figure's tick source does
    for (int round = 1; round <= rounds; round++) {
        Cyclic cyclic;  // the round's last cyclictest figure, for the figures of its step that follow
        uint64_t cyclicStepNs = 0;
        printf("\nround %d\n", round);
        printf("%-8s %-12s %-10s %8s %9s %9s %9s %6s %7s %6s %9s %10s %7s %8s\n", "step", "spin", "pacing", "steps",
               "p50 us", "p99 us", "max us", "lost", "at once", "late", "overruns", "lost said", "cpu %", "gap ms");
        for (const Figure& fig : figures) {
            if (onlyUs && fig.stepNs != uint64_t(onlyUs) * 1000u) continue;
            const std::map<int, double> stolen = BenchStolenMs();
            const Paced p = RunPaced(fig.stepNs, fig.spinUs);
            const std::string taken = BenchStolenText(stolen);
            const double takenMs = BenchStolenTotalMs(stolen);
            char name[32];
            snprintf(name, sizeof name, "%lu us", (unsigned long)(fig.stepNs / 1000));
            char figure[96];
            snprintf(figure, sizeof figure, "round %d, %s (%s)", round, name, fig.label);
            if (!p.ok) {
                BenchFail("%s: the paced figure was not taken", figure);
                continue;
            }
            // the polling wait's spin, a spin of the step or more spins the whole step; or the tick source's;
            // with none, the wait (or the tick source) sleeps to each deadline
            char spin[32];
            const bool polled = p.mode == "polling";
            if (p.spinUs <= 0)
                snprintf(spin, sizeof spin, "none");
            else if (!polled)
                snprintf(spin, sizeof spin, "tick %ld us", p.spinUs);
            else if (uint64_t(p.spinUs) * 1000u >= fig.stepNs)
                snprintf(spin, sizeof spin, "whole step");
            else
                snprintf(spin, sizeof spin, "%ld us", p.spinUs);
            const double share = 100.0 * double(std::max(p.lost, 0L)) / double(p.steps + size_t(std::max(p.lost, 0L)));
            printf("%-8s %-12s %-10s %8zu %9.1f %9.1f %9.1f %6ld %7ld %6ld %9d %10ld %7.1f %8.2f  lost %.3f %%%s%s%s\n",
                   name, spin, p.mode.c_str(), p.steps, p.f.p50, p.f.p99, p.f.max, p.lost, p.atOnce, p.late, p.overruns,
                   p.lostSaid, p.cpu, p.gapMs,
                   share, p.early ? (" (" + std::to_string(p.early) + " before their own deadline)").c_str() : "",
                   p.misplaced ? (" (" + std::to_string(p.misplaced) + " OFF THE DEADLINE the program gives)").c_str() : "",
                   p.error ? "  (the run stopped on an error)" : "");
            // a lost step stays lost: what the hypervisor took meanwhile is shown, not subtracted
            if (p.lost > 0 || p.overruns > 0 || taken != "none")
                printf("%-8s %-12s %-10s taken by the hypervisor from the machine's CPUs meanwhile: %s\n", "", "", "",
                       taken.c_str());
            {
                const std::string where = std::string("bench_pacing ") + figure + ", spin " + spin;
                summaries.push_back({"wake-up", where, p.f.max, 0, 0, 0, 0});
                summaries.push_back({"lost", where, 0, std::max(p.lost, 0L), long(p.steps) + std::max(p.lost, 0L),
                                     double(fig.stepNs) / 1e3, takenMs});
            }
            if (p.ticked > 0)
                printf("%-8s %-12s %-10s %8zu %9s  tick woke +%.1f/%.1f us, raised +%.1f/%.1f, step back +%.1f/%.1f "
                       "(p50/p99)\n",
                       "", "", "on time", p.ticked, "", p.wokeP50, p.wokeP99, p.raiseP50, p.raiseP99, p.backP50,
                       p.backP99);
            if (p.error) BenchFail("%s: the run stopped on error %d", figure, p.error);
            if (!p.complete) BenchFail("%s: the run ended after %zu steps, before the figure's time", figure, p.steps);
            if (p.early || p.misplaced)
                BenchFail("%s: %ld steps ran before their own deadline, %ld off the deadlines the program gives",
                          figure, p.early, p.misplaced);
            // a late step is one overrun; the steps it lost are counted beside it
            if (p.late != p.overruns || p.lost != p.lostSaid) {
                char what[192];
                snprintf(what, sizeof what, "%s: late %ld, overruns reported %d; lost %ld, lost reported %ld", figure,
                         p.late, p.overruns, p.lost, p.lostSaid);
                differ.push_back(what);
                printf("%-8s late %ld, overruns reported %d; lost %ld, lost reported %ld: DIFFERENT\n", "", p.late,
                       p.overruns, p.lost, p.lostSaid);
                BenchFail("%s", what);
            }
            if (!fig.spinUs) {  // cyclictest once per step size, for the figures of that step
                cyclic = RunCyclictest(cyclictest, fig.stepNs, priority, gSeconds, p.cpuNumber);
                cyclicStepNs = fig.stepNs;
                if (cyclic.ok) {
                    char where[96];
                    snprintf(where, sizeof where, "bench_pacing round %d, cyclictest at %s", round, name);
                    summaries.push_back({"bare-sleep", where, cyclic.f.max, 0, 0, 0, 0});
                }
                if (cyclic.ok)
                    printf("%-8s %-12s %-10s %8ld %9.1f %9.1f %9.1f\n", name,
                           p.cpuNumber >= 0 ? ("cpu " + std::to_string(p.cpuNumber)).c_str() : "-", "cyclictest",
                           cyclic.samples, cyclic.f.p50, cyclic.f.p99, cyclic.f.max);
            }
            const Cyclic& c = cyclic;
            if (cyclicStepNs == fig.stepNs && c.ok && c.f.p99 > 0) {
                // cyclictest sleeps on the clock; a paced wait that spins is not the same wait, one with no
                // spin (XELO_PACING_SPIN_US=0) sleeps to each deadline as cyclictest does
                char how[160] = "";
                if (polled && uint64_t(p.spinUs) * 1000u >= fig.stepNs)
                    snprintf(how, sizeof how, "the paced wait spins the whole step, cpu %.0f %%", p.cpu);
                else if (polled)
                    snprintf(how, sizeof how, "the paced wait spins the last %ld us of each step, cpu %.0f %%",
                             p.spinUs, p.cpu);
                else if (p.spinUs > 0)
                    snprintf(how, sizeof how, "the tick source spins the last %ld us before each tick", p.spinUs);
                const bool spins = p.spinUs > 0;
                printf("%-8s p99 paced%s / cyclictest: %.2f  (%s%s)\n", name, fig.spinUs ? (", " + std::string(fig.label)).c_str() : "",
                       p.f.p99 / c.f.p99,
                       spins    ? how
                       : polled ? "the paced wait sleeps to each deadline, no spin: both sleep on the clock"
                                : "the tick source sleeps to each tick, no spin: both sleep on the clock",
                       spins ? "; cyclictest sleeps: the two waits differ" : "");
                if (fig.stepNs == 1000000) {
                    char r[192];
                    snprintf(r, sizeof r, "round %d, %s: p50 %.1f / %.1f us, p99 %.1f / %.1f us = %.2f", round,
                             fig.label, p.f.p50, c.f.p50, p.f.p99, c.f.p99, p.f.p99 / c.f.p99);
                    ratios.push_back(r);
                    (fig.spinUs ? ratioSleeps : ratioDefault).push_back(p.f.p99 / c.f.p99);
                    if (!fig.spinUs) defaultSpin = spins ? how : "the tick source sleeps only, no spin";
                }
            }
            fflush(stdout);
        }
    }
    printf("\n1 ms, paced against cyclictest (paced / cyclictest):\n");
    for (const std::string& r : ratios) printf("  %s\n", r.c_str());
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    if (!ratioDefault.empty() || !ratioSleeps.empty())
        printf("  median p99 ratio: %.2f by default (%s), %.2f with the tick source sleeping only\n",
               median(ratioDefault), defaultSpin.c_str(), median(ratioSleeps));
    if (differ.empty()) {
        printf("steps late (or with any lost) equal the overruns reported, and steps lost those reported, in every "
               "figure\n");
    } else {
        printf("steps late or lost DIFFER FROM the program's counts in %zu figure%s:\n", differ.size(),
               differ.size() > 1 ? "s" : "");
        for (const std::string& d : differ) printf("  %s\n", d.c_str());
    }
    for (const Summary& m : summaries)
        if (m.kind == "lost")
            BenchSummaryLost(m.lost, m.deadlines, m.stepUs, m.stolenMs, m.where);
        else
            BenchSummaryUs(m.kind.c_str(), m.us, m.where);
    // the figures' system logs and snapshots go with the directory
    const std::string rm = std::string("rm -rf '") + dir + "'";
    if (chdir("/") != 0 || system(rm.c_str()) != 0) BenchFail("the working directory %s was not removed", dir);
    return BenchExitStatus("bench_pacing");
}
