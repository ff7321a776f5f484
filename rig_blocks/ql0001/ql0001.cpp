// QL0001 and its core QL0002: strictly convex quadratic programmes by the dual
// active-set method of Goldfarb and Idnani, as the rig's MPC blocks call it
// once per model step.
//
// The core works on J = R^-1 Q (J J' = G^-1) and the upper-triangular R_A of
// the active constraints (J' N_A = [R_A; 0]). Starting from the unconstrained
// minimum it takes the most violated constraint (residuals scaled by the
// reciprocal normal lengths; equalities first) at each iteration: a step along
// z = J2 J2' n (primal) and r = R_A^-1 J1' n (dual), cut short when an active
// inequality's multiplier would turn negative, in which case that constraint
// is dropped and the step goes on. Equalities are never dropped; their
// multipliers are free in sign. After each addition x and the multipliers are
// refined against the residuals of the optimality conditions, x is computed
// afresh when its magnitude has fallen by XMAGR, and after KFINC iterations
// the objective must rise every IFINC iterations.
//
// A residual is negligible when adding 0.1 and 0.2 times it to the sum of the
// magnitudes of its terms leaves that sum unchanged. A picked constraint whose
// normal depends on the active normals has a residual that follows from
// theirs where they are tight (x always lies there); when that one is not
// negative, or negligible against its terms' sum times their number (the
// rounding bound of the sum), the constraint holds at x and is left out until
// the active set changes: the violation seen at x is rounding, and taking it
// would end in dual steps on noise and a spurious inconsistency at degenerate
// points.
//
// Work array W (0-based, n variables, m general constraints; at most
// 3*NMAX*NMAX/2 + 10*NMAX + M doubles, the size ql0001_ checks):
//   mult  n        multipliers of the active constraints (W(1..NACT) on return)
//   J     n*n      by columns, leading dimension n
//   RA    n(n+1)/2 upper triangle packed by columns (first the factor of G)
//   sign  n        +1, or -1 for an equality taken as -a'x >= -b
//   d z r v1 v2    n each, scratch vectors
//   scale m+2n     reciprocal lengths of the normals (1 for the bounds), stored
//                  negated while the constraint is active
// All locals are automatic; only cmache_ and ql0001_counts are process-wide.
//
// Speed without changing a bit of the results: every sum is taken in the
// order of the plain loop (no reassociation; the build adds no fused
// multiply-add), and the gains come from the shape of the loops: dot products
// with the columns of J and R four at a time (independent sums that do not
// wait on one another), sweeps down A's columns a block of rows at a time,
// and zeros passed over only where adding them cannot change a bit (a map of
// the non-zero columns of each block of A's rows and the first non-zero row
// of each column of R, both on the stack for one solve, about 3.5 KB).
// Four variables (the MPC test block's problem) get the same functions built
// for that fixed size (template argument kN; 0 is the general code): loops
// of known length unroll, with the same operations in the same order.
#include "ql0001.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>

extern "C" {
alignas(16) double cmache_ = 0.0;  // 16 as Fortran compilers align the common block
Ql0001Counts ql0001_counts = {0, 0, 0};
}

