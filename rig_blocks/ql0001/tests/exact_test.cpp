// QL0001's results to the last bit: a digest of everything a solve returns
// (IFAIL, X, U, the active set and its multipliers in IWAR and WAR, the
// counts) over the reference tables in both modes of IWAR(1) and over the
// unconstrained-MPC block's problem stepped with its states carried through
// feasible, saturated and infeasible demands, against the digests the solver
// gave when these tables were made. Work on the solver's speed must leave
// every one of them as it is; a change of results shows here even where it
// is far below the reference tests' tolerances.
// The digests hold on every x86-64 CPU: the solver uses + - * /, sqrt,
// fabs, fmin and fmax, which IEEE rounds alike everywhere, and glibc's hypot,
// one code path for every CPU; the inputs come from the tables (strtod) and,
// for the stepped problem, from a sine and cosine of this file's own made of
// + - * / (the C library's sin and cos take a different code by the CPU).
#include <gtest/gtest.h>

#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "qp_table.h"
#include "ql0001.h"

namespace {

using qltest::QlCall;

// FNV-1a over the bytes of what one solve returns.
struct Digest {
    uint64_t h = 1469598103934665603u;
    void Bytes(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211u;
    }
    void Add(const QlCall& k) {
        Bytes(&k.ifail, sizeof k.ifail);
        Bytes(k.x.data(), k.x.size() * sizeof(double));
        Bytes(k.u.data(), k.u.size() * sizeof(double));
        if (k.ifail == 0) {
            Bytes(k.iwar.data(), size_t(k.n) * sizeof(int32_t));
            Bytes(k.war.data() + k.mmax, size_t(k.n) * sizeof(double));
        }
        Bytes(&ql0001_counts, sizeof ql0001_counts);
    }
};

uint64_t TableDigest(const char* file, bool factor, int32_t mode) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Digest g;
    for (const qltest::QpCase& q : qltest::LoadTable(file)) {
        QlCall k = qltest::MakeCall(q, factor, mode, nan);
        k.Solve();
        g.Add(k);
    }
    return g.h;
}

