// The MPC test block called as the model calls it (outputs, then update, per
// step) with the model's parameters: its outputs against cvxopt's reference
// (Hessian R'R, R the upper triangle of the parameter matrix), the state
// carried over steps, the parameters below the diagonal without effect, and
// a reported solver failure (an unusable factor) still forming the outputs
// and states from X, a demand that is not finite holding them, each with one
// warning per run of such steps, as the system-control memory receives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "mpc_test_wrapper.h"

namespace {

// The model's parameters p0..p15 (rtP 93 to 108).
const double kModelParams[16] = {2.2664, 0.2226, 0, 0, 0.2226, 2.186, 0, 0, 0, 0, 2.2664, 0.2226, 0, 0, 0.2226, 2.186};

// The block's signals and parameters as the model holds them.
struct Block {
    double u[4] = {0, 0, 0, 0};
    double y[4] = {0, 0, 0, 0};
    double xD[2] = {0, 0};
    double p[16];
    Block() { memcpy(p, kModelParams, sizeof p); }

    // One model step: outputs, then update.
    void Step() {
        mpc_test_Outputs_wrapper(u, y, xD, &p[0], 1, &p[1], 1, &p[2], 1, &p[3], 1, &p[4], 1, &p[5], 1, &p[6], 1,
                                 &p[7], 1, &p[8], 1, &p[9], 1, &p[10], 1, &p[11], 1, &p[12], 1, &p[13], 1, &p[14],
                                 1, &p[15], 1);
        mpc_test_Update_wrapper(u, y, xD, &p[0], 1, &p[1], 1, &p[2], 1, &p[3], 1, &p[4], 1, &p[5], 1, &p[6], 1,
                                &p[7], 1, &p[8], 1, &p[9], 1, &p[10], 1, &p[11], 1, &p[12], 1, &p[13], 1, &p[14],
                                1, &p[15], 1);
    }
};

struct RefCase {
    std::string name;
    std::vector<double> p, u;
    std::vector<std::vector<double>> y;  // per step
};

std::vector<RefCase> LoadReference() {
    std::string here = __FILE__;
    std::ifstream in(here.substr(0, here.find_last_of('/')) + "/data/mpc_test_reference.txt");
    std::vector<RefCase> out;
    std::string line;
    RefCase c;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        double v;
        if (tag == "case") {
            c = RefCase();
            s >> c.name;
        } else if (tag == "p") {
            while (s >> v) c.p.push_back(v);
        } else if (tag == "u") {
            while (s >> v) c.u.push_back(v);
        } else if (tag == "y") {
            c.y.emplace_back();
            while (s >> v) c.y.back().push_back(v);
        } else if (tag == "end") {
            out.push_back(c);
        }
    }
    return out;
}

// From the zero state: every step's outputs match the reference and the
// state after each update is (y2, y3). The demands are 0 (all outputs 0,
// atan2(0, 0) = 0), (-10, 0, 0, 0), (1, -2, 3, -4) and three steps of -100, where x0
// climbs 1, 2, 3 as each step allows one more.
TEST(MpcTestBlock, OutputsMatchTheReference) {
    const std::vector<RefCase> cases = LoadReference();
    ASSERT_EQ(cases.size(), 4u);
    for (const RefCase& c : cases) {
        SCOPED_TRACE(c.name);
        Block blk;
        ASSERT_EQ(c.p.size(), 16u);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(blk.p[i], c.p[size_t(i)]);
        for (int i = 0; i < 4; ++i) blk.u[i] = c.u[size_t(i)];
        for (size_t s = 0; s < c.y.size(); ++s) {
            blk.Step();
            for (int i = 0; i < 4; ++i) EXPECT_NEAR(blk.y[i], c.y[s][size_t(i)], 1e-6) << "step " << s << " y" << i;
            EXPECT_EQ(blk.xD[0], blk.y[2]);
            EXPECT_EQ(blk.xD[1], blk.y[3]);
        }
    }
}

