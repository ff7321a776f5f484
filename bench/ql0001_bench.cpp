// Figures of the QL0001 solver: solve time (median, 99th percentile, max)
// and iterations for the MPC test block's 4-variable problem and for the
// unconstrained-MPC block's 57-variable problem (9 equalities, 144
// inequalities, bounds +-20, its matrices from the block's tables) over
// feasible, saturated and infeasible demands, the allocations during the
// solves (malloc, calloc, realloc and operator new are counted) and the stack
// one solve needs (high-water mark of a painted thread stack). Beside each,
// in the same run and on the same problems, an independent dual active-set
// solver (qpgen2_ of R's quadprog, bench/qp_peer.h): its figures, the ratio
// QL0001/qpgen2 and the largest differences of the solutions and multipliers,
// both ways alike: each given the Cholesky factor the blocks give QL0001
// (qpgen2_ its inverse), and each factorising the Hessian itself.
// What it checks (exit status 1 when any fails, each on a "FAILED:" line):
// QL0001 solves every feasible and saturated problem and fails every
// infeasible one; qpgen2_ agrees on which are solvable, and the solutions
// and multipliers agree with its own within kSolutionBound and
// kMultiplierBound; no solve allocates; qpgen2_ is there to compare with.
// The times and the QL0001/qpgen2 ratios are figures only.
// Usage: bench_ql0001 [solves4] [solves57 for each demand]
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "bench_check.h"
#include "mpc_test_wrapper.h"
#include "qp_peer.h"
#include "ql0001.h"

// Allocations counted while a solve runs.
#include "xelo_alloc_count.h"
using xelotest::gAllocations;

namespace {

uint64_t Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// ---- the 4-variable problem of the MPC test block ----

const double kParams[16] = {2.2664, 0.2226, 0, 0, 0.2226, 2.186, 0, 0, 0, 0, 2.2664, 0.2226, 0, 0, 0.2226, 2.186};

// Whether the solvers get the Hessian G to factorise (IWAR(1) = 1) or, as
// the blocks do it, its Cholesky factor R (IWAR(1) = 0, the upper triangle).
bool gFactorise = false;

// G = R'R for the factor R in the upper triangle of r, both n x n with
// leading dimension ld.
void Gram(const double* r, double* g, int n, int ld) {
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            double s = 0.0;
            for (int k = 0; k <= std::min(i, j); ++k) s += r[k + ld * i] * r[k + ld * j];
            g[i + ld * j] = s;
        }
}

struct Small {
    double c[25], d[4], a[45], b[9], xl[4], xu[4], x[4], u[16], war[1148];
    int32_t iwar[4];
    double xd[2];
};
Small gSmall;

void SmallSetUp(Small& s, int step) {
    memset(s.c, 0, sizeof s.c);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) s.c[i + 5 * j] = kParams[4 * j + i];
    if (gFactorise) {
        double r[25];
        memcpy(r, s.c, sizeof r);
        Gram(r, s.c, 4, 5);
    }
    const double t = 0.1 * step;
    // A slow sweep, a square wave that makes the rate limit of x1 act for a
    // few steps after each jump, and a sweep that drives x2 into its bounds.
    s.d[0] = -10.0 * std::sin(0.5 * t);
    s.d[1] = (step / 50) % 2 == 0 ? 8.0 : -8.0;
    s.d[2] = 8.0 * std::sin(t);
    s.d[3] = -4.0;
    memset(s.a, 0, sizeof s.a);
    for (int r = 0; r < 8; ++r) s.a[r + 9 * (r / 2)] = r % 2 == 0 ? -1.0 : 1.0;
    const double b[9] = {s.xd[0] + 1, 1 - s.xd[0], s.xd[1] + 1, 1 - s.xd[1], 1, 1, 1, 1, 0};
    memcpy(s.b, b, sizeof b);
    for (int i = 0; i < 4; ++i) {
        s.xl[i] = -10;
        s.xu[i] = 10;
        s.x[i] = 0;
    }
    s.iwar[0] = gFactorise ? 1 : 0;
}

