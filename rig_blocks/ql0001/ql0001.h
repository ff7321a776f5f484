// QL0001: the quadratic-programming solver that the rig's MPC blocks call once
// per model step (the dual active-set method of Goldfarb and Idnani in the
// form of QL0002), with the Fortran calling convention of the published routine.
#pragma once
#include <cstdint>

// Calling convention of both entry points: every argument by address, 32-bit
// integers and doubles, matrices stored by columns with the leading
// dimensions NMAX (C) and MMAX (A), indices (IWAR, IACT) counted from 1.
// Not reentrant: cmache_ and ql0001_counts are process-wide, so only one
// thread may be inside the solver at a time.
extern "C" {

// EPS of the last call of ql0001_ that passed its work-size check (the
// Fortran common block CMACHE).
extern double cmache_;

// What the last solve did, for benchmarks and diagnostics: iterations
// (constraints added, the count MAXIT limits), constraints dropped, and passes
// of iterative refinement.
struct Ql0001Counts {
    int32_t iterations;
    int32_t drops;
    int32_t refinements;
};
extern Ql0001Counts ql0001_counts;

// Minimises 1/2 x'Gx + D'x subject to A_j x + B_j = 0 (j = 1..ME),
// A_j x + B_j >= 0 (j = ME+1..M) and XL <= x <= XU. G is C when IWAR(1) is 1
// on entry (a C that is not positive definite enough gets a multiple of the
// unit matrix added to its diagonal, in place); for any other IWAR(1) the
// upper triangle of C is the Cholesky factor R of G = R'R and the lower
// triangle is never read. A zero C(NMAX, NMAX) receives EPS.
// Returns 0; the outcome is in IFAIL: 0 solved (X the solution, U the
// multipliers: general constraints, lower bounds, upper bounds, 0 for an
// inactive one; IWAR(1..NACT) the active constraints), 1 more than 40(M+N)
// iterations, 2 accuracy insufficient (also a factor R with a zero
// diagonal element, and a solve whose X came out not finite: IFAIL 0 always
// has a finite X), 3 an input is not finite (NaN or infinite: an entry of
// C's upper triangle, D, the M rows of A, B, XL, XU or EPS), 5 LWAR, LIWAR or
// MNN too small, 10+k constraint k inconsistent (the general constraints are
// 1..M, the lower bounds M+1..M+N, the upper bounds M+N+1..M+2N; a lower
// bound above its upper bound, XL(i) > XU(i), gives 10 + M + i for the first
// such i). 5, then 3, then the bounds are checked before anything is
// written: only IFAIL changes. IOUT and IPRINT are accepted and not used.
int ql0001_(const int32_t* m, const int32_t* me, const int32_t* mmax, const int32_t* n, const int32_t* nmax,
            const int32_t* mnn, double* c, const double* d, const double* a, const double* b, const double* xl,
            const double* xu, double* x, double* u, const int32_t* iout, int32_t* ifail, const int32_t* iprint,
            double* war, const int32_t* lwar, int32_t* iwar, const int32_t* liwar, const double* eps);

// The core, called by ql0001_: the same problem with a_j'x >= B_j (B is the
// negated constant), LQL non-zero to factorise G, G with leading dimension
// NMAX, W at least 3*NMAX*NMAX/2 + 10*NMAX + M doubles (not checked here) and
// IACT at least N integers. On return INFO is 0 solved, 1 iteration limit,
// 2 accuracy, -k constraint k inconsistent; NACT constraints are active,
// IACT(1..NACT) their indices, W(1..NACT) their multipliers; DIAG the multiple
// of the unit matrix added to G. Returns 0.
int ql0002_(const int32_t* n, const int32_t* m, const int32_t* me, const int32_t* mmax, const int32_t* mn,
            const int32_t* mnn, const int32_t* nmax, const int32_t* lql, const double* a, const double* b,
            const double* grad, double* g, const double* xl, const double* xu, double* x, int32_t* nact,
            int32_t* iact, const int32_t* maxit, const double* vsmall, int32_t* info, double* diag, double* w);

}  // extern "C"