namespace {

// Constants of QL0002.
constexpr double ONHA = 1.5;     // a refinement pass is repeated while it shrinks the correction by this factor
constexpr double DIAGR = 2.0;    // the multiple of I added to G is DIAGR times the estimated least one
constexpr double XMAGR = 1.0e-2; // x is re-initialised when its magnitude falls by this factor
constexpr int32_t IFINC = 3;     // after KFINC iterations the objective must rise every IFINC iterations
constexpr int32_t KFINC_MIN = 10;

constexpr double kInfinity = HUGE_VAL;

// Rows of A taken at once by the sweeps down its columns (on the stack), and
// the size of the map of their non-zero columns kept for a solve (bits).
constexpr int32_t kResidualBlock = 32;
constexpr int32_t kBlockMapBits = 8192;
constexpr int32_t kColumnStartMin = 8, kColumnStartMax = 512;  // variables for which columnStart is kept

// The problem and the partitions of the work array, for one solve.
struct QlCore {
    int32_t n, m, me, mmax, ldg;
    bool lql;
    const double* a;     // MMAX x n by columns
    const double* b;     // a_j'x >= b_j
    const double* grad;  // linear term
    double* g;           // G (lql) or its factor R (upper triangle), leading dimension ldg
    const double* xl;
    const double* xu;
    double* x;
    int32_t* iact;  // 1-based constraint indices of the active set
    int32_t q;      // active constraints
    double vsmall;
    double* mult;
    double* jm;
    double* ra;
    double* sign;
    double* d;
    double* z;
    double* r;
    double* v1;
    double* v2;
    double* scale;
    // Bit b*n + i set when rows of block b (kResidualBlock rows of A from
    // b*kResidualBlock) have a non-zero in column i; null when too large to keep.
    const uint64_t* blockMap;
    // Row of the first non-zero of each column of the factor R (when given
    // as R, and when at least half of its upper triangle lies above these
    // rows); null otherwise.
    const int32_t* columnStart;
    // Every entry of G's upper triangle finite (checked for a given factor;
    // implied by a factorisation that succeeded).
    bool hessianFinite;
};

// The number of variables: kN when the solve's loops are built for that many
// (a small problem: fixed trip counts, the same operations in the same
// order), c.n for the general loops (kN = 0).
template <int32_t kN>
inline int32_t Nv(const QlCore& c) { return kN > 0 ? kN : c.n; }

template <int32_t kN = 0>
inline double& J(const QlCore& c, int32_t i, int32_t j) { return c.jm[i + j * Nv<kN>(c)]; }
inline double& RA(const QlCore& c, int32_t i, int32_t j) { return c.ra[j * (j + 1) / 2 + i]; }  // i <= j
inline double& G(const QlCore& c, int32_t i, int32_t j) { return c.g[i + j * c.ldg]; }

inline bool IsActive(const QlCore& c, int32_t k) { return c.scale[k] < 0.0; }
inline void MarkActive(const QlCore& c, int32_t k, bool on) {
    c.scale[k] = on ? -std::fabs(c.scale[k]) : std::fabs(c.scale[k]);
}

// n_k'v for constraint k (0-based): row k of A, +e_i for a lower bound,
// -e_i for an upper bound.
template <int32_t kN>
double NormalDot(const QlCore& c, int32_t k, const double* v) {
    if (k < c.m) {
        double s = 0.0;
        for (int32_t i = 0; i < Nv<kN>(c); ++i) s += c.a[k + i * c.mmax] * v[i];
        return s;
    }
    if (k < c.m + Nv<kN>(c)) return v[k - c.m];
    return -v[k - c.m - Nv<kN>(c)];
}

// v += alpha n_k.
template <int32_t kN>
void NormalAxpy(const QlCore& c, int32_t k, double alpha, double* v) {
    if (k < c.m) {
        for (int32_t i = 0; i < Nv<kN>(c); ++i) v[i] += alpha * c.a[k + i * c.mmax];
    } else if (k < c.m + Nv<kN>(c)) {
        v[k - c.m] += alpha;
    } else {
        v[k - c.m - Nv<kN>(c)] -= alpha;
    }
}

// The constant of constraint k: n_k'x >= Rhs(k).
double Rhs(const QlCore& c, int32_t k) {
    if (k < c.m) return c.b[k];
    if (k < c.m + c.n) return c.xl[k - c.m];
    return -c.xu[k - c.m - c.n];
}

// n_k'x - Rhs(k), and in *size the sum of the magnitudes of its terms.
template <int32_t kN>
double Residual(const QlCore& c, int32_t k, double* size) {
    if (k < c.m) {
        double s = -c.b[k];
        double sy = std::fabs(c.b[k]);
        for (int32_t i = 0; i < Nv<kN>(c); ++i) {
            const double t = c.a[k + i * c.mmax] * c.x[i];
            s += t;
            sy += std::fabs(t);
        }
        *size = sy;
        return s;
    }
    if (k < c.m + Nv<kN>(c)) {
        const int32_t i = k - c.m;
        *size = std::fabs(c.x[i]) + std::fabs(c.xl[i]);
        return c.x[i] - c.xl[i];
    }
    const int32_t i = k - c.m - Nv<kN>(c);
    *size = std::fabs(c.x[i]) + std::fabs(c.xu[i]);
    return c.xu[i] - c.x[i];
}

// A residual is negligible when adding 0.1 and 0.2 times it to the size of
// its terms leaves that size unchanged.
inline bool Negligible(double size, double residual) {
    const double t = std::fabs(residual);
    return size + 0.1 * t == size && size + 0.2 * t == size;
}

// 1 when v is an infinity or a NaN, else 0: its exponent field plus one
// carries into the top bit only when every exponent bit is set. Integer
// arithmetic without a branch, which loops take several values at a time.
inline uint64_t NotFinite(double v) {
    constexpr uint64_t kExponent = 0x7ff0000000000000u;
    return ((std::bit_cast<uint64_t>(v) & kExponent) + (uint64_t(1) << 52)) >> 63;
}

// The larger of s and t for s not NaN, as std::fmax(s, t) gives it: s when t
// is NaN (no call into the maths library in the hot loops).
inline double MaxOf(double s, double t) { return t > s ? t : s; }

double MaxAbs(const double* v, int32_t n) {
    double s = 0.0;
    for (int32_t i = 0; i < n; ++i) s = MaxOf(s, std::fabs(v[i]));
    return s;
}

// out[j] = sum over k < len of M(k, j) v[k] for the columns j < cols of M
// (leading dimension ld), each sum taken from 0.0 in order of k as a single
// dot product would; four columns at a time, so that the four sums do not
// wait on one another. out may not overlap M or v.
template <int32_t kN>
void ColumnDots(const double* m, int32_t ld, int32_t len, int32_t cols, const double* __restrict v,
                double* __restrict out) {
    if constexpr (kN > 0) ld = len = cols = kN;  // callers pass the square J with kN variables
    int32_t j = 0;
    for (; j + 4 <= cols; j += 4) {
        const double* __restrict m0 = m + int64_t(j) * ld;
        const double* __restrict m1 = m0 + ld;
        const double* __restrict m2 = m1 + ld;
        const double* __restrict m3 = m2 + ld;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int32_t k = 0; k < len; ++k) {
            const double vk = v[k];
            s0 += m0[k] * vk;
            s1 += m1[k] * vk;
            s2 += m2[k] * vk;
            s3 += m3[k] * vk;
        }
        out[j] = s0;
        out[j + 1] = s1;
        out[j + 2] = s2;
        out[j + 3] = s3;
    }
    for (; j < cols; ++j) {
        const double* __restrict m0 = m + int64_t(j) * ld;
        double s0 = 0.0;
        for (int32_t k = 0; k < len; ++k) s0 += m0[k] * v[k];
        out[j] = s0;
    }
}

// v[i] += alpha col[i] for i < len.
inline void Axpy(int32_t len, double alpha, const double* __restrict col, double* __restrict v) {
    if (len < 4) {  // short (triangles, small problems): without the vector loop's set-up
        if (len > 0) v[0] += col[0] * alpha;
        if (len > 1) v[1] += col[1] * alpha;
        if (len > 2) v[2] += col[2] * alpha;
        return;
    }
    for (int32_t i = 0; i < len; ++i) v[i] += col[i] * alpha;
}