int32_t SmallSolve(Small& s) {
    const int32_t m = 8, me = 0, mmax = 9, n = 4, nmax = 5, mnn = 16, iout = 1, iprint = 1, lwar = 1148, liwar = 4;
    const double eps = 1e-15;
    int32_t ifail = -1;
    ql0001_(&m, &me, &mmax, &n, &nmax, &mnn, s.c, s.d, s.a, s.b, s.xl, s.xu, s.x, s.u, &iout, &ifail, &iprint,
            s.war, &lwar, s.iwar, &liwar, &eps);
    if (ifail == 0) {
        s.xd[0] = s.x[0];
        s.xd[1] = s.x[1];
    }
    return ifail;
}

// ---- the 57-variable problem of the unconstrained-MPC block ----

constexpr int kN = 57, kNmax = 58, kM = 153, kMmax = 154, kMnn = 267, kLwar = 20530, kLiwar = 500;

struct Large {
    double R[kNmax * kNmax];  // the block's factor of the Hessian
    double H[kNmax * kNmax], A[kMmax * kNmax], b[kMmax];
    double d[kNmax], xl[kN], xu[kN], x[kN], u[kMnn], war[kLwar];
    int32_t iwar[kLiwar];
    double xd[48];
};
Large gLarge;

double Round7(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.7g", v);
    return strtod(text, nullptr);
}

void LargeMatrices(Large& p) {
    memset(p.R, 0, sizeof p.R);
    memset(p.A, 0, sizeof p.A);
    memset(p.b, 0, sizeof p.b);
    for (int i = 0; i < kN; ++i) p.R[i + kNmax * i] = i < 48 ? 2.0 : 20.0;
    const double pk[8] = {0.365, 0.305, -0.305, -0.365, -0.365, -0.305, 0.305, 0.365};
    const double qk[8] = {0.305, 0.365, 0.365, 0.305, -0.305, -0.365, -0.365, -0.305};
    const double theta[8] = {45, -135, 135, -45, -135, 45, -45, 135};
    const double sg[6] = {-1, -1, -1, -1, 1, 1};
    const double off[6] = {63.75, 21.25, -63.75, -21.25, -5, 5};
    const double cst[6] = {2.236819, 2.236819, 2.236819, 2.236819, 0, 0};
    auto at = [&p](int i, int j) -> double& { return p.A[i + kMmax * j]; };
    for (int s = 0; s < 3; ++s) {
        for (int k = 0; k < 8; ++k) {
            const int fx = 16 * s + 2 * k, fy = fx + 1;
            at(3 * s, fx) = -1;
            at(3 * s + 1, fy) = -1;
            at(3 * s + 2, fx) = pk[k];
            at(3 * s + 2, fy) = qk[k];
            for (int r = 0; r < 6; ++r) {
                const int row = 9 + 48 * s + 6 * k + r;
                const double ang = (theta[k] + off[r]) * M_PI / 180.0;
                at(row, fx) = Round7(sg[r] * std::cos(ang));
                at(row, fy) = Round7(sg[r] * std::sin(ang));
                p.b[row] = cst[r];
            }
        }
        for (int c = 0; c < 3; ++c) at(3 * s + c, 48 + 3 * s + c) = -1;
    }
}

// Demands in X: a sweep within the thrusters' reach, one beyond it that the
// slacks make up (the polygons' reach is about 15.8, the slacks add 20), and
// one beyond both (infeasible: IFAIL above 10).
enum class Demand { kFeasible, kSaturated, kInfeasible };

double DemandX(Demand kind, double t) {
    switch (kind) {
        case Demand::kSaturated: return 26.0 + 6.0 * std::sin(0.5 * t);
        case Demand::kInfeasible: return 50.0;
        case Demand::kFeasible: break;
    }
    return 6.0 * std::sin(0.5 * t);
}

Demand gDemand = Demand::kFeasible;

