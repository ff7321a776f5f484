// QL0001's edge cases: the work-size limits (one word short fails with
// IFAIL 5 and writes nothing, exactly enough passes), inconsistent problems,
// bounds that cannot both hold, a result that overflowed, zero constraint
// rows, the worked cases of the routine's description, the
// factor mode's blindness to the lower triangle, the regularisation of a C
// that is not positive definite, the iteration limit, an unusable factor and
// inputs that are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qp_table.h"
#include "ql0001.h"

namespace {

using qltest::NeededLwar;
using qltest::QlCall;

// The MPC test block's problem: N = 4 in NMAX = 5, the 8 rows -e1, +e1, ...,
// +e4 in MMAX = 9 with B = 1 (|x_i| <= 1), bounds +-10, the identity as R and
// d = (-3, 0.5, 0, 0): x = (1, -0.5, 0, 0), only row 1 (x0 <= 1) active with
// multiplier 2.
QlCall Box4() {
    QlCall k;
    k.m = 8;
    k.me = 0;
    k.mmax = 9;
    k.n = 4;
    k.nmax = 5;
    k.mnn = 16;
    k.lwar = 1148;
    k.liwar = 4;
    k.c.assign(25, 0.0);
    for (int i = 0; i < 4; ++i) k.C(i, i) = 1.0;
    k.d = {-3.0, 0.5, 0.0, 0.0};
    k.a.assign(45, 0.0);
    for (int r = 0; r < 8; ++r) k.A(r, r / 2) = r % 2 == 0 ? -1.0 : 1.0;
    k.b.assign(9, 0.0);
    for (int r = 0; r < 8; ++r) k.b[size_t(r)] = 1.0;
    k.xl.assign(4, -10.0);
    k.xu.assign(4, 10.0);
    k.x.assign(4, 99.0);
    k.u.assign(16, 99.0);
    k.war.assign(1148, 99.0);
    k.iwar.assign(4, 0);
    return k;
}

void ExpectBox4Solved(const QlCall& k) {
    ASSERT_EQ(k.ifail, 0);
    EXPECT_NEAR(k.x[0], 1.0, 1e-12);
    EXPECT_NEAR(k.x[1], -0.5, 1e-12);
    EXPECT_NEAR(k.x[2], 0.0, 1e-12);
    EXPECT_NEAR(k.x[3], 0.0, 1e-12);
    EXPECT_NEAR(k.u[0], 2.0, 1e-12);
    for (size_t j = 1; j < k.u.size(); ++j) EXPECT_EQ(k.u[j], 0.0) << j;
    EXPECT_EQ(k.iwar[0], 1);
}

// A call refused before the solve (cmache_ set to -1 before it) changed
// nothing but IFAIL: not X, U, the work arrays, C or cmache_ (bits compared:
// NaN entries count as equal).
void ExpectNothingWritten(const QlCall& k, const QlCall& before) {
    EXPECT_EQ(memcmp(k.x.data(), before.x.data(), k.x.size() * sizeof(double)), 0);
    EXPECT_EQ(memcmp(k.u.data(), before.u.data(), k.u.size() * sizeof(double)), 0);
    EXPECT_EQ(memcmp(k.war.data(), before.war.data(), k.war.size() * sizeof(double)), 0);
    EXPECT_EQ(k.iwar, before.iwar);
    EXPECT_EQ(memcmp(k.c.data(), before.c.data(), k.c.size() * sizeof(double)), 0);
    EXPECT_EQ(cmache_, -1.0);
}

// Limits of LWAR, LIWAR and MNN: one short fails with IFAIL 5 and changes
// nothing else (not the work arrays, X, U, C or cmache_); exactly enough solves.
TEST(Ql0001Edge, WorkSizeLimits) {
    EXPECT_EQ(NeededLwar(5, 8, 9), 105);
    struct Limit {
        const char* what;
        int32_t QlCall::*field;
        int32_t enough;
    };
    const Limit limits[] = {{"LWAR", &QlCall::lwar, 105}, {"LIWAR", &QlCall::liwar, 4}, {"MNN", &QlCall::mnn, 16}};
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.what);
        QlCall k = Box4();
        k.C(4, 4) = 0.0;  // a call that gets past the check would store EPS here
        k.*(l.field) = l.enough - 1;
        const QlCall before = k;
        cmache_ = -1.0;
        EXPECT_EQ(k.Solve(), 5);
        ExpectNothingWritten(k, before);

