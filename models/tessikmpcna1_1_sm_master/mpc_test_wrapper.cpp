// The MPC test model's controller block (S-function wrappers called directly
// by the model's outputs and update functions): builds the step's 4-variable
// programme, solves it with QL0001 and turns x0, x1 into angle and magnitude.
#include "mpc_test_wrapper.h"

#include <cmath>
#include <cstdint>

#include "XeloPrint.h"
#include "ql0001.h"

namespace {

constexpr int32_t kN = 4, kNmax = 5, kM = 8, kMmax = 9, kMnn = 16, kLwar = 1148, kLiwar = 4;
constexpr double kEps = 1e-15;
constexpr double kBound = 10.0;

// How the last outputs call ended: solved; a failure the solver reported
// (outputs formed from X all the same, its run of failures warned once); or
// held (the demand or X not finite). Only the model step uses it.
enum MpcTestSolve { kSolved, kReported, kHeld };
MpcTestSolve gMpcTestLast = kSolved;

}  // namespace

extern "C" void mpc_test_Outputs_wrapper(const real_T* u, real_T* y, const real_T* xD, const real_T* p0, int_T,
                                         const real_T* p1, int_T, const real_T* p2, int_T, const real_T* p3, int_T,
                                         const real_T* p4, int_T, const real_T* p5, int_T, const real_T* p6, int_T,
                                         const real_T* p7, int_T, const real_T* p8, int_T, const real_T* p9, int_T,
                                         const real_T* p10, int_T, const real_T* p11, int_T, const real_T* p12,
                                         int_T, const real_T* p13, int_T, const real_T* p14, int_T,
                                         const real_T* p15, int_T) {
    // 1. The constraint rows -e1, +e1, -e2, +e2, -e3, +e3, -e4, +e4 by rows
    //    (row 9 and column 5 unused), into the solver's column order.
    double a[kMmax * kNmax] = {};
    for (int r = 0; r < kM; ++r) a[r * kNmax + r / 2] = r % 2 == 0 ? -1.0 : 1.0;
    double at[kMmax * kNmax];
    c2f(a, at, kMmax, kNmax);

    // 2. C (NMAX x NMAX by columns) from the parameters, D, B, the bounds.
    const real_T* const p[16] = {p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15};
    double c[kNmax * kNmax] = {};
    for (int j = 0; j < kN; ++j)
        for (int i = 0; i < kN; ++i) c[i + kNmax * j] = *p[4 * j + i];
    double d[kN] = {u[0], u[1], u[2], u[3]};
    double b[kMmax] = {xD[0] + 1.0, 1.0 - xD[0], xD[1] + 1.0, 1.0 - xD[1], 1.0, 1.0, 1.0, 1.0, 0.0};
    double xl[kN], xu[kN], x[kN];
    for (int i = 0; i < kN; ++i) {
        xl[i] = -kBound;
        xu[i] = kBound;
        x[i] = 0.0;
    }
    double mult[kMnn] = {};
    double war[kLwar];
    int32_t iwar[kLiwar] = {0, 0, 0, 0};  // IWAR(1) = 0: C's upper triangle is the factor R
    const int32_t m = kM, me = 0, mmax = kMmax, n = kN, nmax = kNmax, mnn = kMnn, iout = 1, iprint = 1;
    const int32_t lwar = kLwar, liwar = kLiwar;
    const double eps = kEps;
    int32_t ifail = -1;

    // 3. Solve.
    ql0001_(&m, &me, &mmax, &n, &nmax, &mnn, c, d, at, b, xl, xu, x, mult, &iout, &ifail, &iprint, war, &lwar, iwar,
            &liwar, &eps);
    // IFAIL does not decide the outputs: whatever the solver reports, they
    // are formed from X as it left it, and a warning says once per run of
    // such steps that it failed. Only a demand or a solution that is not
    // finite holds the outputs and the states: a NaN taken into the states
    // would reach every later step's constraints, and the model's commands.
    bool finite = true;
    for (int i = 0; i < kN; ++i) finite = finite && std::isfinite(u[i]) && std::isfinite(x[i]);
    const char* tag = global_print_level < 4 ? "mpc_test_wrapper" : "";
    if (!finite) {
        if (gMpcTestLast != kHeld)
            XeloPrintDebug(XELO_PREFIX_WARNING, tag,
                           "MPC test block: demand or solution not finite (IFAIL %d); outputs and states held until "
                           "it solves again",
                           int(ifail));
        gMpcTestLast = kHeld;
        return;
    }
    if (ifail != 0) {
        if (gMpcTestLast != kReported)
            XeloPrintDebug(XELO_PREFIX_WARNING, tag,
                           "MPC test block: QL0001 failed (IFAIL %d); outputs formed from its solution as it stands",
                           int(ifail));
        gMpcTestLast = kReported;
    } else {
        gMpcTestLast = kSolved;
    }

    // 4. Outputs.
    y[0] = std::atan2(x[1], x[0]);
    y[1] = std::sqrt(std::pow(x[0], 2) + std::pow(x[1], 2));
    y[2] = x[0];
    y[3] = x[1];
}

extern "C" void mpc_test_Update_wrapper(const real_T*, const real_T* y, real_T* xD, const real_T*, int_T,
                                        const real_T*, int_T, const real_T*, int_T, const real_T*, int_T,
                                        const real_T*, int_T, const real_T*, int_T, const real_T*, int_T,
                                        const real_T*, int_T, const real_T*, int_T, const real_T*, int_T,
                                        const real_T*, int_T, const real_T*, int_T, const real_T*, int_T,
                                        const real_T*, int_T, const real_T*, int_T, const real_T*, int_T) {
    if (gMpcTestLast == kHeld) return;
    xD[0] = y[2];
    xD[1] = y[3];
}