void LargeSetUp(Large& p, int step) {
    const double t = 0.1 * step;
    const double demand[3] = {DemandX(gDemand, t), 4.0 * std::cos(0.3 * t), 1.5 * std::sin(0.7 * t)};
    for (int s = 0; s < 3; ++s)
        for (int c = 0; c < 3; ++c) p.b[3 * s + c] = demand[c];
    for (int i = 0; i < kN; ++i) {
        p.d[i] = i < 48 ? p.xd[i] : 0.0;
        p.xl[i] = -20;
        p.xu[i] = 20;
    }
    // the solver's C: the factor, or the Hessian it makes (factorised in place)
    if (gFactorise) {
        memset(p.H, 0, sizeof p.H);
        Gram(p.R, p.H, kN, kNmax);
    } else {
        memcpy(p.H, p.R, sizeof p.H);
    }
    p.iwar[0] = gFactorise ? 1 : 0;
}

int32_t LargeSolve(Large& p) {
    const int32_t m = kM, me = 9, mmax = kMmax, n = kN, nmax = kNmax, mnn = kMnn, iout = 1, iprint = 1;
    const int32_t lwar = kLwar, liwar = kLiwar;
    const double eps = 1e-15;
    int32_t ifail = -1;
    ql0001_(&m, &me, &mmax, &n, &nmax, &mnn, p.H, p.d, p.A, p.b, p.xl, p.xu, p.x, p.u, &iout, &ifail, &iprint,
            p.war, &lwar, p.iwar, &liwar, &eps);
    if (ifail == 0) memcpy(p.xd, p.x, sizeof p.xd);
    return ifail;
}

// ---- figures ----

struct Figures {
    std::vector<double> micros;
    std::vector<int32_t> iterations;
    int failures = 0;
};

double Percentile(std::vector<double> t, size_t perMille) {
    std::sort(t.begin(), t.end());
    const size_t n = t.size();
    return t[std::min(n - 1, n * perMille / 1000)];
}

void Report(const char* what, const Figures& f) {
    std::vector<double> t = f.micros;
    std::vector<int32_t> it = f.iterations;
    std::sort(t.begin(), t.end());
    std::sort(it.begin(), it.end());
    const size_t n = t.size();
    printf("%-72s solves %zu  median %8.2f us  p99 %8.2f us  max %8.2f us  iterations min %d median %d max %d"
           "  failures %d\n",
           what, n, t[n / 2], t[std::min(n - 1, n * 99 / 100)], t[n - 1], it.front(), it[n / 2], it.back(),
           f.failures);
}

template <typename SetUp, typename Solve>
Figures Measure(int solves, SetUp setUp, Solve solve) {
    Figures f;
    f.micros.reserve(size_t(solves));
    f.iterations.reserve(size_t(solves));
    for (int s = 0; s < solves; ++s) {
        setUp(s);
        xelotest::gAllocCountAll.store(true);
        const uint64_t t0 = Now();
        const int32_t ifail = solve();
        const uint64_t t1 = Now();
        xelotest::gAllocCountAll.store(false);
        f.micros.push_back(double(t1 - t0) / 1000.0);
        f.iterations.push_back(ql0001_counts.iterations);
        if (ifail != 0) ++f.failures;
    }
    return f;
}

// QL0001 and qpgen2_ on the same problems, step by step: the QL0001 call's
// arrays set up, the peer's record filled from them, then both solves timed
// (taking turns at going first, so that neither always finds the caches
// warm). The states the next step starts from are QL0001's.
struct Comparison {
    Figures ql, peer;
    int bothSolved = 0, bothFailed = 0, disagreed = 0;
    double maxDx = 0.0, maxDu = 0.0;
};