        QlCall ok = Box4();
        ok.*(l.field) = l.enough;
        ok.Solve();
        ExpectBox4Solved(ok);
    }
}

// One case of a small problem: N = 2 in NMAX = 3, with its rows, constants,
// equality count and bounds, and the IFAIL expected (0: the x expected).
struct SmallCase {
    const char* what;
    int32_t me;
    std::vector<std::vector<double>> rows;  // a_j (2 entries)
    std::vector<double> b;
    double xl0, xu0;
    int32_t ifailLow, ifailHigh;  // IFAIL in [low, high]
    double x0, x1;                // when IFAIL is 0
    std::vector<int> zeroMultipliers;  // 1-based U entries that must be 0
};

// min 1/2 |x|^2 + d'x with d = (-1, -1) (unconstrained minimum (1, 1)),
// bounds on x1 +-10.
QlCall Small(const SmallCase& s) {
    QlCall k;
    k.m = int32_t(s.rows.size());
    k.me = s.me;
    k.mmax = k.m > 1 ? k.m : 1;
    k.n = 2;
    k.nmax = 3;
    k.mnn = k.m + 4;
    k.lwar = NeededLwar(k.nmax, k.m, k.mmax);
    k.liwar = 2;
    k.c.assign(9, 0.0);
    k.C(0, 0) = 1.0;
    k.C(1, 1) = 1.0;
    k.C(2, 2) = 1.0;
    k.d = {-1.0, -1.0};
    k.a.assign(size_t(k.mmax) * 3, 0.0);
    k.b.assign(size_t(k.mmax), 0.0);
    for (int j = 0; j < k.m; ++j) {
        k.A(j, 0) = s.rows[size_t(j)][0];
        k.A(j, 1) = s.rows[size_t(j)][1];
        k.b[size_t(j)] = s.b[size_t(j)];
    }
    k.xl = {s.xl0, -10.0};
    k.xu = {s.xu0, 10.0};
    k.x.assign(2, 0.0);
    k.u.assign(size_t(k.mnn), 0.0);
    k.war.assign(size_t(k.lwar), 0.0);
    k.iwar.assign(2, 0);
    return k;
}

// Inconsistent problems give IFAIL above 10; zero rows: B != 0 on an
// equality row and B < 0 on an inequality row give IFAIL 10 + j, B > 0 on an
// inequality row is satisfied and B = 0 is ignored.
TEST(Ql0001Edge, InconsistentProblemsAndZeroRows) {
    const std::vector<SmallCase> cases = {
        {"lower bound above the upper", 0, {}, {}, 2.0, 1.5, 11, 1000, 0, 0, {}},
        {"x0 + x1 >= 3 and x0 + x1 <= 2", 0, {{1, 1}, {-1, -1}}, {-3, 2}, -10, 10, 11, 1000, 0, 0, {}},
        {"x0 = 0.5 and x0 = 0.25", 2, {{1, 0}, {1, 0}}, {-0.5, -0.25}, -10, 10, 11, 12, 0, 0, {}},
        {"equality beyond a bound", 1, {{1, 0}}, {-20}, -10, 10, 11, 1000, 0, 0, {}},
        {"zero equality row 2, B = 0.3", 2, {{1, 0}, {0, 0}}, {-0.5, 0.3}, -10, 10, 12, 12, 0, 0, {}},
        {"zero equality row 1, B = -0.5", 1, {{0, 0}}, {-0.5}, -10, 10, 11, 11, 0, 0, {}},
        {"zero inequality row 2, B = -0.5", 0, {{1, 0}, {0, 0}}, {-2, -0.5}, -10, 10, 12, 12, 0, 0, {}},
        {"zero inequality row, B = 0.5: satisfied", 0, {{0, 0}, {-1, 0}}, {0.5, 0.5}, -10, 10, 0, 0, 0.5, 1, {1}},
        {"zero equality row, B = 0: ignored", 1, {{0, 0}, {0, -1}}, {0, 0.25}, -10, 10, 0, 0, 1, 0.25, {1}},
        {"zero inequality row, B = 0: ignored", 0, {{0, 0}}, {0}, -10, 10, 0, 0, 1, 1, {1}},
        {"equality and upper bound", 1, {{1, 1}}, {-1}, -10, 0.2, 0, 0, 0.2, 0.8, {}},
    };
    for (const SmallCase& s : cases) {
        SCOPED_TRACE(s.what);
        QlCall k = Small(s);
        const int32_t ifail = k.Solve();
        EXPECT_GE(ifail, s.ifailLow);
        EXPECT_LE(ifail, s.ifailHigh);
        if (s.ifailHigh != 0) continue;
        EXPECT_NEAR(k.x[0], s.x0, 1e-12);
        EXPECT_NEAR(k.x[1], s.x1, 1e-12);
        for (int j : s.zeroMultipliers) EXPECT_EQ(k.u[size_t(j - 1)], 0.0) << j;
    }
    // The multiplier of an equality is free in sign: x0 + x1 = 1 with x0 <= 0.2
    // gives x = (0.2, 0.8), U(1) = -0.2, U(upper x0) = 0.6.
    QlCall k = Small(cases.back());
    ASSERT_EQ(k.Solve(), 0);
    EXPECT_NEAR(k.u[0], -0.2, 1e-12);
    EXPECT_NEAR(k.u[1 + 2], 0.6, 1e-12);
    EXPECT_EQ(k.u[1], 0.0);
    EXPECT_EQ(k.u[2], 0.0);
    EXPECT_EQ(k.u[4], 0.0);
}