// p1, p2, p3, p6, p7 and p11 lie below the diagonal of C: changing them
// changes no bit of the outputs or states.
TEST(MpcTestBlock, ParametersBelowTheDiagonalChangeNothing) {
    const int below[] = {1, 2, 3, 6, 7, 11};
    const double demand[4] = {-100, 3, -2, 0.5};
    Block ref;
    memcpy(ref.u, demand, sizeof ref.u);
    std::vector<double> refY;
    for (int s = 0; s < 3; ++s) {
        ref.Step();
        refY.insert(refY.end(), ref.y, ref.y + 4);
    }
    for (int k : below) {
        Block blk;
        memcpy(blk.u, demand, sizeof blk.u);
        blk.p[k] = k == 2 ? std::nan("") : 5.0 + k;
        std::vector<double> y;
        for (int s = 0; s < 3; ++s) {
            blk.Step();
            y.insert(y.end(), blk.y, blk.y + 4);
        }
        EXPECT_EQ(memcmp(y.data(), refY.data(), y.size() * sizeof(double)), 0) << "p" << k;
        EXPECT_EQ(blk.xD[0], ref.xD[0]);
        EXPECT_EQ(blk.xD[1], ref.xD[1]);
    }
    // A parameter on the diagonal does reach the solver.
    Block changed;
    memcpy(changed.u, demand, sizeof changed.u);
    changed.p[5] = 4.0;
    changed.Step();
    EXPECT_NE(changed.y[3], refY[3]);
}

// c2f turns a matrix stored by rows into one stored by columns.
TEST(MpcTestBlock, RowsToColumns) {
    const double rows[6] = {1, 2, 3, 4, 5, 6};  // 2 x 3
    double cols[6] = {};
    c2f(rows, cols, 2, 3);
    const double want[6] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cols[i], want[i]);
}

// The texts of the prints queued in this process's system-control memory.
class PrintCapture {
public:
    PrintCapture() {
        char tmpl[] = "/tmp/mpc_test_XXXXXX";
        if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        if (getcwd(oldCwd_, sizeof oldCwd_) == nullptr) oldCwd_[0] = 0;
        if (!dir_.empty() && chdir(dir_.c_str()) != 0) dir_.clear();
        MODEL_NAME = modelName_;
        global_print_level = 4;
        name_ = "VE_TR_SYS_mpctest_" + std::to_string(getpid());
        ok_ = XeloSystemCtrl_Init(name_.c_str(), &mem_, &fd_, 1000) == 0 && mem_ != nullptr;
    }
    ~PrintCapture() {
        XeloSystemCtrl_Stop(&mem_, &fd_);
        MODEL_NAME = nullptr;
        if (oldCwd_[0] && chdir(oldCwd_) != 0) {
        }
        if (!dir_.empty()) {
            std::string rm = "rm -rf '" + dir_ + "'";
            if (system(rm.c_str()) != 0) {
            }
        }
    }
    bool ok() const { return ok_; }
    // The messages written so far (slots 0 .. write index - 1; far fewer than the ring holds).
    std::vector<std::string> Texts() {
        std::vector<std::string> out;
        for (int32_t i = 0; i < mem_->slotWriteIndex; ++i) {
            int length = 0;
            const char* t = XeloSystemCtrl_SlotText(XeloSystemCtrl_Slot(mem_, i), &length);
            if (t != nullptr) out.emplace_back(t, size_t(length));
        }
        return out;
    }
    int Warnings() {
        int n = 0;
        for (const std::string& t : Texts()) n += t.find("QL0001 failed") != std::string::npos;
        return n;
    }

private:
    char modelName_[32] = "tessikmpcna1_1_sm_master";
    std::string dir_, name_;
    char oldCwd_[4096] = {};
    SystemControlMemory* mem_ = nullptr;
    int fd_ = -1;
    bool ok_ = false;
};