template <typename SetUp, typename Solve, typename Sync>
Comparison MeasureBoth(int solves, qppeer::Qpgen2Fn fn, qppeer::Problem& peer, const double* x, const double* u,
                       SetUp setUp, Solve solve, Sync sync) {
    Comparison c;
    for (Figures* f : {&c.ql, &c.peer}) {
        f->micros.reserve(size_t(solves));
        f->iterations.reserve(size_t(solves));
    }
    for (int s = 0; s < solves; ++s) {
        setUp(s);
        sync();
        qppeer::Restore(peer);
        int32_t ifail = -1, ierr = -1;
        double qlMicros = 0.0, peerMicros = 0.0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == (s % 2 == 0)) {
                xelotest::gAllocCountAll.store(true);
                const uint64_t t0 = Now();
                ifail = solve();
                const uint64_t t1 = Now();
                xelotest::gAllocCountAll.store(false);
                qlMicros = double(t1 - t0) / 1000.0;
            } else {
                const uint64_t t0 = Now();
                ierr = qppeer::Call(fn, peer);
                const uint64_t t1 = Now();
                peerMicros = double(t1 - t0) / 1000.0;
            }
        }
        c.ql.micros.push_back(qlMicros);
        c.ql.iterations.push_back(ql0001_counts.iterations);
        if (ifail != 0) ++c.ql.failures;
        c.peer.micros.push_back(peerMicros);
        c.peer.iterations.push_back(peer.iter[0]);
        if (ierr != 0) ++c.peer.failures;
        if (ifail == 0 && ierr == 0) {
            ++c.bothSolved;
            c.maxDx = std::max(c.maxDx, qppeer::MaxAbsDifference(peer, x));
            c.maxDu = std::max(c.maxDu, qppeer::MaxAbsMultiplierDifference(peer, u));
        } else if (ifail != 0 && ierr != 0) {
            ++c.bothFailed;
        } else {
            ++c.disagreed;
        }
    }
    return c;
}

// The largest differences from qpgen2_'s solutions and multipliers that
// still count as the same answer: a few thousand times the differences of
// rounding met on these problems (1e-13 and 1e-10), far below any change of
// an active set or of a rule.
constexpr double kSolutionBound = 1e-9, kMultiplierBound = 1e-6;

// QL0001 solved every one of solves problems, or failed every one when the
// demand is beyond reach (infeasible).
void CheckSolves(const std::string& what, const Figures& ql, int solves, bool infeasible) {
    const int expected = infeasible ? solves : 0;
    if (ql.failures != expected)
        BenchFail("%s: QL0001 failed %d of %d solves (%s expected)", what.c_str(), ql.failures, solves,
                  infeasible ? "every one" : "none");
}

// The solves as above, and QL0001's answers against qpgen2_'s.
void CheckAgainstPeer(const std::string& what, const Comparison& c, int solves, bool infeasible) {
    CheckSolves(what, c.ql, solves, infeasible);
    if (c.disagreed)
        BenchFail("%s: in %d solves only one of QL0001 and qpgen2 found a solution", what.c_str(), c.disagreed);
    if (!(c.maxDx <= kSolutionBound))
        BenchFail("%s: solutions differ from qpgen2's by %.3g (at most %.0e)", what.c_str(), c.maxDx, kSolutionBound);
    if (!(c.maxDu <= kMultiplierBound))
        BenchFail("%s: multipliers differ from qpgen2's by %.3g (at most %.0e)", what.c_str(), c.maxDu,
                  kMultiplierBound);
}

void ReportBoth(const char* what, const Comparison& c) {
    std::string line = std::string(what) + ", QL0001";
    Report(line.c_str(), c.ql);
    line = std::string(what) + ", qpgen2";
    Report(line.c_str(), c.peer);
    const double qlMedian = Percentile(c.ql.micros, 500), peerMedian = Percentile(c.peer.micros, 500);
    const double qlP99 = Percentile(c.ql.micros, 990), peerP99 = Percentile(c.peer.micros, 990);
    printf("%-72s QL0001/qpgen2 median %.3f  p99 %.3f  both solved %d  both failed %d  disagreed %d  "
           "max |x - x_qpgen2| %.3g  max |u - u_qpgen2| %.3g\n",
           "", qlMedian / peerMedian, qlP99 / peerP99, c.bothSolved, c.bothFailed, c.disagreed, c.maxDx, c.maxDu);
}

// Bytes of stack used by fn on a painted 1 MiB thread stack, less those of an
// empty thread.
constexpr size_t kStackSize = 1 << 20;
constexpr unsigned char kPaint = 0xA5;

void* RunNothing(void*) { return nullptr; }