// out = G x (out and x distinct): from the upper triangle of G, or as R'(R x).
template <int32_t kN>
void HessianTimes(const QlCore& c, const double* x, double* out) {
    const int32_t n = Nv<kN>(c);
    // x = 0 (a fresh start) and G's upper triangle finite: every product is a
    // zero and every sum +0.
    bool zero = c.hessianFinite;
    for (int32_t i = 0; i < n && zero; ++i) zero = x[i] == 0.0;
    if (zero) {
        for (int32_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    if (c.lql) {
        for (int32_t i = 0; i < n; ++i) {
            double s = 0.0;
            for (int32_t j = 0; j < i; ++j) s += G(c, j, i) * x[j];
            for (int32_t j = i; j < n; ++j) s += G(c, i, j) * x[j];
            out[i] = s;
        }
        return;
    }
    // With columnStart and x finite, R x passes over each column's leading
    // zeros: their products are zeros, and a sum that starts at +0 is never -0,
    // so adding them changes nothing. The same holds for R'(R x) when R x is
    // finite: there the leading zeros come first and leave the sum at +0.
    const int32_t* lo = c.columnStart;
    for (int32_t i = 0; i < n && lo != nullptr; ++i)
        if (!std::isfinite(x[i])) lo = nullptr;
    for (int32_t i = 0; i < n; ++i) out[i] = 0.0;
    for (int32_t k = 0; k < n; ++k) {  // R x, column by column
        const int32_t from = lo != nullptr ? lo[k] : 0;
        Axpy(k + 1 - from, x[k], &G(c, from, k), out + from);
    }
    for (int32_t i = 0; i < n && lo != nullptr; ++i)
        if (!std::isfinite(out[i])) lo = nullptr;
    if (lo != nullptr) {
        for (int32_t i = n - 1; i >= 0; --i) {  // bottom-up: out[k], k < i, still holds R x
            double s = 0.0;
            for (int32_t k = lo[i]; k <= i; ++k) s += G(c, k, i) * out[k];
            out[i] = s;
        }
        return;
    }
    // R'(R x) bottom-up, four rows at a time: out[k], k <= i, still holds R x.
    int32_t i = n - 1;
    for (; i >= 3; i -= 4) {
        const double* __restrict g0 = &G(c, 0, i);
        const double* __restrict g1 = &G(c, 0, i - 1);
        const double* __restrict g2 = &G(c, 0, i - 2);
        const double* __restrict g3 = &G(c, 0, i - 3);
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (int32_t k = 0; k <= i - 3; ++k) {
            const double ok = out[k];
            s0 += g0[k] * ok;
            s1 += g1[k] * ok;
            s2 += g2[k] * ok;
            s3 += g3[k] * ok;
        }
        s0 += g0[i - 2] * out[i - 2];
        s0 += g0[i - 1] * out[i - 1];
        s0 += g0[i] * out[i];
        s1 += g1[i - 2] * out[i - 2];
        s1 += g1[i - 1] * out[i - 1];
        s2 += g2[i - 2] * out[i - 2];
        out[i] = s0;
        out[i - 1] = s1;
        out[i - 2] = s2;
        out[i - 3] = s3;
    }
    for (; i >= 0; --i) {
        double s = 0.0;
        for (int32_t k = 0; k <= i; ++k) s += G(c, k, i) * out[k];
        out[i] = s;
    }
}

// One pass of iterative refinement of x and the active multipliers: solves
// G dx + res_g = N_A du, N_A' dx = res_b for the residuals of the optimality
// conditions of the equality problem on the active set, and applies the
// correction. Returns the largest component of dx, and in *size that of the
// new x.
template <int32_t kN>
double RefinePass(QlCore& c, double* size) {
    const int32_t n = Nv<kN>(c), q = c.q;
    HessianTimes<kN>(c, c.x, c.v1);
    for (int32_t i = 0; i < n; ++i) c.v1[i] += c.grad[i];
    // res_g -= N_A (sign mult) and res_b = sign (b - N_A' x): one pass over
    // each active row of A for both.
    for (int32_t s = 0; s < q; ++s) {
        const int32_t k = c.iact[s] - 1;
        const double alpha = -c.mult[s] * c.sign[s];
        double dot;
        if (k < c.m) {
            const double* row = c.a + k;
            double* __restrict v1 = c.v1;
            const double* __restrict x = c.x;
            dot = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                const double aki = row[int64_t(i) * c.mmax];
                v1[i] += alpha * aki;
                dot += aki * x[i];
            }
        } else {
            NormalAxpy<kN>(c, k, alpha, c.v1);
            dot = NormalDot<kN>(c, k, c.x);
        }
        c.d[s] = c.sign[s] * (Rhs(c, k) - dot);
    }
    ColumnDots<kN>(c.jm, n, n, n, c.v1, c.v2);
    for (int32_t i = 0; i < q; ++i) {  // R_A' y = res_b
        double s = c.d[i];
        for (int32_t k = 0; k < i; ++k) s -= RA(c, k, i) * c.d[k];
        c.d[i] = s / RA(c, i, i);
    }
    for (int32_t i = q - 1; i >= 0; --i) {  // du = R_A^-1 (y + J1' res_g)
        double s = c.d[i] + c.v2[i];
        for (int32_t k = i + 1; k < q; ++k) s -= RA(c, i, k) * c.r[k];
        c.r[i] = s / RA(c, i, i);
    }
    for (int32_t i = 0; i < n; ++i) c.v1[i] = 0.0;
    for (int32_t k = 0; k < n; ++k) {  // dx = J [y; -J2' res_g], column by column
        const double zk = k < q ? c.d[k] : -c.v2[k];
        if (zk == 0.0) continue;
        Axpy(n, zk, &J<kN>(c, 0, k), c.v1);
    }
    double largest = 0.0, xSize = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        c.x[i] += c.v1[i];
        largest = MaxOf(largest, std::fabs(c.v1[i]));
        xSize = MaxOf(xSize, std::fabs(c.x[i]));
    }
    *size = xSize;
    for (int32_t s = 0; s < q; ++s) c.mult[s] += c.r[s];
    return largest;
}

// Refines until the correction is negligible against x or stops shrinking
// by the factor ONHA.
template <int32_t kN>
void Refine(QlCore& c) {
    double previous = kInfinity;
    for (;;) {
        double size;
        const double correction = RefinePass<kN>(c, &size);
        ++ql0001_counts.refinements;
        if (correction == 0.0 || size + 0.1 * correction == size) return;
        if (!(correction < previous / ONHA)) return;
        previous = correction;
    }
}

// x from scratch on the current active set: zero, then refined.
template <int32_t kN>
void Reinitialise(QlCore& c) {
    for (int32_t i = 0; i < Nv<kN>(c); ++i) c.x[i] = 0.0;
    for (int32_t s = 0; s < c.q; ++s) c.mult[s] = 0.0;
    Refine<kN>(c);
}