// A lower bound above its upper bound (finite, however large: nothing
// else catches it) gives IFAIL 10 + k before anything is written, k = M + i
// the lower bound's constraint number; the first such variable counts. Equal
// bounds hold: x_i is that value. Both factor modes.
TEST(Ql0001Edge, BoundsThatCannotBothHoldAreInconsistent) {
    struct Bounds {
        const char* what;
        std::vector<std::pair<int, std::pair<double, double>>> set;  // variable (0-based), XL, XU
        int32_t ifail;
    };
    const Bounds cases[] = {
        {"XL(1) = 1e308 above XU(1) = 10", {{0, {1e308, 10.0}}}, 10 + 8 + 1},
        {"XU(3) = -1e308 below XL(3) = -10", {{2, {-10.0, -1e308}}}, 10 + 8 + 3},
        {"XL(2) = 2 above XU(2) = 1.5", {{1, {2.0, 1.5}}}, 10 + 8 + 2},
        {"XL(4) = 1e300 above XU(4) = 1e299", {{3, {1e300, 1e299}}}, 10 + 8 + 4},
        {"XL(2) and XL(4) above their XU", {{3, {1.0, -1.0}}, {1, {0.5, 0.25}}}, 10 + 8 + 2},
        {"XL(2) = XU(2) = 0.25", {{1, {0.25, 0.25}}}, 0},
    };
    for (const Bounds& c : cases) {
        for (int32_t mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + ", IWAR(1) = " + std::to_string(mode));
            QlCall k = Box4();
            k.iwar[0] = mode;
            for (const auto& [i, b] : c.set) {
                k.xl[size_t(i)] = b.first;
                k.xu[size_t(i)] = b.second;
            }
            const QlCall before = k;
            cmache_ = -1.0;
            ASSERT_EQ(k.Solve(), c.ifail);
            if (c.ifail == 0) {
                EXPECT_NEAR(k.x[0], 1.0, 1e-12);
                EXPECT_EQ(k.x[1], 0.25);
                continue;
            }
            ExpectNothingWritten(k, before);
        }
    }
}

// Finite inputs whose solve overflows (C(1, 1) = 1e-300 factorised here and
// D(1) = -1e300: the unconstrained minimum is beyond every double) never give
// IFAIL 0: what X holds is no solution.
TEST(Ql0001Edge, ANonFiniteResultIsNoSolution) {
    SmallCase s = {"bounds only", 0, {}, {}, -1e308, 1e308, 0, 0, 0, 0, {}};
    QlCall k = Small(s);
    k.C(0, 0) = 1e-300;
    k.d = {-1e300, -1.0};
    k.iwar[0] = 1;
    EXPECT_EQ(k.Solve(), 2);
}

