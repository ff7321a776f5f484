// The unconstrained-MPC model's thrust-allocation block (the S-function's
// computation, called directly by the model's outputs and update functions):
// matr writes the programme's arrays, the outputs wrapper solves it with
// QL0001 (about 170 KB of solver workspace on the caller's stack), the update
// wrapper keeps the thrust components as the next step's linear term.
#include "mpc_unconstrained_wrapper.h"

#include <cmath>
#include <cstdint>

#include "XeloPrint.h"
#include "ql0001.h"

real_T H[58 * 58];
real_T A[154 * 58];
real_T b[154];
real_T Q7[57 * 57];

namespace {

constexpr int kN = 57, kNmax = 58, kM = 153, kMe = 9, kMmax = 154, kMnn = 267;
constexpr int kLwar = 20530, kLiwar = 500;
constexpr int kThrustVars = 48, kStates = 56;
constexpr double kBound = 20.0;
constexpr double kEps = 1e-15;
constexpr double kEdge = 2.236819;  // 2.4 cos 21.25 degrees: the polygon edges' distance

// Moment arms: the N moment of thruster k's force is p_k Fx + q_k Fy.
constexpr double kP[8] = {0.365, 0.305, -0.305, -0.365, -0.365, -0.305, 0.305, 0.365};
constexpr double kQ[8] = {0.305, 0.365, 0.365, 0.305, -0.305, -0.365, -0.365, -0.305};

// The (a_x, a_y) of each thruster's six polygon rows, rounded to seven
// significant digits: rows 0 to 3 are -(cos, sin) of theta + 63.75, + 21.25,
// - 63.75, - 21.25 degrees (constant 2.236819), rows 4 and 5 (cos, sin) of
// theta - 5 and theta + 5 degrees (constant 0), theta the thruster's sector
// centre (45, -135, 135, -45, -135, 45, -45, 135 degrees).
// clang-format off
constexpr double kSector[8][6][2] = {
    {{0.3214395, -0.9469301}, {-0.4027467, -0.9153115}, {-0.9469301, 0.3214395}, {-0.9153115, -0.4027467}, {0.7660444, 0.6427876}, {0.6427876, 0.7660444}},
    {{-0.3214395, 0.9469301}, {0.4027467, 0.9153115}, {0.9469301, -0.3214395}, {0.9153115, 0.4027467}, {-0.7660444, -0.6427876}, {-0.6427876, -0.7660444}},
    {{0.9469301, 0.3214395}, {0.9153115, -0.4027467}, {-0.3214395, -0.9469301}, {0.4027467, -0.9153115}, {-0.6427876, 0.7660444}, {-0.7660444, 0.6427876}},
    {{-0.9469301, -0.3214395}, {-0.9153115, 0.4027467}, {0.3214395, 0.9469301}, {-0.4027467, 0.9153115}, {0.6427876, -0.7660444}, {0.7660444, -0.6427876}},
    {{-0.3214395, 0.9469301}, {0.4027467, 0.9153115}, {0.9469301, -0.3214395}, {0.9153115, 0.4027467}, {-0.7660444, -0.6427876}, {-0.6427876, -0.7660444}},
    {{0.3214395, -0.9469301}, {-0.4027467, -0.9153115}, {-0.9469301, 0.3214395}, {-0.9153115, -0.4027467}, {0.7660444, 0.6427876}, {0.6427876, 0.7660444}},
    {{-0.9469301, -0.3214395}, {-0.9153115, 0.4027467}, {0.3214395, 0.9469301}, {-0.4027467, 0.9153115}, {0.6427876, -0.7660444}, {0.7660444, -0.6427876}},
    {{0.9469301, 0.3214395}, {0.9153115, -0.4027467}, {-0.3214395, -0.9469301}, {0.4027467, -0.9153115}, {-0.6427876, 0.7660444}, {-0.7660444, 0.6427876}},
};
// clang-format on
constexpr double kSectorConst[6] = {kEdge, kEdge, kEdge, kEdge, 0.0, 0.0};

// How the last outputs call ended: solved; the solver reported a failure
// (the outputs still come from its X); or a value was not finite (outputs
// and states held). A warning is printed when a step enters one of the last
// two from another. Only the model step uses it.
enum MpcSolve { kSolved, kReported, kHeld };
MpcSolve gMpcLast = kSolved;

inline real_T& Hat(int i, int j) { return H[i + kNmax * j]; }
inline real_T& Aat(int i, int j) { return A[i + kMmax * j]; }

}  // namespace