// The Cholesky factor of G into RA, with the least multiple of I (times DIAGR)
// added to G's diagonal that makes the factorisation succeed. false when a
// pivot is not finite.
bool Factorise(QlCore& c, double* diag) {
    const int32_t n = c.n;
    const double vsmall = c.vsmall;
    double least = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double gi = G(c, i, i);
        least = std::fmax(least, vsmall - gi);
        for (int32_t j = i + 1; j < n; ++j) {
            const double gj = G(c, j, j), gij = G(c, i, j);
            double ga = -std::fmin(gi, gj);
            const double gb = std::fabs(gi - gj) + std::fabs(gij);
            if (gb > 0.0) ga += gij * gij / gb;
            least = std::fmax(least, ga);
        }
    }
    *diag = 0.0;
    if (least > 0.0) {
        *diag = DIAGR * least;
        for (int32_t i = 0; i < n; ++i) G(c, i, i) += *diag;
    }
    for (;;) {
        bool restart = false;
        for (int32_t j = 0; j < n && !restart; ++j) {
            for (int32_t i = 0; i <= j; ++i) {
                double t = G(c, i, j);
                for (int32_t k = 0; k < i; ++k) t -= RA(c, k, i) * RA(c, k, j);
                if (i < j) {
                    RA(c, i, j) = t / RA(c, i, i);
                    continue;
                }
                if (!std::isfinite(t)) return false;
                if (t < vsmall) {
                    // Raise the diagonal further (at least doubling what was
                    // added) and start again.
                    const double more = std::fmax(DIAGR * (vsmall - t), *diag);
                    for (int32_t k = 0; k < n; ++k) G(c, k, k) += more;
                    *diag += more;
                    restart = true;
                    break;
                }
                RA(c, j, j) = std::sqrt(t);
            }
        }
        if (!restart) return true;
    }
}

// R(i, k), i <= k: from RA (packed) or from the upper triangle of G.
template <bool kPacked>
inline double Factor(const QlCore& c, int32_t i, int32_t k) {
    return kPacked ? c.ra[k * (k + 1) / 2 + i] : c.g[i + int64_t(k) * c.ldg];
}

// Column j of J = R^-1 from row `from` up: J(i, j) = -(sum over k = i+1..j of
// R(i, k) J(k, j)) / R(i, i), the sum from 0.0 in order of k.
template <bool kPacked, int32_t kN>
void InvertColumnPart(QlCore& c, int32_t j, int32_t from) {
    for (int32_t i = from; i >= 0; --i) {
        double s = 0.0;
        for (int32_t k = i + 1; k <= j; ++k) s += Factor<kPacked>(c, i, k) * J<kN>(c, k, j);
        J<kN>(c, i, j) = -s / Factor<kPacked>(c, i, i);
    }
}

// J = R^-1 (upper triangular), column by column by back substitution; four
// columns j0..j0+3 at a time above row j0, where they share R's rows, so that
// their sums do not wait on one another (each sum keeps its order of k).
template <bool kPacked, int32_t kN>
void InvertFactorOf(QlCore& c) {
    const int32_t n = Nv<kN>(c);
    for (int64_t t = 0; t < int64_t(n) * n; ++t) c.jm[t] = 0.0;
    for (int32_t j = 0; j < n; ++j) J<kN>(c, j, j) = 1.0 / Factor<kPacked>(c, j, j);
    int32_t j0 = 0;
    for (; j0 + 4 <= n; j0 += 4) {
        // Rows j0..jc-1 of columns jc = j0+1..j0+3 first.
        for (int32_t jc = j0 + 1; jc < j0 + 4; ++jc) {
            for (int32_t i = jc - 1; i >= j0; --i) {
                double s = 0.0;
                for (int32_t k = i + 1; k <= jc; ++k) s += Factor<kPacked>(c, i, k) * J<kN>(c, k, jc);
                J<kN>(c, i, jc) = -s / Factor<kPacked>(c, i, i);
            }
        }
        double* __restrict c0 = &J<kN>(c, 0, j0);
        double* __restrict c1 = &J<kN>(c, 0, j0 + 1);
        double* __restrict c2 = &J<kN>(c, 0, j0 + 2);
        double* __restrict c3 = &J<kN>(c, 0, j0 + 3);
        for (int32_t i = j0 - 1; i >= 0; --i) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (int32_t k = i + 1; k <= j0; ++k) {
                const double rik = Factor<kPacked>(c, i, k);
                s0 += rik * c0[k];
                s1 += rik * c1[k];
                s2 += rik * c2[k];
                s3 += rik * c3[k];
            }
            const double r1 = Factor<kPacked>(c, i, j0 + 1), r2 = Factor<kPacked>(c, i, j0 + 2),
                         r3 = Factor<kPacked>(c, i, j0 + 3);
            s1 += r1 * c1[j0 + 1];
            s2 += r1 * c2[j0 + 1];
            s2 += r2 * c2[j0 + 2];
            s3 += r1 * c3[j0 + 1];
            s3 += r2 * c3[j0 + 2];
            s3 += r3 * c3[j0 + 3];
            const double rii = Factor<kPacked>(c, i, i);
            c0[i] = -s0 / rii;
            c1[i] = -s1 / rii;
            c2[i] = -s2 / rii;
            c3[i] = -s3 / rii;
        }
    }
    for (; j0 < n; ++j0) InvertColumnPart<kPacked, kN>(c, j0, j0 - 1);
}

// J = R^-1 (upper triangular), R from RA (lql) or the upper triangle of G.
template <int32_t kN>
void InvertFactor(QlCore& c) {
    if (c.lql)
        InvertFactorOf<true, kN>(c);
    else
        InvertFactorOf<false, kN>(c);
}