// sin(x) for |x| <= 4 by its Taylor series to the 41st power (the next term
// is below 1e-24); + - * / only, so the same bits on every CPU.
double PlainSin(double x) {
    assert(std::fabs(x) <= 4.0);
    double term = x, sum = x;
    for (int k = 1; k <= 20; ++k) {
        term = -term * x * x / double((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

// cos(x) for |x| <= 4, as PlainSin.
double PlainCos(double x) {
    assert(std::fabs(x) <= 4.0);
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 20; ++k) {
        term = -term * x * x / double((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sum;
}

double Round7(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.7g", v);
    return strtod(text, nullptr);
}

// The block's problem: H (as R, or R'R with IWAR(1) = 1) in NMAX = 58, A and
// B in MMAX = 154, bounds +-20.
QlCall Mpc57(bool full) {
    QlCall k;
    k.m = 153;
    k.me = 9;
    k.mmax = 154;
    k.n = 57;
    k.nmax = 58;
    k.mnn = 267;
    k.lwar = qltest::NeededLwar(58, 153, 154);
    k.liwar = 57;
    k.c.assign(58 * 58, 0.0);
    k.a.assign(154 * 58, 0.0);
    k.b.assign(154, 0.0);
    k.d.assign(57, 0.0);
    k.xl.assign(57, -20.0);
    k.xu.assign(57, 20.0);
    k.x.assign(57, 0.0);
    k.u.assign(267, 0.0);
    k.war.assign(size_t(k.lwar), 0.0);
    k.iwar.assign(57, 0);
    for (int i = 0; i < 57; ++i) k.C(i, i) = (i < 48 ? 2.0 : 20.0) * (full ? (i < 48 ? 2.0 : 20.0) : 1.0);
    const double p[8] = {0.365, 0.305, -0.305, -0.365, -0.365, -0.305, 0.305, 0.365};
    const double q[8] = {0.305, 0.365, 0.365, 0.305, -0.305, -0.365, -0.365, -0.305};
    const double theta[8] = {45, -135, 135, -45, -135, 45, -45, 135};
    const double sg[6] = {-1, -1, -1, -1, 1, 1};
    const double off[6] = {63.75, 21.25, -63.75, -21.25, -5, 5};
    const double cst[6] = {2.236819, 2.236819, 2.236819, 2.236819, 0, 0};
    for (int s = 0; s < 3; ++s) {
        for (int t = 0; t < 8; ++t) {
            const int fx = 16 * s + 2 * t, fy = fx + 1;
            k.A(3 * s, fx) = -1;
            k.A(3 * s + 1, fy) = -1;
            k.A(3 * s + 2, fx) = p[t];
            k.A(3 * s + 2, fy) = q[t];
            for (int r = 0; r < 6; ++r) {
                const int row = 9 + 48 * s + 6 * t + r;
                const double ang = (theta[t] + off[r]) * M_PI / 180.0;
                k.A(row, fx) = Round7(sg[r] * PlainCos(ang));
                k.A(row, fy) = Round7(sg[r] * PlainSin(ang));
                k.b[size_t(row)] = cst[r];
            }
        }
        for (int c = 0; c < 3; ++c) k.A(3 * s + c, 48 + 3 * s + c) = -1;
    }
    return k;
}

// 40 steps of each demand in X (a sweep within reach, one the slacks make up,
// one beyond both), the solution's forces becoming the next step's linear term.
uint64_t MpcDigest(bool full) {
    Digest g;
    int solved = 0, failed = 0;
    for (int kind = 0; kind < 3; ++kind) {
        QlCall k = Mpc57(full);
        std::vector<double> states(48, 0.0);
        for (int step = 0; step < 40; ++step) {
            const double t = 0.1 * step;
            const double x = kind == 0 ? 6.0 * PlainSin(0.5 * t) : kind == 1 ? 26.0 + 6.0 * PlainSin(0.5 * t) : 50.0;
            const double demand[3] = {x, 4.0 * PlainCos(0.3 * t), 1.5 * PlainSin(0.7 * t)};
            for (int s = 0; s < 3; ++s)
                for (int c = 0; c < 3; ++c) k.b[size_t(3 * s + c)] = demand[c];
            for (int i = 0; i < 57; ++i) k.d[size_t(i)] = i < 48 ? states[size_t(i)] : 0.0;
            k.iwar[0] = full ? 1 : 0;
            k.Solve();
            g.Add(k);
            if (k.ifail == 0) {
                ++solved;
                for (int i = 0; i < 48; ++i) states[size_t(i)] = k.x[size_t(i)];
            } else {
                ++failed;
            }
        }
    }
    EXPECT_EQ(solved, 80);
    EXPECT_EQ(failed, 40);
    return g.h;
}

TEST(Ql0001Exact, ReferenceTablesGiveTheSameBits) {
    const struct {
        const char* file;
        bool factor;
        int32_t mode;
        uint64_t digest;
    } cases[] = {
        {"random_qp.txt", false, 1, 0xeefcefcfa6321306u},
        {"random_qp.txt", true, 0, 0x388ffe9f79db26a7u},
        {"mpc57_qp.txt", false, 1, 0x7ea9e4a849692334u},
        {"mpc57_qp.txt", true, 0, 0x2b79da2af538436bu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TableDigest(c.file, c.factor, c.mode), c.digest) << c.file << " IWAR(1) = " << c.mode;
}

TEST(Ql0001Exact, SteppedMpcProblemGivesTheSameBits) {
    // The file's sine and cosine are the C library's up to rounding: the
    // stepped problem is still the block's.
    for (double x = -4.0; x <= 4.0; x += 1.0 / 64)
        ASSERT_TRUE(std::fabs(PlainSin(x) - std::sin(x)) < 1e-14 && std::fabs(PlainCos(x) - std::cos(x)) < 1e-14) << x;
    EXPECT_EQ(MpcDigest(false), 0x81d577372aabc30bu) << "H as its factor";
    EXPECT_EQ(MpcDigest(true), 0x48ea4b2aaafb90dcu) << "H in full";
}

}  // namespace
