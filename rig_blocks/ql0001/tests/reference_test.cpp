// QL0001 against an independent solver: seeded random strictly convex,
// non-degenerate problems and the unconstrained-MPC block's 57-variable
// problems, in both modes of IWAR(1), must give cvxopt's solutions and
// multipliers and satisfy the optimality conditions on the solver's own
// multipliers, with U(IWAR(i)) = WAR(MMAX+i) for the active set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qp_table.h"
#include "ql0001.h"

namespace {

using qltest::ConstraintResidual;
using qltest::Hessian;
using qltest::LoadTable;
using qltest::MakeCall;
using qltest::QlCall;
using qltest::QpCase;

// Checks one solution against the case's reference and the optimality conditions.
void CheckSolution(const QpCase& q, const QlCall& k, const std::string& what) {
    SCOPED_TRACE(q.name + " " + what);
    ASSERT_EQ(k.ifail, 0);
    const int n = q.n, m = q.m;
    for (int i = 0; i < n; ++i) EXPECT_NEAR(k.x[size_t(i)], q.x[size_t(i)], 1e-6) << "x" << i;
    for (int j = 0; j < m + 2 * n; ++j)
        EXPECT_NEAR(k.u[size_t(j)], q.u[size_t(j)], 1e-6 * std::fmax(1.0, std::fabs(q.u[size_t(j)]))) << "u" << j;

    // Stationarity on the solver's own multipliers: R'R x + d = sum U(j) a_j + U_lower - U_upper.
    const std::vector<double> h = Hessian(q);
    double scale = 1.0;
    for (int i = 0; i < n; ++i) scale = std::fmax(scale, std::fabs(q.d[size_t(i)]));
    for (int i = 0; i < n; ++i) {
        double lhs = q.d[size_t(i)];
        for (int j = 0; j < n; ++j) lhs += h[size_t(i) * n + j] * k.x[size_t(j)];
        double rhs = k.u[size_t(m + i)] - k.u[size_t(m + n + i)];
        for (int j = 0; j < m; ++j) rhs += k.u[size_t(j)] * q.A[size_t(j) * n + i];
        EXPECT_NEAR(lhs, rhs, 1e-9 * scale) << "stationarity row " << i;
    }
    // Feasibility, signs, complementarity.
    for (int j = 0; j < m + 2 * n; ++j) {
        const double r = ConstraintResidual(q, j, k.x);
        const double uj = k.u[size_t(j)];
        if (j < q.me) {
            EXPECT_NEAR(r, 0.0, 1e-9) << "equality " << j;
        } else {
            EXPECT_GE(r, -1e-9) << "constraint " << j;
            EXPECT_GE(uj, 0.0) << "multiplier " << j;
            if (uj != 0.0) {
                EXPECT_NEAR(r, 0.0, 1e-9) << "active constraint " << j;
            }
        }
    }
    // Every non-zero multiplier sits at its place in the active set.
    for (int j = 0; j < m + 2 * n; ++j) {
        if (k.u[size_t(j)] == 0.0) continue;
        bool found = false;
        for (int i = 0; i < n && !found; ++i)
            found = k.iwar[size_t(i)] == j + 1 && k.war[size_t(k.mmax + i)] == k.u[size_t(j)];
        EXPECT_TRUE(found) << "U(" << j + 1 << ") not at WAR(MMAX+i) for IWAR(i) = " << j + 1;
    }
}

void SolveTable(const char* file, size_t expected) {
    const std::vector<QpCase> cases = LoadTable(file);
    ASSERT_EQ(cases.size(), expected);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int32_t factorModes[] = {0, 2, -1};
    int idx = 0;
    for (const QpCase& q : cases) {
        // Full matrix, factorised by the solver.
        QlCall full = MakeCall(q, false, 1, nan);
        full.Solve();
        CheckSolution(q, full, "IWAR(1)=1");
        // The caller's factor; NaN below the diagonal shows any read of it.
        const int32_t mode = factorModes[idx++ % 3];
        QlCall factor = MakeCall(q, true, mode, nan, 2, 3);
        factor.Solve();
        CheckSolution(q, factor, "IWAR(1)=" + std::to_string(mode));
        // Other values below the diagonal: bit for bit the same.
        QlCall other = MakeCall(q, true, mode, 123.25, 2, 3);
        other.Solve();
        EXPECT_EQ(other.ifail, 0);
        EXPECT_EQ(memcmp(other.x.data(), factor.x.data(), other.x.size() * sizeof(double)), 0) << q.name;
        EXPECT_EQ(memcmp(other.u.data(), factor.u.data(), other.u.size() * sizeof(double)), 0) << q.name;
        for (int i = 0; i < q.n; ++i) EXPECT_NEAR(full.x[size_t(i)], factor.x[size_t(i)], 1e-9) << q.name;
    }
}

TEST(Ql0001Reference, RandomProblemsBothModes) { SolveTable("random_qp.txt", 64); }

TEST(Ql0001Reference, MpcBlockProblemsBothModes) { SolveTable("mpc57_qp.txt", 4); }

// ql0001_ passes the core's active set on: the first NACT entries of IWAR are
// the core's IACT, U(IWAR(i)) = W(i), every other multiplier 0.
TEST(Ql0001Reference, MultipliersFollowTheCoresActiveSet) {
    const std::vector<QpCase> cases = LoadTable("random_qp.txt");
    ASSERT_FALSE(cases.empty());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const QpCase& q : cases) {
        SCOPED_TRACE(q.name);
        QlCall k = MakeCall(q, true, 0, nan);
        ASSERT_EQ(k.Solve(), 0);

        QlCall core = MakeCall(q, true, 0, nan);
        std::vector<double> negB(size_t(core.mmax), 0.0);
        for (int j = 0; j < q.m; ++j) negB[size_t(j)] = -q.b[size_t(j)];
        const int32_t mn = q.m + q.n, lql = 0, maxit = 40 * (q.m + q.n);
        int32_t nact = -1, info = -1;
        double diag = -1.0;
        ql0002_(&core.n, &core.m, &core.me, &core.mmax, &mn, &core.mnn, &core.nmax, &lql, core.a.data(),
                negB.data(), core.d.data(), core.c.data(), core.xl.data(), core.xu.data(), core.x.data(), &nact,
                core.iwar.data(), &maxit, &core.eps, &info, &diag, core.war.data() + core.mmax);
        ASSERT_EQ(info, 0);
        EXPECT_EQ(diag, 0.0);
        ASSERT_GE(nact, 0);
        ASSERT_LE(nact, q.n);
        std::vector<bool> active(size_t(k.mnn), false);
        for (int i = 0; i < nact; ++i) {
            const int32_t j = k.iwar[size_t(i)];
            EXPECT_EQ(j, core.iwar[size_t(i)]);
            ASSERT_GE(j, 1);
            ASSERT_LE(j, k.mnn);
            EXPECT_FALSE(active[size_t(j - 1)]) << "twice in the active set: " << j;
            active[size_t(j - 1)] = true;
            EXPECT_EQ(k.u[size_t(j - 1)], k.war[size_t(k.mmax + i)]);
            EXPECT_EQ(k.u[size_t(j - 1)], core.war[size_t(core.mmax + i)]);
            EXPECT_NEAR(ConstraintResidual(q, j - 1, k.x), 0.0, 1e-9);
        }
        for (int j = 0; j < k.mnn; ++j)
            if (!active[size_t(j)]) {
                EXPECT_EQ(k.u[size_t(j)], 0.0) << "inactive " << j + 1;
            }
    }
}

}  // namespace