size_t StackUse(void* (*fn)(void*)) {
    void* stack = mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED) return 0;
    memset(stack, kPaint, kStackSize);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, kStackSize);
    pthread_t th;
    size_t used = 0;
    if (pthread_create(&th, &attr, fn, nullptr) == 0) {
        pthread_join(th, nullptr);
        const unsigned char* p = static_cast<const unsigned char*>(stack);
        size_t i = 0;
        while (i < kStackSize && p[i] == kPaint) ++i;
        used = kStackSize - i;
    }
    pthread_attr_destroy(&attr);
    munmap(stack, kStackSize);
    return used;
}

void* RunSmall(void*) {
    SmallSetUp(gSmall, 7);
    SmallSolve(gSmall);
    return nullptr;
}

void* RunLarge(void*) {
    LargeSetUp(gLarge, 7);
    LargeSolve(gLarge);
    return nullptr;
}

void* RunBlock(void*) {
    double u[4] = {-10, 0, 0, 0}, y[4] = {}, xd[2] = {};
    const double* p = kParams;
    mpc_test_Outputs_wrapper(u, y, xd, &p[0], 1, &p[1], 1, &p[2], 1, &p[3], 1, &p[4], 1, &p[5], 1, &p[6], 1, &p[7],
                             1, &p[8], 1, &p[9], 1, &p[10], 1, &p[11], 1, &p[12], 1, &p[13], 1, &p[14], 1, &p[15], 1);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_ql0001 [solves of 4 variables, 1-100000000] [solves of 57 for each demand, 1-100000000]";
    BenchArgCount(argc, argv, 2, usage);
    const int solves4 = int(BenchWholeArg(argc, argv, 1, 100000, 1, 100000000, usage));
    const int solves57 = int(BenchWholeArg(argc, argv, 2, 3000, 1, 100000000, usage));  // for each demand

    printf("QL0001 benchmark (%d and %d solves; states carried from step to step as the blocks do)\n", solves4,
           solves57);
    std::string why;
    const qppeer::Qpgen2Fn peerFn = qppeer::Load(&why);
    if (peerFn == nullptr)
        BenchFail("no solution can be held against qpgen2's (%s; scripts/deps.sh installs %s)", why.c_str(),
                  qppeer::kPackage);

    // the two ways the solvers get the Hessian
    const struct {
        bool factorise;
        const char* what;
    } ways[] = {{false, "factor given"}, {true, "both factorising"}};
    for (const auto& way : ways) {
        gFactorise = way.factorise;
        memset(gSmall.xd, 0, sizeof gSmall.xd);
        const std::string what = std::string("4 variables, 8 inequalities (MPC test block), ") + way.what;
        if (peerFn == nullptr) {
            Figures small = Measure(solves4, [](int s) { SmallSetUp(gSmall, s); }, [] { return SmallSolve(gSmall); });
            Report(what.c_str(), small);
            CheckSolves(what, small, solves4, false);
            continue;
        }
        SmallSetUp(gSmall, 0);
        qppeer::Problem peer;
        qppeer::FromQl0001(peer, 8, 0, 9, 4, 5, gSmall.c, !way.factorise, gSmall.d, gSmall.a, gSmall.b, gSmall.xl,
                           gSmall.xu);
        if (!way.factorise && !qppeer::UseFactor(peer, gSmall.c, 5)) printf("(the factor has a zero diagonal)\n");
        const Comparison small = MeasureBoth(
            solves4, peerFn, peer, gSmall.x, gSmall.u, [](int s) { SmallSetUp(gSmall, s); },
            [] { return SmallSolve(gSmall); },
            [&peer] { qppeer::SetData(peer, 8, 4, gSmall.d, gSmall.b, gSmall.xl, gSmall.xu); });
        ReportBoth(what.c_str(), small);
        CheckAgainstPeer(what, small, solves4, false);
    }
    gFactorise = false;

    double u[4] = {0, 0, 0, 0}, y[4] = {}, xd[2] = {};
    const double* p = kParams;
    Figures block = Measure(
        solves4,
        [&](int s) {  // the demands of the 4-variable figures above
            u[0] = -10.0 * std::sin(0.05 * s);
            u[1] = (s / 50) % 2 == 0 ? 8.0 : -8.0;
            u[2] = 8.0 * std::sin(0.1 * s);
            u[3] = -4.0;
        },
        [&] {
            mpc_test_Outputs_wrapper(u, y, xd, &p[0], 1, &p[1], 1, &p[2], 1, &p[3], 1, &p[4], 1, &p[5], 1, &p[6], 1,
                                     &p[7], 1, &p[8], 1, &p[9], 1, &p[10], 1, &p[11], 1, &p[12], 1, &p[13], 1,
                                     &p[14], 1, &p[15], 1);
            mpc_test_Update_wrapper(u, y, xd, &p[0], 1, &p[1], 1, &p[2], 1, &p[3], 1, &p[4], 1, &p[5], 1, &p[6], 1,
                                    &p[7], 1, &p[8], 1, &p[9], 1, &p[10], 1, &p[11], 1, &p[12], 1, &p[13], 1,
                                    &p[14], 1, &p[15], 1);
            return int32_t(0);
        });
    Report("MPC test block, outputs + update", block);

    LargeMatrices(gLarge);
    const struct {
        Demand kind;
        const char* what;
    } demands[] = {{Demand::kFeasible, "57 variables (unconstrained MPC), feasible demand"},
                   {Demand::kSaturated, "57 variables (unconstrained MPC), saturated demand"},
                   {Demand::kInfeasible, "57 variables (unconstrained MPC), infeasible demand"}};
    for (const auto& way : ways) {
        gFactorise = way.factorise;
        qppeer::Problem peer57;
        for (const auto& demand : demands) {
            gDemand = demand.kind;
            memset(gLarge.xd, 0, sizeof gLarge.xd);
            const std::string what = std::string(demand.what) + ", " + way.what;
            if (peerFn == nullptr) {
                Figures large =
                    Measure(solves57, [](int s) { LargeSetUp(gLarge, s); }, [] { return LargeSolve(gLarge); });
                Report(what.c_str(), large);
                CheckSolves(what, large, solves57, demand.kind == Demand::kInfeasible);
                continue;
            }
            LargeSetUp(gLarge, 0);
            if (peer57.n == 0) {
                qppeer::FromQl0001(peer57, kM, 9, kMmax, kN, kNmax, gLarge.H, !way.factorise, gLarge.d, gLarge.A,
                                   gLarge.b, gLarge.xl, gLarge.xu);
                if (!way.factorise && !qppeer::UseFactor(peer57, gLarge.H, kNmax))
                    printf("(the factor has a zero diagonal)\n");
            }
            const Comparison large = MeasureBoth(
                solves57, peerFn, peer57, gLarge.x, gLarge.u, [](int s) { LargeSetUp(gLarge, s); },
                [] { return LargeSolve(gLarge); },
                [&peer57] { qppeer::SetData(peer57, kM, kN, gLarge.d, gLarge.b, gLarge.xl, gLarge.xu); });
            ReportBoth(what.c_str(), large);
            CheckAgainstPeer(what, large, solves57, demand.kind == Demand::kInfeasible);
        }
    }
    gFactorise = false;

    printf("allocations during the solves: %ld\n", gAllocations.load());
    if (gAllocations.load() != 0) BenchFail("the solves allocated %ld times (none may)", gAllocations.load());
    const size_t base = StackUse(RunNothing);
    printf("stack of one solve (beyond an empty thread's %zu bytes): 4 variables %zu bytes, 57 variables %zu bytes, "
           "MPC test block outputs %zu bytes\n",
           base, StackUse(RunSmall) - base, StackUse(RunLarge) - base, StackUse(RunBlock) - base);
    printf("caller's arrays of the 57-variable call (the block's locals): %zu bytes\n",
           sizeof(double) * (kNmax + 3 * kN + kMnn + kLwar) + sizeof(int32_t) * kLiwar);
    return BenchExitStatus("bench_ql0001");
}