// d = J'(sign n_p), z = J2 d2, r = R_A^-1 d1; *zn = z'n = |d2|^2, *dn = |d|^2.
template <int32_t kN>
void Direction(QlCore& c, int32_t p, double sign, double* zn, double* dn) {
    const int32_t n = Nv<kN>(c), q = c.q;
    if (p < c.m) {  // the row of A gathered once (into z, set below), then n dot products with J's columns
        for (int32_t k = 0; k < n; ++k) c.z[k] = c.a[p + int64_t(k) * c.mmax];
        ColumnDots<kN>(c.jm, n, n, n, c.z, c.d);
        for (int32_t i = 0; i < n; ++i) c.d[i] = sign * c.d[i];
    } else {
        for (int32_t i = 0; i < n; ++i) c.d[i] = sign * NormalDot<kN>(c, p, &J<kN>(c, 0, i));
    }
    double s1 = 0.0, s2 = 0.0;
    for (int32_t i = 0; i < q; ++i) s1 += c.d[i] * c.d[i];
    for (int32_t i = q; i < n; ++i) s2 += c.d[i] * c.d[i];
    *zn = s2;
    *dn = s1 + s2;
    for (int32_t i = 0; i < n; ++i) c.z[i] = 0.0;
    for (int32_t k = q; k < n; ++k) {
        const double dk = c.d[k];
        if (dk == 0.0) continue;
        Axpy(n, dk, &J<kN>(c, 0, k), c.z);
    }
    for (int32_t i = q - 1; i >= 0; --i) {
        double s = c.d[i];
        for (int32_t k = i + 1; k < q; ++k) s -= RA(c, i, k) * c.r[k];
        c.r[i] = s / RA(c, i, i);
    }
}

// Rotates columns i and k of J by (cs, sn): col_i' = cs col_i + sn col_k,
// col_k' = -sn col_i + cs col_k.
template <int32_t kN>
void RotateColumns(QlCore& c, int32_t i, int32_t k, double cs, double sn) {
    double* __restrict ci = &J<kN>(c, 0, i);
    double* __restrict ck = &J<kN>(c, 0, k);
    for (int32_t row = 0; row < Nv<kN>(c); ++row) {
        const double a = ci[row], b = ck[row];
        ci[row] = cs * a + sn * b;
        ck[row] = -sn * a + cs * b;
    }
}

// Adds constraint p (direction in d) with multiplier up to the active set.
template <int32_t kN>
void AddConstraint(QlCore& c, int32_t p, double sign, double up) {
    const int32_t n = Nv<kN>(c), q = c.q;
    for (int32_t i = n - 1; i > q; --i) {
        const double a = c.d[i - 1], b = c.d[i];
        if (b == 0.0) continue;
        const double h = std::hypot(a, b);
        RotateColumns<kN>(c, i - 1, i, a / h, b / h);
        c.d[i - 1] = h;
        c.d[i] = 0.0;
    }
    if (c.d[q] < 0.0) {
        for (int32_t row = 0; row < n; ++row) J<kN>(c, row, q) = -J<kN>(c, row, q);
        c.d[q] = -c.d[q];
    }
    for (int32_t i = 0; i <= q; ++i) RA(c, i, q) = c.d[i];
    c.iact[q] = p + 1;
    c.sign[q] = sign;
    c.mult[q] = up;
    MarkActive(c, p, true);
    c.q = q + 1;
}

// Drops active constraint l (0-based slot): restores R_A to triangular form
// by rotations of its rows (and of J's columns) and closes the gap.
template <int32_t kN>
void DropConstraint(QlCore& c, int32_t l) {
    const int32_t q = c.q;
    MarkActive(c, c.iact[l] - 1, false);
    for (int32_t i = l; i < q - 1; ++i) {
        // Old column i+1 holds rows 0..i+1; zero its row i+1 against row i.
        const double a = RA(c, i, i + 1), b = RA(c, i + 1, i + 1);
        const double h = std::hypot(a, b);
        if (h == 0.0) continue;
        const double cs = a / h, sn = b / h;
        for (int32_t col = i + 1; col < q; ++col) {
            const double x1 = RA(c, i, col), x2 = RA(c, i + 1, col);
            RA(c, i, col) = cs * x1 + sn * x2;
            RA(c, i + 1, col) = -sn * x1 + cs * x2;
        }
        RotateColumns<kN>(c, i, i + 1, cs, sn);
    }
    for (int32_t j = l; j < q - 1; ++j) {
        for (int32_t i = 0; i <= j; ++i) RA(c, i, j) = RA(c, i, j + 1);
        c.iact[j] = c.iact[j + 1];
        c.sign[j] = c.sign[j + 1];
        c.mult[j] = c.mult[j + 1];
    }
    c.q = q - 1;
}

// Residual and size of the general constraints k0..k0+len-1 (len at most
// kResidualBlock, all in block k0 / kResidualBlock) into res and size, as Residual gives
// them (each sum in order of the variables), by a sweep down the columns of A.
// With map, the columns that are zero in these rows are passed over: for a
// finite x their terms are zeros, which leave the sizes as they are and a
// residual the same but for the sign of a zero, which no caller looks at.
// Skipped (false) when every one of the rows is active or left out.
template <int32_t kN>
bool BlockResiduals(const QlCore& c, int32_t k0, int32_t len, const uint64_t* map, double* __restrict res,
                    double* __restrict size) {
    bool any = false;
    for (int32_t r = 0; r < len && !any; ++r) any = !IsActive(c, k0 + r);
    if (!any) return false;
    for (int32_t r = 0; r < len; ++r) {
        res[r] = -c.b[k0 + r];
        size[r] = std::fabs(c.b[k0 + r]);
    }
    const int64_t bit0 = int64_t(k0 / kResidualBlock) * Nv<kN>(c);
    for (int32_t i = 0; i < Nv<kN>(c); ++i) {
        if (map != nullptr && (map[(bit0 + i) / 64] >> ((bit0 + i) % 64) & 1u) == 0) continue;
        const double xi = c.x[i];
        const double* __restrict col = c.a + k0 + int64_t(i) * c.mmax;
        for (int32_t r = 0; r < len; ++r) {
            const double t = col[r] * xi;
            res[r] += t;
            size[r] += std::fabs(t);
        }
    }
    return true;
}