// A factor with a zero diagonal element (p0 = 0, with or without p5 = -1,
// from the console) makes the solver fail (IFAIL 2) with X as it was set
// before the call (0): the outputs are formed from that X all the same, 0,
// the states follow them, and one warning is printed per run of failing
// steps. Solving again starts from those states.
TEST(MpcTestBlock, SolverFailureFormsOutputsAndStatesFromXWarningOncePerRun) {
    PrintCapture prints;
    ASSERT_TRUE(prints.ok());
    const std::vector<double> zero(4, 0.0);
    for (double p5 : {kModelParams[5], -1.0}) {
        SCOPED_TRACE("p5 = " + std::to_string(p5));
        const int warningsBefore = prints.Warnings();
        Block blk;
        blk.u[0] = -100.0;
        blk.Step();
        blk.Step();
        ASSERT_NEAR(blk.y[2], 2.0, 1e-9);
        EXPECT_EQ(prints.Warnings(), warningsBefore);

        blk.p[0] = 0.0;
        blk.p[5] = p5;
        for (int s = 0; s < 3; ++s) {
            blk.Step();
            EXPECT_EQ(std::vector<double>(blk.y, blk.y + 4), zero) << "step " << s;
            EXPECT_EQ(blk.xD[0], 0.0);
            EXPECT_EQ(blk.xD[1], 0.0);
        }
        EXPECT_EQ(prints.Warnings(), warningsBefore + 1);

        // Solving again goes on from the states the failure left (0): x0
        // may reach 1 again; a new run of failures warns again.
        blk.p[0] = kModelParams[0];
        blk.p[5] = kModelParams[5];
        blk.Step();
        EXPECT_NEAR(blk.y[2], 1.0, 1e-9);
        EXPECT_EQ(blk.xD[0], blk.y[2]);
        blk.p[0] = 0.0;
        blk.Step();
        blk.Step();
        EXPECT_EQ(prints.Warnings(), warningsBefore + 2);
        EXPECT_EQ(blk.xD[0], 0.0);
        blk.p[0] = kModelParams[0];
        blk.Step();
    }
    bool found = false;
    for (const std::string& t : prints.Texts())
        found |= t.find("WARNING:") == 0 &&
                 t.find("MPC test block: QL0001 failed (IFAIL 2); outputs formed from its solution as it stands") !=
                     std::string::npos;
    EXPECT_TRUE(found);
}

// A demand that is not finite (NaN or infinite, in any of the four inputs)
// makes the solver fail (IFAIL 3) instead of handing back a NaN solution:
// outputs and states are held at the last step's, one warning per run of
// such steps, and the next finite demand solves exactly as the block would
// have without the bad steps.
TEST(MpcTestBlock, NonFiniteDemandIsHeldAndTheNextSolvesCleanly) {
    PrintCapture prints;
    ASSERT_TRUE(prints.ok());
    const double demand[4] = {-100.0, 3.0, -2.0, 0.5};
    Block clean;
    memcpy(clean.u, demand, sizeof clean.u);
    clean.Step();
    const std::vector<double> first(clean.y, clean.y + 4);
    const double firstStates[2] = {clean.xD[0], clean.xD[1]};
    clean.Step();
    clean.Step();

    const double bad[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
    int runs = 0;
    for (int input = 0; input < 4; ++input) {
        for (double v : bad) {
            SCOPED_TRACE("u" + std::to_string(input) + " = " + std::to_string(v));
            Block blk;
            memcpy(blk.u, demand, sizeof blk.u);
            blk.Step();
            blk.u[input] = v;
            blk.Step();
            blk.Step();
            ++runs;
            EXPECT_EQ(std::vector<double>(blk.y, blk.y + 4), first);
            EXPECT_EQ(blk.xD[0], firstStates[0]);
            EXPECT_EQ(blk.xD[1], firstStates[1]);
            memcpy(blk.u, demand, sizeof blk.u);
            blk.Step();
            blk.Step();
            EXPECT_EQ(memcmp(blk.y, clean.y, sizeof blk.y), 0);
            EXPECT_EQ(memcmp(blk.xD, clean.xD, sizeof blk.xD), 0);
        }
    }
    int held = 0;
    for (const std::string& t : prints.Texts())
        held += t.find("MPC test block: demand or solution not finite (IFAIL 3); outputs and states held until it "
                       "solves again") != std::string::npos;
    EXPECT_EQ(held, runs);
    EXPECT_EQ(prints.Warnings(), 0);
}

}  // namespace
