// Figures of the unconstrained-MPC block's step: its outputs call (matr,
// the linear term and the 57-variable QL0001 solve) and matr alone, as the
// model calls them with the states carried from step to step, over feasible,
// saturated and infeasible demands: median, 99th percentile and maximum time,
// the solver's iterations (ql0001_counts), and the most stack one step takes
// (measured on a painted stack of a thread of its own). What it checks
// (exit status 1 when it fails): the solver fails on no step of a feasible or
// saturated demand and on every step of the infeasible one; the times are
// figures only. The worst step ends the run as a "summary:" line
// (bench_check.h).
// Usage: bench_mpc_unconstrained [steps]
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "bench_check.h"
#include "mpc_unconstrained_wrapper.h"
#include "ql0001.h"

namespace {

long gSteps = 2000;

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

struct Demand {
    const char* name;
    double u[3];
    bool infeasible;  // the solver fails on every step of it
};
// Feasible: within the thrusters' reach; saturated: thrusters at their
// polygons' edges, the slacks carry the rest; infeasible: beyond the reach
// plus the slack bound (the solver fails and the block holds).
const Demand kDemands[] = {
    {"feasible (5, 3, 1)", {5.0, 3.0, 1.0}, false},
    {"feasible (0, -2, 0.5)", {0.0, -2.0, 0.5}, false},
    {"saturated (25, 8, -2)", {25.0, 8.0, -2.0}, false},
    {"saturated (-12, 14, 3)", {-12.0, 14.0, 3.0}, false},
    {"infeasible (50, 0, 0)", {50.0, 0.0, 0.0}, true},
};

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void Figures() {
    printf("%-26s %10s %10s %10s %8s %8s %6s\n", "demand", "median us", "p99 us", "max us", "it med", "it max",
           "fails");
    double worst = 0;
    for (const Demand& d : kDemands) {
        double y0[8] = {}, y1[8] = {}, y2[48] = {}, xD[56] = {};
        std::vector<double> t;
        std::vector<double> its;
        t.reserve(size_t(gSteps));
        its.reserve(size_t(gSteps));
        long fails = 0;
        for (long i = 0; i < gSteps; i++) {
            const uint64_t t0 = Now();
            mpc_unconstrained_Outputs_wrapper(d.u, y0, y1, y2, xD);
            const uint64_t t1 = Now();
            mpc_unconstrained_Update_wrapper(d.u, y0, y1, y2, xD);
            t.push_back(double(t1 - t0) / 1000.0);
            its.push_back(double(ql0001_counts.iterations));
            fails += mpc_unconstrained_failing();
        }
        const double mx = *std::max_element(t.begin(), t.end());
        worst = std::max(worst, mx);
        printf("%-26s %10.1f %10.1f %10.1f %8.0f %8.0f %6ld\n", d.name, Percentile(t, 0.5), Percentile(t, 0.99), mx,
               Percentile(its, 0.5), *std::max_element(its.begin(), its.end()), fails);
        if (fails != (d.infeasible ? gSteps : 0))
            BenchFail("%s: the solver failed on %ld of %ld steps (%s expected)", d.name, fails, gSteps,
                      d.infeasible ? "every one" : "none");
    }
    std::vector<double> m;
    m.reserve(size_t(gSteps));
    for (long i = 0; i < gSteps; i++) {
        const uint64_t t0 = Now();
        matr(5.0, 3.0, double(i % 3));
        m.push_back(double(Now() - t0) / 1000.0);
    }
    printf("%-26s %10.1f %10.1f %10.1f\n", "matr alone", Percentile(m, 0.5), Percentile(m, 0.99),
           *std::max_element(m.begin(), m.end()));
    printf("worst step %.1f us: %.2f %% of the 0.1 s step\n", worst, worst / 1000.0);
    BenchSummaryUs("model-step", worst, "bench_mpc_unconstrained, the unconstrained-MPC block's outputs call");
}

// The stack one step takes: a thread on a stack painted with a pattern runs
// a step of each demand; the untouched part is left from the bottom up.
constexpr size_t kStack = 1 << 20;
constexpr unsigned char kPaint = 0xA5;

void* StackStep(void*) {
    double y0[8] = {}, y1[8] = {}, y2[48] = {}, xD[56] = {};
    for (const Demand& d : kDemands) {
        mpc_unconstrained_Outputs_wrapper(d.u, y0, y1, y2, xD);
        mpc_unconstrained_Update_wrapper(d.u, y0, y1, y2, xD);
    }
    return nullptr;
}

void StackUsed() {
    void* mem = nullptr;
    if (posix_memalign(&mem, 4096, kStack) != 0) {
        printf("stack: no memory\n");
        return;
    }
    memset(mem, kPaint, kStack);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, mem, kStack);
    pthread_t th;
    if (pthread_create(&th, &attr, StackStep, nullptr) != 0) {
        printf("stack: no thread\n");
    } else {
        pthread_join(th, nullptr);
        const unsigned char* p = static_cast<const unsigned char*>(mem);
        size_t untouched = 0;
        while (untouched < kStack && p[untouched] == kPaint) untouched++;
        printf("stack used by one step: %zu bytes (thread's whole use, of a %zu-byte stack)\n", kStack - untouched,
               kStack);
    }
    pthread_attr_destroy(&attr);
    free(mem);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_mpc_unconstrained [steps per demand, 100-1000000000]";
    BenchArgCount(argc, argv, 1, usage);
    gSteps = BenchWholeArg(argc, argv, 1, gSteps, 100, 1000000000, usage);
    printf("unconstrained-MPC block, %ld steps per demand, states carried\n", gSteps);
    Figures();
    StackUsed();
    return BenchExitStatus("bench_mpc_unconstrained");
}
