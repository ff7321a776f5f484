// QL0001 on seeded degenerate problems, where many constraints meet at one
// point (rows tight at a known feasible point, duplicated and scaled rows,
// variables fixed by equal bounds): every feasible one solves (IFAIL 0) with
// a point and multipliers that satisfy the optimality conditions, and every
// one made inconsistent by a contradicting row gives IFAIL above 10.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "qp_table.h"
#include "ql0001.h"

namespace {

using qltest::ConstraintResidual;
using qltest::Hessian;
using qltest::MakeCall;
using qltest::QlCall;
using qltest::QpCase;

// Uniform in [0, 1) from the engine's bits alone (the same on every library).
struct Draw {
    std::mt19937_64 engine;
    explicit Draw(uint64_t seed) : engine(seed) {}
    double Unit() { return double(engine() >> 11) * 0x1.0p-53; }
    double Signed() { return 2.0 * Unit() - 1.0; }
    int Below(int n) { return int(engine() % uint64_t(n)); }
};

// A feasible problem (x0 satisfies every constraint) in which about half the
// rows and a third of the bounds are tight at x0; with contradict, one more
// row asks a_j x + b_j <= -delta of an inequality row j.
QpCase Degenerate(Draw& r, bool contradict) {
    QpCase q;
    q.n = 1 + r.Below(15);
    const int n = q.n;
    q.me = r.Below(3);
    if (q.me >= n) q.me = n - 1;
    const int mi = r.Below(4 * n + 1) + (contradict ? 1 : 0);
    q.m = q.me + mi;
    q.R.assign(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) q.R[size_t(i) * n + j] = i == j ? 0.5 + 2.0 * r.Unit() : 0.5 * r.Signed();
    std::vector<double> x0(static_cast<size_t>(n));
    for (double& v : x0) v = 2.0 * r.Signed();
    q.A.assign(size_t(q.m) * n, 0.0);
    q.b.assign(size_t(q.m), 0.0);
    for (int j = 0; j < q.m; ++j) {
        double* row = &q.A[size_t(j) * n];
        if (j > 0 && r.Unit() < 0.15) {
            const double f = r.Unit() < 0.5 ? 1.0 : 2.0;
            for (int i = 0; i < n; ++i) row[i] = f * q.A[size_t(j - 1) * n + i];
        } else {
            for (int i = 0; i < n; ++i) row[i] = r.Unit() < 0.3 ? 0.0 : 2.0 * r.Signed();
        }
        double s = 0.0;
        for (int i = 0; i < n; ++i) s += row[i] * x0[size_t(i)];
        q.b[size_t(j)] = -s + (j >= q.me && r.Unit() < 0.6 ? r.Unit() : 0.0);
    }
    if (contradict) {
        const int last = q.m - 1;
        const int j = q.me + r.Below(mi - 1 > 0 ? mi - 1 : 1);
        if (j < last) {
            for (int i = 0; i < n; ++i) q.A[size_t(last) * n + i] = -q.A[size_t(j) * n + i];
            q.b[size_t(last)] = -q.b[size_t(j)] - std::pow(10.0, -3.0 * r.Unit());
        } else {  // no other inequality row: contradict a bound instead
            for (int i = 0; i < n; ++i) q.A[size_t(last) * n + i] = i == 0 ? -1.0 : 0.0;
            q.b[size_t(last)] = x0[0] - 5.0;  // x_0 <= x0_0 - 5, below the lower bound
        }
    }
    q.xl.resize(size_t(n));
    q.xu.resize(size_t(n));
    q.d.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        q.xl[size_t(i)] = x0[size_t(i)] - (r.Unit() < 0.3 ? 0.0 : 2.0 * r.Unit());
        q.xu[size_t(i)] = x0[size_t(i)] + (r.Unit() < 0.3 ? 0.0 : 2.0 * r.Unit());
        q.d[size_t(i)] = 8.0 * r.Signed();
    }
    return q;
}

// The optimality conditions at the solver's answer; a description of the
// first that fails, or empty.
std::string Violation(const QpCase& q, const QlCall& k) {
    const int n = q.n, m = q.m;
    const std::vector<double> h = Hessian(q);
    double scale = 1.0;
    for (double v : q.d) scale = std::fmax(scale, std::fabs(v));
    for (int i = 0; i < n; ++i) {
        double lhs = q.d[size_t(i)];
        for (int j = 0; j < n; ++j) lhs += h[size_t(i) * n + j] * k.x[size_t(j)];
        double rhs = k.u[size_t(m + i)] - k.u[size_t(m + n + i)];
        for (int j = 0; j < m; ++j) rhs += k.u[size_t(j)] * q.A[size_t(j) * n + i];
        if (!(std::fabs(lhs - rhs) <= 1e-8 * scale)) return "stationarity row " + std::to_string(i);
    }
    for (int j = 0; j < m + 2 * n; ++j) {
        const double res = ConstraintResidual(q, j, k.x);
        if (j < q.me) {
            if (!(std::fabs(res) <= 1e-8)) return "equality " + std::to_string(j);
            continue;
        }
        if (!(res >= -1e-8)) return "feasibility " + std::to_string(j);
        if (!(k.u[size_t(j)] >= 0.0)) return "sign of multiplier " + std::to_string(j);
        if (k.u[size_t(j)] != 0.0 && !(std::fabs(res) <= 1e-8)) return "complementarity " + std::to_string(j);
    }
    return "";
}

TEST(Ql0001Degenerate, FeasibleProblemsSolve) {
    Draw r(1);
    int solved = 0;
    for (int t = 0; t < 3000; ++t) {
        const QpCase q = Degenerate(r, false);
        for (int mode = 0; mode < 2; ++mode) {
            QlCall k = MakeCall(q, mode == 0, mode == 0 ? 0 : 1, std::numeric_limits<double>::quiet_NaN());
            const int32_t ifail = k.Solve();
            ASSERT_EQ(ifail, 0) << "problem " << t << " mode " << mode << " n " << q.n << " m " << q.m;
            const std::string v = Violation(q, k);
            ASSERT_EQ(v, "") << "problem " << t << " mode " << mode;
            ++solved;
        }
    }
    EXPECT_EQ(solved, 6000);
}

TEST(Ql0001Degenerate, ContradictedProblemsAreInconsistent) {
    Draw r(2);
    for (int t = 0; t < 3000; ++t) {
        const QpCase q = Degenerate(r, true);
        QlCall k = MakeCall(q, true, 0, std::numeric_limits<double>::quiet_NaN());
        EXPECT_GT(k.Solve(), 10) << "problem " << t << " n " << q.n << " m " << q.m;
    }
}

}  // namespace
