// The unconstrained-MPC block called as the model calls it (outputs, then
// update, per step): matr's arrays entry by entry and the outputs over
// several steps with the states carried, both against the reference table
// of an independent solver; the block's own guarantees (forces in their
// polygons and sectors, the slacks within their bounds, y2's three equal
// step blocks from zero states, the slack states unused and kept 0, the
// solver's tolerance left in H(57, 57)); an infeasible demand still giving
// outputs and states from the solution, a NaN one holding them, each with
// one warning per run of such steps.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mpc_unconstrained_wrapper.h"
#include "rig_block_fixture.h"

namespace {

// The reference table (mpc_unconstrained_reference.py).
struct Step {
    std::vector<double> y0, y1, y2;
};
struct Case {
    std::string name;
    double u[3] = {};
    std::vector<Step> steps;
};
struct Reference {
    std::vector<double> r, b0;
    std::map<std::pair<int, int>, double> a;
    std::vector<Case> cases;
};

std::vector<double> Numbers(std::istringstream& s) {
    std::vector<double> v;
    for (double x; s >> x;) v.push_back(x);
    return v;
}

const Reference& Table() {
    static Reference ref = [] {
        Reference t;
        std::ifstream f(MPC_UNCONSTRAINED_REFERENCE);
        std::string line;
        while (std::getline(f, line)) {
            std::istringstream s(line);
            std::string tag;
            s >> tag;
            if (tag == "R") {
                t.r = Numbers(s);
            } else if (tag == "b0") {
                t.b0 = Numbers(s);
            } else if (tag == "a") {
                int i, j;
                double v;
                s >> i >> j >> v;
                t.a[{i, j}] = v;
            } else if (tag == "case") {
                t.cases.emplace_back();
                s >> t.cases.back().name;
            } else if (tag == "u") {
                const auto v = Numbers(s);
                for (int c = 0; c < 3 && c < int(v.size()); c++) t.cases.back().u[c] = v[size_t(c)];
            } else if (tag == "y0") {
                t.cases.back().steps.push_back({Numbers(s), {}, {}});
            } else if (tag == "y1") {
                t.cases.back().steps.back().y1 = Numbers(s);
            } else if (tag == "y2") {
                t.cases.back().steps.back().y2 = Numbers(s);
            }
        }
        return t;
    }();
    return ref;
}

// The block's signals as the model holds them.
struct Block {
    double u[3] = {};
    double y0[8] = {}, y1[8] = {}, y2[48] = {};
    double xD[56] = {};
    void Step() {
        mpc_unconstrained_Outputs_wrapper(u, y0, y1, y2, xD);
        mpc_unconstrained_Update_wrapper(u, y0, y1, y2, xD);
    }
    void Demand(double x, double y, double n) {
        u[0] = x;
        u[1] = y;
        u[2] = n;
    }
};

// Every force of the three steps inside its polygon and sector, and the
// slacks (what the forces leave of the demand) within their bound 20.
void ExpectFeasible(const Block& blk, const std::vector<double>& b0) {
    for (int s = 0; s < 3; s++) {
        double sum[3] = {0, 0, 0};
        for (int k = 0; k < 8; k++) {
            const double fx = blk.y2[16 * s + 2 * k], fy = blk.y2[16 * s + 2 * k + 1];
            // (the corners lie on 2.4 up to the coefficients' rounding to seven digits)
            EXPECT_LE(std::hypot(fx, fy), 2.4 + 1e-6) << "step " << s << " thruster " << k;
            for (int r = 0; r < 6; r++) {
                const int row = 9 + 48 * s + 6 * k + r;
                EXPECT_GE(A[row + 154 * (16 * s + 2 * k)] * fx + A[row + 154 * (16 * s + 2 * k + 1)] * fy + b0[size_t(row)],
                          -1e-9)
                    << "row " << row;
            }
            sum[0] += fx;
            sum[1] += fy;
        }
        static const double p[8] = {0.365, 0.305, -0.305, -0.365, -0.365, -0.305, 0.305, 0.365};
        static const double q[8] = {0.305, 0.365, 0.365, 0.305, -0.305, -0.365, -0.365, -0.305};
        for (int k = 0; k < 8; k++) sum[2] -= p[k] * blk.y2[16 * s + 2 * k] + q[k] * blk.y2[16 * s + 2 * k + 1];
        for (int c = 0; c < 3; c++) EXPECT_LE(std::fabs(blk.u[c] - sum[c]), 20.0 + 1e-9) << "slack " << c;
    }
}

// matr writes the script's arrays entry by entry and never the cells outside
// the problem (row and column 57 of H, row 153 and column 57 of A, b[153]).
TEST(MpcUnconstrainedBlock, MatrWritesTheReferenceArrays) {
    const Reference& ref = Table();
    ASSERT_EQ(57u, ref.r.size());
    ASSERT_EQ(153u, ref.b0.size());
    ASSERT_FALSE(ref.a.empty());
    for (double& v : H) v = 7.0;
    for (double& v : A) v = 7.0;
    for (double& v : b) v = 7.0;
    for (double& v : Q7) v = 7.0;
    matr(1.5, -2.5, 0.75);
    const double u[3] = {1.5, -2.5, 0.75};
    for (int j = 0; j < 58; j++)
        for (int i = 0; i < 58; i++) {
            const double want = i == 57 || j == 57 ? 7.0 : i == j ? ref.r[size_t(i)] : 0.0;
            ASSERT_EQ(want, H[i + 58 * j]) << "H(" << i << ", " << j << ")";
        }
    for (int j = 0; j < 58; j++)
        for (int i = 0; i < 154; i++) {
            double want = 7.0;
            if (i < 153 && j < 57) {
                auto it = ref.a.find({i, j});
                want = it == ref.a.end() ? 0.0 : it->second;
            }
            ASSERT_EQ(want, A[i + 154 * j]) << "A(" << i << ", " << j << ")";
        }
    for (int i = 0; i < 154; i++) {
        const double want = i < 9 ? u[i % 3] : i < 153 ? ref.b0[size_t(i)] : 7.0;
        ASSERT_EQ(want, b[i]) << "b[" << i << "]";
    }
    for (int i = 0; i < 57; i++)
        for (int j = 0; j < 57; j++) ASSERT_EQ(i == j && i < 48 ? 1.0 : 0.0, Q7[57 * i + j]) << i << ", " << j;
    for (double& v : H) v = 0.0;
    for (double& v : A) v = 0.0;
    for (double& v : b) v = 0.0;
}

// The outputs over three steps with the states carried, against the table;
// every solution feasible; from zero states y2's three step blocks agree.
TEST(MpcUnconstrainedBlock, OutputsMatchTheReferenceOverSteps) {
    const Reference& ref = Table();
    ASSERT_EQ(5u, ref.cases.size());
    for (const Case& c : ref.cases) {
        SCOPED_TRACE(c.name);
        Block blk;
        blk.Demand(c.u[0], c.u[1], c.u[2]);
        ASSERT_EQ(3u, c.steps.size());
        for (size_t s = 0; s < c.steps.size(); s++) {
            SCOPED_TRACE(s);
            const Step& want = c.steps[s];
            ASSERT_EQ(48u, want.y2.size());
            blk.Step();
            ASSERT_FALSE(mpc_unconstrained_failing());
            for (int i = 0; i < 48; i++) EXPECT_NEAR(want.y2[size_t(i)], blk.y2[i], 1e-6) << "y2[" << i << "]";
            for (int k = 0; k < 8; k++) {
                EXPECT_NEAR(want.y1[size_t(k)], blk.y1[k], 1e-6) << "y1[" << k << "]";
                EXPECT_GE(blk.y1[k], 0.0);
                if (want.y1[size_t(k)] > 1e-6) {
                    EXPECT_NEAR(want.y0[size_t(k)], blk.y0[k], 1e-6 + 1e-6 / want.y1[size_t(k)]) << "y0[" << k << "]";
                }
            }
            ExpectFeasible(blk, ref.b0);
            for (int i = 0; i < 48; i++) ASSERT_EQ(blk.y2[i], blk.xD[i]);
            for (int i = 48; i < 56; i++) ASSERT_EQ(0.0, blk.xD[i]);
            for (int i = 0; s == 0 && i < 16; i++) {
                EXPECT_NEAR(blk.y2[i], blk.y2[16 + i], 1e-9) << i;
                EXPECT_NEAR(blk.y2[i], blk.y2[32 + i], 1e-9) << i;
            }
        }
    }
}

TEST(MpcUnconstrainedBlock, EdgeCases) {
    // a zero demand from zero states: angles and magnitudes 0
    Block zero;
    for (double& v : zero.y0) v = 9.0;
    zero.Step();
    for (int k = 0; k < 8; k++) {
        EXPECT_EQ(0.0, zero.y0[k]) << k;
        EXPECT_EQ(0.0, zero.y1[k]) << k;
    }
    // the solver left its tolerance in the last diagonal element, and matr keeps it
    EXPECT_EQ(1e-15, H[57 + 58 * 57]);
    zero.Step();
    EXPECT_EQ(1e-15, H[57 + 58 * 57]);

    // the slack states never reach the linear term, and the update zeroes them
    Block plain, slackStates;
    plain.Demand(5, 3, 1);
    slackStates.Demand(5, 3, 1);
    for (int i = 48; i < 56; i++) slackStates.xD[i] = 1000.0 * (i - 47);
    plain.Step();
    slackStates.Step();
    for (int i = 0; i < 48; i++) EXPECT_EQ(plain.y2[i], slackStates.y2[i]) << i;
    for (int i = 48; i < 56; i++) EXPECT_EQ(0.0, slackStates.xD[i]) << i;
}

// Counts the warnings among the lines that contain what.
int Warnings(const std::vector<std::string>& lines, const char* what) {
    int n = 0;
    for (auto& l : lines) n += l.find("WARNING") != std::string::npos && l.find(what) != std::string::npos;
    return n;
}

// An infeasible demand (50 in X: beyond the polygons' reach plus the slack
// bound) is solved all the same: the solver reports a failure, and the
// outputs and the states come from its solution as it stands, with one
// warning per run of such steps. A NaN or infinite demand holds the outputs
// and the states, with a warning of its own; the next feasible demand solves
// again.
TEST(MpcUnconstrainedBlock, AReportedFailureStillFormsTheOutputsAndANonFiniteDemandHoldsThem) {
    rigtest::Prints prints;
    Block blk;
    blk.Demand(5, 0, 0);
    blk.Step();
    ASSERT_FALSE(mpc_unconstrained_failing());
    const Block solved = blk;
    for (int step = 0; step < 2; step++) {
        SCOPED_TRACE(step);
        blk.Demand(50, 0, 0);
        blk.Step();
        EXPECT_TRUE(mpc_unconstrained_failing());
        EXPECT_FALSE(mpc_unconstrained_held());
        bool changed = false;
        for (int i = 0; i < 48; i++) changed |= blk.y2[i] != solved.y2[i];
        EXPECT_TRUE(changed) << "the outputs were held";
        for (int k = 0; k < 8; k++) {
            const double fx = blk.y2[2 * k], fy = blk.y2[2 * k + 1];
            EXPECT_NEAR(std::hypot(fx, fy), blk.y1[k], 1e-12) << k;
            if (blk.y1[k] > 1e-9) {
                EXPECT_NEAR(std::atan2(fy, fx), blk.y0[k], 1e-9) << k;
            }
        }
        for (int i = 0; i < 48; i++) EXPECT_EQ(blk.y2[i], blk.xD[i]) << "the states were held";
        for (int i = 48; i < 56; i++) EXPECT_EQ(0.0, blk.xD[i]);
    }
    auto lines = prints.Take();
    EXPECT_EQ(1, Warnings(lines, "MPC block: QL0001 failed (IFAIL"));
    EXPECT_EQ(1, Warnings(lines, "outputs formed from its solution as it stands"));

    const Block reported = blk;
    const struct {
        double x, n;
    } held[] = {{NAN, 0}, {5, INFINITY}, {-INFINITY, 0}};
    for (const auto& f : held) {
        SCOPED_TRACE(f.x);
        blk.Demand(f.x, 0, f.n);
        blk.Step();
        EXPECT_TRUE(mpc_unconstrained_failing());
        EXPECT_TRUE(mpc_unconstrained_held());
        for (int k = 0; k < 8; k++) {
            EXPECT_EQ(reported.y0[k], blk.y0[k]);
            EXPECT_EQ(reported.y1[k], blk.y1[k]);
        }
        for (int i = 0; i < 48; i++) EXPECT_EQ(reported.y2[i], blk.y2[i]);
        for (int i = 0; i < 56; i++) EXPECT_EQ(reported.xD[i], blk.xD[i]);
    }
    lines = prints.Take();
    EXPECT_EQ(1, Warnings(lines, "MPC block: demand or solution not finite"));
    EXPECT_EQ(1, Warnings(lines, "outputs and states held until it solves again"));
    EXPECT_EQ(0, Warnings(lines, "QL0001 failed"));

    blk.Demand(5, 0, 0);
    blk.Step();
    EXPECT_FALSE(mpc_unconstrained_failing());
    blk.Demand(50, 0, 0);
    blk.Step();
    EXPECT_EQ(1, Warnings(prints.Take(), "QL0001 failed"));  // a new run of failures, a new warning
}

}  // namespace