void matr(real_T u0, real_T u1, real_T u2) {
    // H: R = diag(2 x 48, 20 x 9).
    for (int j = 0; j < kN; j++)
        for (int i = 0; i < kN; i++) Hat(i, j) = i != j ? 0.0 : i < kThrustVars ? 2.0 : 20.0;
    // Q7: the unit matrix on the thrust components, 0 on the slacks.
    for (int i = 0; i < kN; i++)
        for (int j = 0; j < kN; j++) Q7[kN * i + j] = i == j && i < kThrustVars ? 1.0 : 0.0;
    // A and b.
    for (int j = 0; j < kN; j++)
        for (int i = 0; i < kM; i++) Aat(i, j) = 0.0;
    const real_T demand[3] = {u0, u1, u2};
    for (int s = 0; s < 3; s++) {
        for (int k = 0; k < 8; k++) {
            const int fx = 16 * s + 2 * k, fy = fx + 1;
            // the demand rows: the components and the slack add up to u
            Aat(3 * s + 0, fx) = -1.0;
            Aat(3 * s + 1, fy) = -1.0;
            Aat(3 * s + 2, fx) = kP[k];
            Aat(3 * s + 2, fy) = kQ[k];
            for (int r = 0; r < 6; r++) {
                const int row = 9 + 48 * s + 6 * k + r;
                Aat(row, fx) = kSector[k][r][0];
                Aat(row, fy) = kSector[k][r][1];
                b[row] = kSectorConst[r];
            }
        }
        for (int c = 0; c < 3; c++) {
            Aat(3 * s + c, kThrustVars + 3 * s + c) = -1.0;
            b[3 * s + c] = demand[c];
        }
    }
}

void mpc_unconstrained_Outputs_wrapper(const real_T* u, real_T* y0, real_T* y1, real_T* y2, const real_T* xD) {
    // 1. The solver's sizes and tolerance.
    const int32_t m = kM, me = kMe, mmax = kMmax, n = kN, nmax = kNmax, mnn = kMnn, iout = 1, iprint = 1;
    const int32_t lwar = kLwar, liwar = kLiwar;
    const double eps = kEps;

    // 2. The problem arrays for this demand.
    matr(u[0], u[1], u[2]);

    // 3. Bounds; 4. the linear term D = Q7 xD (the slacks' entries 0).
    double xl[kN], xu[kN], d[kNmax], x[kN], mult[kMnn];
    for (int i = 0; i < kN; i++) {
        xl[i] = -kBound;
        xu[i] = kBound;
        x[i] = 0.0;
    }
    for (int i = 0; i < kN; i++) {
        double sum = 0.0;
        for (int j = 0; j < kStates; j++) sum += Q7[kN * i + j] * xD[j];
        d[i] = sum;
    }
    d[kN] = 0.0;

    // 5. IWAR(1) = 0: H's upper triangle is the factor R; 6. solve.
    double war[kLwar];
    int32_t iwar[kLiwar];
    iwar[0] = 0;
    int32_t ifail = -1;
    ql0001_(&m, &me, &mmax, &n, &nmax, &mnn, H, d, A, b, xl, xu, x, mult, &iout, &ifail, &iprint, war, &lwar, iwar,
            &liwar, &eps);
    // The outputs do not depend on IFAIL: whatever the solver reports, they
    // are formed from X as it left it, and a warning says once per run of such
    // steps that it failed. Only a demand or a solution that is not finite
    // holds the outputs and the states: a NaN taken into the states would
    // reach every later step's linear term, and the thrusters' commands.
    bool finite = std::isfinite(u[0]) && std::isfinite(u[1]) && std::isfinite(u[2]);
    for (int i = 0; i < kThrustVars; i++) finite = finite && std::isfinite(x[i]);
    const char* tag = global_print_level < 4 ? "mpc_unconstrained_wrapper" : "";
    if (!finite) {
        if (gMpcLast != kHeld)
            XeloPrintDebug(XELO_PREFIX_WARNING, tag,
                           "MPC block: demand or solution not finite (IFAIL %d); outputs and states held until it "
                           "solves again",
                           int(ifail));
        gMpcLast = kHeld;
        return;
    }
    if (ifail != 0) {
        if (gMpcLast != kReported)
            XeloPrintDebug(XELO_PREFIX_WARNING, tag,
                           "MPC block: QL0001 failed (IFAIL %d); outputs formed from its solution as it stands", int(ifail));
        gMpcLast = kReported;
    } else {
        gMpcLast = kSolved;
    }

    // 7. Each thruster's step-0 azimuth and magnitude; 8. the 48 components.
    for (int k = 0; k < 8; k++) {
        y0[k] = std::atan2(x[2 * k + 1], x[2 * k]);
        y1[k] = std::sqrt(x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
    }
    for (int i = 0; i < kThrustVars; i++) y2[i] = x[i];
}

void mpc_unconstrained_Update_wrapper(const real_T*, const real_T*, const real_T*, const real_T* y2, real_T* xD) {
    if (gMpcLast == kHeld) return;
    for (int i = 0; i < kThrustVars; i++) xD[i] = y2[i];
    for (int i = kThrustVars; i < kStates; i++) xD[i] = 0.0;
}

bool mpc_unconstrained_failing(void) { return gMpcLast != kSolved; }

bool mpc_unconstrained_held(void) { return gMpcLast == kHeld; }