// Rows from k0 to the end of its block or to end, whichever comes first.
inline int32_t BlockRun(int32_t k0, int32_t end) {
    const int32_t next = (k0 / kResidualBlock + 1) * kResidualBlock;
    return (next < end ? next : end) - k0;
}

// The most violated constraint (0-based) by its scaled residual, equalities
// first; -1 when every residual is satisfied or negligible. *sign is -1 for an
// equality to be taken as -a'x >= -b.
template <int32_t kN>
int32_t PickViolated(const QlCore& c, double* sign) {
    int32_t p = -1;
    double worst = 0.0;
    double res[kResidualBlock], sizes[kResidualBlock];
    uint64_t notFinite = 0;
    for (int32_t i = 0; i < Nv<kN>(c); ++i) notFinite |= NotFinite(c.x[i]);
    const uint64_t* map = notFinite == 0 ? c.blockMap : nullptr;
    for (int32_t k0 = 0; k0 < c.me; k0 += BlockRun(k0, c.me)) {
        const int32_t len = BlockRun(k0, c.me);
        if (!BlockResiduals<kN>(c, k0, len, map, res, sizes)) continue;
        for (int32_t r = 0; r < len; ++r) {
            const int32_t k = k0 + r;
            if (IsActive(c, k)) continue;
            const double s = res[r];
            if (Negligible(sizes[r], s)) continue;
            const double v = std::fabs(s) * c.scale[k];
            if (v > worst) {
                worst = v;
                p = k;
                *sign = s > 0.0 ? -1.0 : 1.0;
            }
        }
    }
    if (p >= 0) return p;
    for (int32_t k0 = c.me; k0 < c.m; k0 += BlockRun(k0, c.m)) {
        const int32_t len = BlockRun(k0, c.m);
        if (!BlockResiduals<kN>(c, k0, len, map, res, sizes)) continue;
        for (int32_t r = 0; r < len; ++r) {
            const int32_t k = k0 + r;
            if (IsActive(c, k)) continue;
            const double s = res[r];
            if (!(s < 0.0) || Negligible(sizes[r], s)) continue;
            const double v = -s * c.scale[k];
            if (v > worst) {
                worst = v;
                p = k;
                *sign = 1.0;
            }
        }
    }
    // The bounds, lower then upper, with Residual's arithmetic inline.
    for (int32_t side = 0; side < 2; ++side) {
        const int32_t k0 = c.m + side * Nv<kN>(c);
        const double* bound = side == 0 ? c.xl : c.xu;
        for (int32_t i = 0; i < Nv<kN>(c); ++i) {
            const int32_t k = k0 + i;
            if (IsActive(c, k)) continue;
            const double s = side == 0 ? c.x[i] - bound[i] : bound[i] - c.x[i];
            if (!(s < 0.0)) continue;
            const double size = std::fabs(c.x[i]) + std::fabs(bound[i]);
            if (Negligible(size, s)) continue;
            const double v = -s * c.scale[k];
            if (v > worst) {
                worst = v;
                p = k;
                *sign = 1.0;
            }
        }
    }
    return p;
}

// Takes constraint p (oriented by sign) into the active set: full and
// partial steps of the dual method, dropping the active inequalities whose
// multipliers reach 0. *f rises by each step. Returns 0 when p was added,
// 1 when p depends on the active normals and its residual, as it follows
// from theirs, is negligible or positive (p holds at x: it is left out),
// -1 when p is inconsistent with them.
template <int32_t kN>
int32_t TakeConstraint(QlCore& c, int32_t p, double sign, double* f) {
    const int32_t n = Nv<kN>(c);
    double up = 0.0;  // multiplier of p
    for (;;) {
        double size;
        const double s = sign * Residual<kN>(c, p, &size);
        double zn, dn;
        Direction<kN>(c, p, sign, &zn, &dn);
        double t1 = kInfinity;
        int32_t l = -1;
        for (int32_t a = 0; a < c.q; ++a) {
            if (c.iact[a] <= c.me || !(c.r[a] > 0.0)) continue;
            const double ratio = std::fmax(c.mult[a], 0.0) / c.r[a];
            if (ratio < t1) {
                t1 = ratio;
                l = a;
            }
        }
        const bool primal = zn > c.vsmall * dn;  // n_p independent of the active normals
        if (!primal && up == 0.0) {
            // sign n_p = sum r_a sign_a n_a: where the active constraints are
            // tight, as at x, the residual of p is sum r_a sign_a b_a - sign b_p,
            // free of the rounding of x. When that is not negative, p holds at
            // x and its violation there is rounding.
            double dep = -sign * Rhs(c, p), depSize = std::fabs(Rhs(c, p));
            for (int32_t a = 0; a < c.q; ++a) {
                const double t = c.r[a] * c.sign[a] * Rhs(c, c.iact[a] - 1);
                dep += t;
                depSize += std::fabs(t);
            }
            if (dep >= 0.0 || Negligible(double(c.q + 1) * depSize, dep)) return 1;
        }
        if (!primal && l < 0) return -1;
        const double t2 = primal ? (s < 0.0 ? -s / zn : 0.0) : kInfinity;
        const double t = primal ? std::fmin(t1, t2) : t1;
        if (primal) {
            for (int32_t i = 0; i < n; ++i) c.x[i] += t * c.z[i];
            *f += t * zn * (0.5 * t + up);
        }
        for (int32_t a = 0; a < c.q; ++a) c.mult[a] -= t * c.r[a];
        up += t;
        if (primal && t2 <= t1) {
            AddConstraint<kN>(c, p, sign, up);
            return 0;
        }
        DropConstraint<kN>(c, l);
        ++ql0001_counts.drops;
    }
}

// Clears the marks of the constraints left out since the active set last
// changed; the active ones stay marked.
template <int32_t kN>
void ClearLeftOut(QlCore& c) {
    for (int32_t k = 0; k < c.m + 2 * Nv<kN>(c); ++k) MarkActive(c, k, false);
    for (int32_t a = 0; a < c.q; ++a) MarkActive(c, c.iact[a] - 1, true);
}

