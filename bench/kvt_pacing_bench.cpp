// Step jitter of the test model's KVT variant, in one run: paced by the KVT
// card model (real time, the synchronisation block's interrupt) and by the
// operating-system clock (mode 2: the block is inactive), each at 1 ms and
// 5 ms. Jitter is the deviation of each period between two consecutive step
// starts from the commanded step: median, 99th percentile and maximum in
// microseconds, with the overruns (one a late step) and the steps lost the
// executive counted. Each figure is taken
// in a child process (the executive's state is process-wide), in a temporary
// working directory removed at the end. What it checks (exit status 1 when
// any fails): every figure taken over its whole time without an error; the
// jitter, the overruns and the steps lost are figures only. The steps lost of
// each figure end the run as "summary:" lines (bench_check.h).
// Usage: bench_kvt_pacing [seconds per figure]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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
#include "bench_check.h"
#include "bench_support.h"
#include "plat/kvt_model.h"
#include "rt_nonfinite.h"
#include "rt_onestep.h"
#include "rt_sim.h"
#include "simstruc.h"
#include "xelo_testmodel.h"

namespace {

constexpr double kSkipSteps = 50;  // past the start's resynchronisation and grace

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

SimStruct* gModel = nullptr;
std::atomic<int> gCommand{0};
std::vector<uint64_t> gStart;
size_t gMaxSamples = 0;
bool gDone = false;
int32_t gOverrunsFirst = 0;
long long gLostFirst = 0;

struct LostSummary {  // one figure's steps lost, for the run's "summary:" lines
    long lost, deadlines;
    double stepUs, stolenMs;
    std::string where;
};
std::vector<LostSummary> gSummaries;

void RecordStart(void*) {
    if (gDone || XeloStepNumber() < kSkipSteps) return;
    if (gStart.empty()) {
        gOverrunsFirst = XeloNbOverrun;
        gLostFirst = XeloStepsLostCount();
    }
    gStart.push_back(Now());
    if (gStart.size() >= gMaxSamples) gDone = true;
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

void Child(int fd, double step, bool card, double seconds) {
    PlatKvtCardDesc d{PLAT_KVT_PCI, 1, 0x2C0, 10, 1000000};
    PlatKvtCard* kvt = PlatKvtAddCard(&d);
    if (!kvt) _exit(2);
    char stepText[32];
    snprintf(stepText, sizeof stepText, "%.6f", step);
    setenv("MAX_OVERRUNS", "0", 1);
    BenchStartExecutive(&gModel, stepText, card ? "0" : "2", Source, 3);
    gMaxSamples = size_t(seconds / step) + 1;
    gStart.reserve(gMaxSamples);
    Register_CB_ExecuteIO(nullptr, RecordStart);
    gCommand = 1;
    XeloMainLoop(&gModel, rt_UpdateContinuousStates_NCSTATE0, nullptr, nullptr);
    const int32_t overruns = XeloNbOverrun - gOverrunsFirst;
    const long long lost = XeloStepsLostCount() - gLostFirst;
    const int32_t error = XeloErrorStatus.load();
    MdlTerminate();
    XeloClose(&gModel);
    PlatKvtRemoveCard(kvt);
    std::vector<double> jitter;
    for (size_t i = 1; i < gStart.size(); i++)
        jitter.push_back(std::fabs(double(gStart[i] - gStart[i - 1]) / 1e3 - step * 1e6));
    const BenchFigures f = BenchPercentiles(jitter);
    char line[256];
    const int len = snprintf(line, sizeof line, "%zu %.1f %.1f %.1f %d %lld %d %d\n", jitter.size(), f.p50, f.p99,
                             f.max, int(overruns), lost, int(error), gDone ? 1 : 0);
    if (len > 0 && write(fd, line, size_t(len)) != len) _exit(5);
    _exit(0);
}

void Figure(double step, bool card, double seconds) {
    int fds[2];
    if (pipe(fds) != 0) return;
    fflush(stdout);
    const std::map<int, double> stolen = BenchStolenMs();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Child(fds[1], step, card, seconds);
    }
    close(fds[1]);
    char buf[256] = {0};
    size_t got = 0;
    for (ssize_t k; got < sizeof buf - 1 && (k = read(fds[0], buf + got, sizeof buf - 1 - got)) > 0;) got += size_t(k);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t periods = 0;
    double p50 = 0, p99 = 0, max = 0;
    int overruns = 0, error = 0, done = 0;
    long long lost = 0;
    const char* what = card ? "KVT card" : "operating-system clock";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        sscanf(buf, "%zu %lf %lf %lf %d %lld %d %d", &periods, &p50, &p99, &max, &overruns, &lost, &error, &done) != 8) {
        printf("%-22s %6.1f ms  (the figure failed: status %d)\n", what, step * 1e3, status);
        BenchFail("%s, %.1f ms: the figure was not taken (status 0x%x)", what, step * 1e3, status);
        return;
    }
    printf("%-22s %6.1f ms %8zu %10.1f %10.1f %10.1f %9d %6lld %6d  taken by the hypervisor: %s\n", what, step * 1e3,
           periods, p50, p99, max, overruns, lost, error, BenchStolenText(stolen).c_str());
    char where[96];
    snprintf(where, sizeof where, "bench_kvt_pacing, %s, %.1f ms", what, step * 1e3);
    gSummaries.push_back({long(std::max(lost, 0LL)), long(periods) + long(std::max(lost, 0LL)), step * 1e6,
                          BenchStolenTotalMs(stolen), where});
    if (error != 0) BenchFail("%s, %.1f ms: the run stopped on error %d", what, step * 1e3, error);
    if (!done) BenchFail("%s, %.1f ms: the run ended after %zu periods, before the figure's time", what, step * 1e3, periods);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_kvt_pacing [seconds per figure, up to 600] (default 5)";
    BenchArgCount(argc, argv, 1, usage);
    const double seconds = BenchSecondsArg(argc, argv, 1, 5.0, 600.0, usage);
    BenchSayCpus("bench_kvt_pacing");
    char dir[] = "/tmp/xelo-kvtbench.XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0) return 1;
    setenv("DISPLAY_PRINTF", "OFF", 1);
    printf("Step jitter (|period - step| in us), %.0f s per figure\n", seconds);
    printf("%-22s %9s %8s %10s %10s %10s %9s %6s %6s\n", "paced by", "step", "periods", "median", "p99", "max",
           "overruns", "lost", "error");
    for (double step : {0.001, 0.005}) {
        Figure(step, true, seconds);
        Figure(step, false, seconds);
    }
    for (const LostSummary& m : gSummaries) BenchSummaryLost(m.lost, m.deadlines, m.stepUs, m.stolenMs, m.where);
    const std::string cmd = std::string("rm -rf '") + dir + "'";
    if (system(cmd.c_str()) != 0) BenchFail("the working directory %s was not removed", dir);
    return BenchExitStatus("bench_kvt_pacing");
}