// The worked cases: no general constraints (M = 0, MMAX = 1), the identity
// in C's upper triangle and anything below it, d = (-2, 0, 0, 0): X = (2, 0,
// 0, 0), IFAIL 0, U all 0; a zero C(NMAX, NMAX) receives EPS and cmache_
// keeps the caller's EPS.
TEST(Ql0001Edge, WorkedCases) {
    QlCall k;
    k.m = 0;
    k.me = 0;
    k.mmax = 1;
    k.n = 4;
    k.nmax = 4;
    k.mnn = 8;
    k.lwar = NeededLwar(4, 0, 1);
    k.liwar = 4;
    k.c.assign(16, std::numeric_limits<double>::quiet_NaN());
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i <= j; ++i) k.C(i, j) = i == j ? 1.0 : 0.0;
    k.d = {-2.0, 0.0, 0.0, 0.0};
    k.a.assign(4, std::numeric_limits<double>::quiet_NaN());
    k.b.assign(1, std::numeric_limits<double>::quiet_NaN());
    k.xl.assign(4, -10.0);
    k.xu.assign(4, 10.0);
    k.x.assign(4, 7.0);
    k.u.assign(8, 7.0);
    k.war.assign(size_t(k.lwar), 0.0);
    k.iwar.assign(4, 0);
    ASSERT_EQ(k.Solve(), 0);
    EXPECT_EQ(k.x, (std::vector<double>{2.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(k.u, std::vector<double>(8, 0.0));

    QlCall e = Box4();
    e.eps = 2.5e-15;
    cmache_ = 0.0;
    ASSERT_EQ(e.C(4, 4), 0.0);
    e.Solve();
    ExpectBox4Solved(e);
    EXPECT_EQ(e.C(4, 4), 2.5e-15);
    EXPECT_EQ(cmache_, 2.5e-15);
    QlCall kept = Box4();
    kept.C(4, 4) = 3.0;
    kept.Solve();
    EXPECT_EQ(kept.C(4, 4), 3.0);
}

// In factor mode the entries below the diagonal are never read: NaN or any
// value there gives the same bits; IWAR(1) other than 1 (0, 2, -5) all mean
// factor mode.
TEST(Ql0001Edge, FactorModeIgnoresTheLowerTriangle) {
    const double upper[4][4] = {
        {2.2664, 0.2226, 0.1, 0}, {0, 2.186, 0, -0.3}, {0, 0, 2.2664, 0.2226}, {0, 0, 0, 2.186}};
    const double below[] = {std::numeric_limits<double>::quiet_NaN(), 0.0, -1e300, 42.0};
    const int32_t modes[] = {0, 2, -5, 0};
    std::vector<double> x0, u0;
    for (int v = 0; v < 4; ++v) {
        QlCall k = Box4();
        k.d = {-10.0, 2.0, 3.0, -4.0};
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) k.C(i, j) = i <= j ? upper[i][j] : below[v];
        k.iwar[0] = modes[v];
        ASSERT_EQ(k.Solve(), 0) << v;
        for (double xi : k.x) EXPECT_TRUE(std::isfinite(xi));
        if (v == 0) {
            x0 = k.x;
            u0 = k.u;
            continue;
        }
        EXPECT_EQ(memcmp(k.x.data(), x0.data(), 4 * sizeof(double)), 0) << v;
        EXPECT_EQ(memcmp(k.u.data(), u0.data(), 16 * sizeof(double)), 0) << v;
    }
}

// IWAR(1) = 1 with a C that is not positive definite: the solver adds DIAGR
// (2) times the estimated least multiple of I to C's diagonal, in place.
// C = diag(1, -1): the estimate is 1 + EPS, so C becomes diag(3, 1) and x
// minimises with it: x = (-d0 / 3, -d1 / 1).
TEST(Ql0001Edge, IndefiniteMatrixIsRegularised) {
    SmallCase s = {"bounds only", 0, {}, {}, -10, 10, 0, 0, 0, 0, {}};
    QlCall k = Small(s);
    k.C(1, 1) = -1.0;
    k.d = {-3.0, 0.5};
    k.iwar[0] = 1;
    ASSERT_EQ(k.Solve(), 0);
    EXPECT_NEAR(k.C(0, 0), 3.0, 1e-14);
    EXPECT_NEAR(k.C(1, 1), 1.0, 1e-14);
    EXPECT_NEAR(k.x[0], 1.0, 1e-12);
    EXPECT_NEAR(k.x[1], -0.5, 1e-12);
}

// The iteration limit, through the core with a small MAXIT: two constraints
// to add (x0 <= 1 and x1 >= -1 with d = (-3, 3, 0, 0)) need two iterations;
// MAXIT 1 stops with INFO 1 after the first.
TEST(Ql0001Edge, IterationLimit) {
    for (int32_t maxit : {1, 2}) {
        QlCall k = Box4();
        k.d = {-3.0, 3.0, 0.0, 0.0};
        std::vector<double> negB(9, 0.0);
        for (int j = 0; j < 8; ++j) negB[size_t(j)] = -k.b[size_t(j)];
        const int32_t mn = k.m + k.n, lql = 0;
        int32_t nact = -1, info = -1;
        double diag = -1.0;
        ql0002_(&k.n, &k.m, &k.me, &k.mmax, &mn, &k.mnn, &k.nmax, &lql, k.a.data(), negB.data(), k.d.data(),
                k.c.data(), k.xl.data(), k.xu.data(), k.x.data(), &nact, k.iwar.data(), &maxit, &k.eps, &info, &diag,
                k.war.data() + k.mmax);
        EXPECT_EQ(info, maxit == 1 ? 1 : 0) << maxit;
        EXPECT_EQ(nact, maxit);
        EXPECT_EQ(ql0001_counts.iterations, maxit);
        if (maxit == 2) {
            EXPECT_NEAR(k.x[0], 1.0, 1e-12);
            EXPECT_NEAR(k.x[1], -1.0, 1e-12);
        }
    }
}

// A factor with a zero diagonal element cannot be used: IFAIL 2 and X
// untouched, instead of a division by zero.
TEST(Ql0001Edge, ZeroFactorDiagonalGivesIfail2) {
    QlCall k = Box4();
    k.C(1, 1) = 0.0;
    EXPECT_EQ(k.Solve(), 2);
    EXPECT_EQ(k.x, std::vector<double>(4, 99.0));
}

// A NaN or an infinity in any value the solve reads (C's upper triangle in
// either mode, D, the M rows of A, B, the bounds, EPS) fails with IFAIL 3
// before anything is written: X, U, the work arrays, C and cmache_ keep
// their values. The same values where nothing reads them (C below the
// diagonal, row MMAX and column NMAX of the padding) still solve.
TEST(Ql0001Edge, NonFiniteInputsGiveIfail3) {
    struct Where {
        const char* what;
        double& (*at)(QlCall&);
        int32_t mode;  // IWAR(1)
    };
    const Where places[] = {
        {"D(1)", [](QlCall& k) -> double& { return k.d[0]; }, 0},
        {"D(4)", [](QlCall& k) -> double& { return k.d[3]; }, 0},
        {"A(8, 4)", [](QlCall& k) -> double& { return k.A(7, 3); }, 0},
        {"A(3, 1), a zero entry", [](QlCall& k) -> double& { return k.A(2, 0); }, 0},
        {"B(1)", [](QlCall& k) -> double& { return k.b[0]; }, 0},
        {"B(8)", [](QlCall& k) -> double& { return k.b[7]; }, 0},
        {"XL(2)", [](QlCall& k) -> double& { return k.xl[1]; }, 0},
        {"XU(3)", [](QlCall& k) -> double& { return k.xu[2]; }, 0},
        {"C(1, 4) factor", [](QlCall& k) -> double& { return k.C(0, 3); }, 0},
        {"C(2, 2) factor", [](QlCall& k) -> double& { return k.C(1, 1); }, 0},
        {"C(3, 4) factorised here", [](QlCall& k) -> double& { return k.C(2, 3); }, 1},
        {"C(1, 1) factorised here", [](QlCall& k) -> double& { return k.C(0, 0); }, 1},
        {"EPS", [](QlCall& k) -> double& { return k.eps; }, 0},
    };
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), HUGE_VAL, -HUGE_VAL};
    for (const Where& w : places) {
        for (double v : bad) {
            SCOPED_TRACE(std::string(w.what) + " = " + std::to_string(v));
            QlCall k = Box4();
            k.iwar[0] = w.mode;
            k.C(4, 4) = 0.0;  // a call that gets past the check would store EPS here
            w.at(k) = v;
            const QlCall before = k;
            cmache_ = -1.0;
            EXPECT_EQ(k.Solve(), 3);
            ExpectNothingWritten(k, before);
        }
    }

    QlCall unread = Box4();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int j = 0; j < 5; ++j) unread.A(8, j) = nan;  // row MMAX
    for (int i = 0; i < 9; ++i) unread.A(i, 4) = nan;  // column NMAX
    unread.b[8] = nan;
    for (int j = 0; j < 4; ++j)
        for (int i = j + 1; i < 5; ++i) unread.C(i, j) = nan;
    for (int i = 0; i < 4; ++i) unread.C(i, 4) = nan;
    unread.Solve();
    ExpectBox4Solved(unread);
}

}  // namespace