// The dual active-set iterations from the unconstrained minimum. INFO as
// ql0002_ returns it.
template <int32_t kN>
int32_t Iterate(QlCore& c, int32_t maxit) {
    const int32_t n = Nv<kN>(c);
    const int32_t kfinc = n > KFINC_MIN ? n : KFINC_MIN;
    Reinitialise<kN>(c);
    double f = 0.0;  // the objective, raised by every step
    for (int32_t i = 0; i < n; ++i) f += 0.5 * c.grad[i] * c.x[i];
    double xmag = MaxAbs(c.x, n);
    double fcheck = f;
    int32_t iter = 0;
    bool leftOut = false;
    for (;;) {
        double sign = 1.0;
        const int32_t p = PickViolated<kN>(c, &sign);
        if (p < 0) return 0;
        if (iter >= maxit) return 1;
        const int32_t taken = TakeConstraint<kN>(c, p, sign, &f);
        if (taken < 0) return -(p + 1);
        if (taken > 0) {
            MarkActive(c, p, true);  // not picked again until the active set changes
            leftOut = true;
            continue;
        }
        if (leftOut) {
            ClearLeftOut<kN>(c);
            leftOut = false;
        }
        ++iter;
        ql0001_counts.iterations = iter;
        if (iter == kfinc) {
            fcheck = f;
        } else if (iter > kfinc && (iter - kfinc) % IFINC == 0) {
            if (!(f > fcheck)) return 2;
            fcheck = f;
        }

        Refine<kN>(c);
        const double xnow = MaxAbs(c.x, n);
        if (xnow < XMAGR * xmag) {
            Reinitialise<kN>(c);
            xmag = MaxAbs(c.x, n);
        } else {
            xmag = std::fmax(xmag, xnow);
        }
    }
}

}  // namespace

extern "C" int ql0002_(const int32_t* n, const int32_t* m, const int32_t* me, const int32_t* mmax,
                       const int32_t* mn, const int32_t* mnn, const int32_t* nmax, const int32_t* lql,
                       const double* a, const double* b, const double* grad, double* g, const double* xl,
                       const double* xu, double* x, int32_t* nact, int32_t* iact, const int32_t* maxit,
                       const double* vsmall, int32_t* info, double* diag, double* w) {
    (void)mn;
    (void)mnn;
    QlCore c;
    c.n = *n;
    c.m = *m;
    c.me = *me;
    c.mmax = *mmax;
    c.ldg = *nmax;
    c.lql = *lql != 0;
    c.a = a;
    c.b = b;
    c.grad = grad;
    c.g = g;
    c.xl = xl;
    c.xu = xu;
    c.x = x;
    c.iact = iact;
    c.q = 0;
    c.vsmall = *vsmall;
    const int32_t nn = c.n;
    c.mult = w;
    c.jm = c.mult + nn;
    c.ra = c.jm + nn * nn;
    c.sign = c.ra + nn * (nn + 1) / 2;
    c.d = c.sign + nn;
    c.z = c.d + nn;
    c.r = c.z + nn;
    c.v1 = c.r + nn;
    c.v2 = c.v1 + nn;
    c.scale = c.v2 + nn;
    assert(c.n >= 1 && c.m >= 0 && c.me >= 0 && c.me <= c.m && c.mmax >= c.m && c.ldg >= c.n);
    assert((c.scale + c.m + 2 * nn) - w <= 3LL * c.ldg * c.ldg / 2 + 10LL * c.ldg + c.m);

    ql0001_counts = {0, 0, 0};
    *nact = 0;
    *diag = 0.0;

    // Reciprocal lengths of the normals; a zero normal is ignored when its
    // constant is 0 and inconsistent otherwise (for an inequality, when the
    // constant is positive).
    // The sums of squares a block of rows at a time, down A's columns (each
    // in order of the variables).
    // The map of the blocks' non-zero columns is made on the way.
    uint64_t blockMap[kBlockMapBits / 64];
    const int64_t mapBits = int64_t((c.m + kResidualBlock - 1) / kResidualBlock) * nn;
    const bool keepMap = c.m > kResidualBlock && mapBits <= kBlockMapBits;  // worth it beyond one block
    if (keepMap)
        for (int64_t w = 0; w < (mapBits + 63) / 64; ++w) blockMap[w] = 0;
    c.blockMap = keepMap ? blockMap : nullptr;
    int32_t columnStart[kColumnStartMax];
    c.columnStart = nullptr;
    c.hessianFinite = c.lql;  // a factorisation that succeeds has read every entry of G's upper triangle
    double sums[kResidualBlock];
    for (int32_t k0 = 0; k0 < c.m; k0 += kResidualBlock) {
        const int32_t len = c.m - k0 < kResidualBlock ? c.m - k0 : kResidualBlock;
        const int64_t bit0 = int64_t(k0 / kResidualBlock) * nn;
        for (int32_t r = 0; r < len; ++r) sums[r] = 0.0;
        for (int32_t i = 0; i < nn; ++i) {
            const double* __restrict col = a + k0 + int64_t(i) * c.mmax;
            for (int32_t r = 0; r < len; ++r) sums[r] += col[r] * col[r];
            if (!keepMap) continue;
            bool nonZero = false;
            for (int32_t r = 0; r < len; ++r) nonZero |= col[r] != 0.0;
            if (nonZero) blockMap[(bit0 + i) / 64] |= uint64_t(1) << ((bit0 + i) % 64);
        }
        for (int32_t r = 0; r < len; ++r) {
            const int32_t k = k0 + r;
            const double sum = sums[r];
            if (sum > 0.0) {
                c.scale[k] = 1.0 / std::sqrt(sum);
                continue;
            }
            c.scale[k] = 0.0;
            if (b[k] != 0.0 && (k < c.me || b[k] > 0.0)) {
                *info = -(k + 1);
                return 0;
            }
        }
    }
    for (int32_t k = c.m; k < c.m + 2 * nn; ++k) c.scale[k] = 1.0;

    if (c.lql) {
        if (!Factorise(c, diag)) {
            *info = 2;
            return 0;
        }
    } else {
        // The caller's factor: its diagonal must be usable as pivots.
        double largest = 0.0;
        for (int32_t i = 0; i < nn; ++i) largest = MaxOf(largest, std::fabs(G(c, i, i)));
        for (int32_t i = 0; i < nn; ++i) {
            if (!(std::fabs(G(c, i, i)) > c.vsmall * largest) || !std::isfinite(largest)) {
                *info = 2;
                return 0;
            }
        }
        uint64_t notFinite = 0;
        for (int32_t j = 0; j < nn; ++j)
            for (int32_t i = 0; i <= j; ++i) notFinite |= NotFinite(G(c, i, j));
        c.hessianFinite = notFinite == 0;
        // Where R's columns start (the diagonal is not zero, so at or above it).
        if (nn >= kColumnStartMin && nn <= kColumnStartMax) {
            int64_t above = 0;
            for (int32_t k = 0; k < nn; ++k) {
                int32_t i = 0;
                while (G(c, i, k) == 0.0) ++i;
                columnStart[k] = i;
                above += i;
            }
            if (2 * above >= int64_t(nn) * (nn + 1) / 2) c.columnStart = columnStart;
        }
    }
    if (nn == 4)
        InvertFactor<4>(c);
    else
        InvertFactor<0>(c);

    // The MPC test block's size gets loops built for it.
    *info = nn == 4 ? Iterate<4>(c, *maxit) : Iterate<0>(c, *maxit);
    for (int32_t s = 0; s < c.q; ++s) {
        if (c.iact[s] > c.me && c.mult[s] < 0.0) c.mult[s] = 0.0;  // rounding of refinement
        c.mult[s] *= c.sign[s];
    }
    *nact = c.q;
    return 0;
}

namespace {

// True when the upper triangle of C (the part either mode reads), D, the M
// rows of A and B, the bounds and EPS are all finite.
bool AllFinite(int32_t m, int32_t n, int32_t mmax, int32_t nmax, const double* c, const double* d, const double* a,
               const double* b, const double* xl, const double* xu, double eps) {
    uint64_t bad = NotFinite(eps);
    for (int32_t j = 0; j < n; ++j) {
        bad |= NotFinite(d[j]) | NotFinite(xl[j]) | NotFinite(xu[j]);
        const double* __restrict cj = c + int64_t(j) * nmax;
        for (int32_t i = 0; i <= j; ++i) bad |= NotFinite(cj[i]);
        const double* __restrict aj = a + int64_t(j) * mmax;
        for (int32_t k = 0; k < m; ++k) bad |= NotFinite(aj[k]);
    }
    for (int32_t k = 0; k < m; ++k) bad |= NotFinite(b[k]);
    return bad == 0;
}

// True when the n values of v are finite.
bool AllFiniteValues(const double* v, int32_t n) {
    uint64_t bad = 0;
    for (int32_t i = 0; i < n; ++i) bad |= NotFinite(v[i]);
    return bad == 0;
}

}  // namespace

extern "C" int ql0001_(const int32_t* m, const int32_t* me, const int32_t* mmax, const int32_t* n,
                       const int32_t* nmax, const int32_t* mnn, double* c, const double* d, const double* a,
                       const double* b, const double* xl, const double* xu, double* x, double* u,
                       const int32_t* iout, int32_t* ifail, const int32_t* iprint, double* war,
                       const int32_t* lwar, int32_t* iwar, const int32_t* liwar, const double* eps) {
    (void)iout;
    (void)iprint;
    const int32_t M = *m, N = *n, MMAX = *mmax, NMAX = *nmax, MNN = *mnn;
    assert(N >= 1 && M >= 0 && *me >= 0 && *me <= M && MMAX >= (M > 1 ? M : 1) && NMAX >= N);

    // Work sizes first: a call that fails them writes nothing but IFAIL.
    const int64_t lw = 3LL * NMAX * NMAX / 2 + 10LL * NMAX + M;
    if (int64_t(*lwar) < int64_t(MMAX) + 1 + lw || *liwar < N || int64_t(MNN) < int64_t(M) + 2LL * N) {
        *ifail = 5;
        return 0;
    }

    // Every value the solve reads must be finite: a NaN or an infinity would
    // pass through the comparisons of the active-set method unnoticed and come
    // back as a "solution". Checked before anything is written.
    if (!AllFinite(M, N, MMAX, NMAX, c, d, a, b, xl, xu, *eps)) {
        *ifail = 3;
        return 0;
    }
    // A lower bound above its upper bound can never hold: constraint M + i,
    // the lower bound of variable i, is inconsistent. Left to the active-set
    // method, a huge one (XL = 1e308 above XU = 10) overflows inside and comes
    // back as a "solution".
    for (int32_t i = 0; i < N; ++i) {
        if (xl[i] > xu[i]) {
            *ifail = 10 + M + i + 1;
            return 0;
        }
    }

    cmache_ = *eps;
    double& last = c[int64_t(NMAX - 1) + int64_t(NMAX - 1) * NMAX];
    if (std::fabs(last) == 0.0) last = *eps;
    const int32_t lql = iwar[0] == 1 ? 1 : 0;
    const int32_t maxit = 40 * (M + N);
    const double qpeps = *eps;
    for (int32_t j = 0; j < M; ++j) war[j] = -b[j];

    const int32_t mn = M + N;
    int32_t nact = 0, info = 0;
    double diag = 0.0;
    ql0002_(n, m, me, mmax, &mn, mnn, nmax, &lql, a, war, d, c, xl, xu, x, &nact, iwar, &maxit, &qpeps, &info,
            &diag, war + MMAX);
    if (info == 1) {
        *ifail = 1;
    } else if (info == 2) {
        *ifail = 2;
    } else if (info < 0) {
        *ifail = 10 - info;
    } else if (!AllFiniteValues(x, N)) {
        *ifail = 2;  // a step overflowed: what X holds is no solution
    } else {
        *ifail = 0;
        for (int32_t j = 0; j < MNN; ++j) u[j] = 0.0;
        for (int32_t i = 0; i < nact; ++i) u[iwar[i] - 1] = war[MMAX + i];
    }
    return 0;
}
