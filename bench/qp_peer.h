// An independent solver for benchmarks to hold QL0001 against: qpgen2_, the
// dual active-set routine of Goldfarb and Idnani in the machine's R package
// quadprog (Debian r-cran-quadprog), loaded at run time with dlopen, and a
// problem record that lays a QL0001 call out in qpgen2_'s form.
//
// qpgen2_ minimises 1/2 x'Dx - dvec'x subject to amat(:, j)'x = bvec(j) for
// j <= meq and >= bvec(j) after; every argument by address, matrices by
// columns. It overwrites dmat (with R^-1, D = R'R) and dvec (with the
// unconstrained minimum), and negates the equality columns of amat it takes
// with the opposite orientation (and their bvec), so each solve starts from
// kept copies.
// Hazards: for benchmarks only; a Problem serves one thread at a time, and the
// loaded object (with R's libR.so behind it) stays loaded to the end.
#pragma once
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace qppeer {

// qpgen2_(dmat, dvec, fddmat, n, sol, lagr, crval, amat, bvec, fdamat, q, meq,
// iact, nact, iter, work, ierr): the order of R's own call of it. ierr on entry
// is 0 when dmat holds D and 1 when it holds R^-1; on return 0 solved, 1 the
// constraints are inconsistent, 2 D is not positive definite. iter(1) counts
// the constraints added, iter(2) those dropped.
using Qpgen2Fn = void (*)(double* dmat, double* dvec, const int32_t* fddmat, const int32_t* n, double* sol,
                          double* lagr, double* crval, double* amat, double* bvec, const int32_t* fdamat,
                          const int32_t* q, const int32_t* meq, int32_t* iact, int32_t* nact, int32_t* iter,
                          double* work, int32_t* ierr);

constexpr const char* kPackage = "r-cran-quadprog";
constexpr const char* kDefaultObject = "/usr/lib/R/site-library/quadprog/libs/quadprog.so";

// The package's shared object as dpkg lists it; the usual place when the list
// cannot be read.
inline std::string SharedObjectPath() {
    const char* lists[] = {"/var/lib/dpkg/info/r-cran-quadprog.list", "/var/lib/dpkg/info/r-cran-quadprog:amd64.list"};
    for (const char* list : lists) {
        FILE* f = fopen(list, "r");
        if (f == nullptr) continue;
        char line[4096];
        std::string found;
        while (found.empty() && fgets(line, sizeof line, f) != nullptr) {
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            const std::string tail = "/libs/quadprog.so";
            if (s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0) found = s;
        }
        fclose(f);
        if (!found.empty()) return found;
    }
    return kDefaultObject;
}

// qpgen2_ of the installed package, or nullptr with one line on why in
// *reason (the package is not installed, or its object does not load).
inline Qpgen2Fn Load(std::string* reason) {
    const std::string path = SharedObjectPath();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* e = dlerror();
        *reason = std::string(kPackage) + "'s qpgen2_ not loaded: " + (e ? e : path + ": dlopen failed");
        return nullptr;
    }
    void* sym = dlsym(handle, "qpgen2_");
    if (sym == nullptr) {
        *reason = path + " has no qpgen2_";
        dlclose(handle);
        return nullptr;
    }
    Qpgen2Fn fn;
    static_assert(sizeof fn == sizeof sym);
    memcpy(&fn, &sym, sizeof fn);  // object pointer to function pointer, as dlsym's users must
    return fn;
}

// One problem in qpgen2_'s form, with the arrays it writes. Filled from a
// QL0001 call: constraint j of A (A_j x + B_j >= 0, = 0 for j < ME) is column
// j of amat with bvec(j) = -B_j, then x >= XL and -x >= -XU; D = R'R for a
// factor R (IWAR(1) != 1) or C itself; dvec = -D of QL0001.
struct Problem {
    int32_t n = 0, q = 0, meq = 0;
    bool factorGiven = false;  // dmatKept holds R^-1 (UseFactor), not D
    std::vector<double> dmatKept, dvecKept, amatKept, bvecKept;  // the inputs qpgen2_ overwrites
    std::vector<double> dmat, dvec, amat, bvec, sol, lagr, work;
    std::vector<int32_t> iact;
    double crval = 0.0;
    int32_t nact = 0, iter[2] = {0, 0}, ierr = 0;
};

// Takes new linear terms, constraint constants and bounds (the parts a block
// changes from step to step) without allocating.
inline void SetData(Problem& p, int32_t m, int32_t n, const double* d, const double* b, const double* xl,
                    const double* xu) {
    for (int32_t i = 0; i < n; ++i) p.dvecKept[size_t(i)] = -d[i];
    for (int32_t k = 0; k < m; ++k) p.bvecKept[size_t(k)] = -b[k];
    for (int32_t i = 0; i < n; ++i) {
        p.bvecKept[size_t(m + i)] = xl[i];
        p.bvecKept[size_t(m + n + i)] = -xu[i];
    }
}

// Lays out QL0001's arguments (leading dimensions MMAX of A and NMAX of C)
// in p; allocates, so call it before timing.
inline void FromQl0001(Problem& p, int32_t m, int32_t me, int32_t mmax, int32_t n, int32_t nmax, const double* c,
                       bool cIsFactor, const double* d, const double* a, const double* b, const double* xl,
                       const double* xu) {
    p.n = n;
    p.q = m + 2 * n;
    p.meq = me;
    const size_t nn = size_t(n), qq = size_t(p.q);
    p.dmatKept.assign(nn * nn, 0.0);
    for (int32_t j = 0; j < n; ++j) {
        for (int32_t i = 0; i < n; ++i) {
            double s = 0.0;
            if (cIsFactor) {  // (R'R)(i, j) = sum over k <= min(i, j) of R(k, i) R(k, j)
                for (int32_t k = 0; k <= std::min(i, j); ++k) s += c[k + size_t(i) * nmax] * c[k + size_t(j) * nmax];
            } else {
                s = i <= j ? c[i + size_t(j) * nmax] : c[j + size_t(i) * nmax];
            }
            p.dmatKept[i + nn * j] = s;
        }
    }
    p.dvecKept.resize(nn);
    p.amatKept.assign(nn * qq, 0.0);
    p.bvecKept.assign(qq, 0.0);
    for (int32_t k = 0; k < m; ++k)
        for (int32_t i = 0; i < n; ++i) p.amatKept[i + nn * k] = a[k + size_t(i) * mmax];
    for (int32_t i = 0; i < n; ++i) {
        p.amatKept[i + nn * size_t(m + i)] = 1.0;
        p.amatKept[i + nn * size_t(m + n + i)] = -1.0;
    }
    p.amat = p.amatKept;
    p.bvec.resize(qq);
    p.dmat.resize(nn * nn);
    p.dvec.resize(nn);
    p.sol.assign(nn, 0.0);
    p.lagr.assign(qq, 0.0);
    const size_t r = std::min(nn, qq);
    p.work.assign(2 * nn + r * (r + 5) / 2 + 2 * qq + 1, 0.0);
    p.iact.assign(qq, 0);
    SetData(p, m, n, d, b, xl, xu);
}

// Gives qpgen2_ the factor a QL0001 call with IWAR(1) != 1 is given: R^-1
// for the factor R in the upper triangle of c (leading dimension nmax; D =
// R'R), so that it does not factorise D itself. false for a zero diagonal
// element of R (nothing changed then). Call after FromQl0001.
inline bool UseFactor(Problem& p, const double* c, int32_t nmax) {
    const int32_t n = p.n;
    const size_t nn = size_t(n);
    auto r = [&](int32_t i, int32_t j) { return c[i + size_t(j) * nmax]; };
    for (int32_t i = 0; i < n; ++i)
        if (r(i, i) == 0.0) return false;
    std::fill(p.dmatKept.begin(), p.dmatKept.end(), 0.0);
    for (int32_t j = 0; j < n; ++j) {  // R^-1 is upper triangular: column j by back substitution
        p.dmatKept[size_t(j) + nn * j] = 1.0 / r(j, j);
        for (int32_t i = j - 1; i >= 0; --i) {
            double s = 0.0;
            for (int32_t k = i + 1; k <= j; ++k) s += r(i, k) * p.dmatKept[size_t(k) + nn * j];
            p.dmatKept[size_t(i) + nn * j] = -s / r(i, i);
        }
    }
    p.factorGiven = true;
    return true;
}

// Restores the inputs qpgen2_ overwrote; no allocation. Kept apart from
// Call so that a benchmark times the solver alone.
inline void Restore(Problem& p) {
    std::copy(p.dmatKept.begin(), p.dmatKept.end(), p.dmat.begin());
    std::copy(p.dvecKept.begin(), p.dvecKept.end(), p.dvec.begin());
    std::copy(p.amatKept.begin(), p.amatKept.begin() + std::ptrdiff_t(p.n) * p.meq, p.amat.begin());
    std::copy(p.bvecKept.begin(), p.bvecKept.end(), p.bvec.begin());
}

// One solve on restored inputs: D factorised by qpgen2_, or the factor
// given (UseFactor); returns ierr.
inline int32_t Call(Qpgen2Fn fn, Problem& p) {
    p.ierr = p.factorGiven ? 1 : 0;
    fn(p.dmat.data(), p.dvec.data(), &p.n, &p.n, p.sol.data(), p.lagr.data(), &p.crval, p.amat.data(),
       p.bvec.data(), &p.n, &p.q, &p.meq, p.iact.data(), &p.nact, p.iter, p.work.data(), &p.ierr);
    return p.ierr;
}

// Largest |x_i - sol_i| over the n variables.
inline double MaxAbsDifference(const Problem& p, const double* x) {
    double s = 0.0;
    for (int32_t i = 0; i < p.n; ++i) s = std::max(s, std::fabs(x[i] - p.sol[size_t(i)]));
    return s;
}

// Largest |u_j - lagr_j| over the q constraints, for QL0001's multipliers U
// (general constraints, lower bounds, upper bounds: the order of amat). The
// equalities are compared in magnitude: qpgen2_ reports an equality's
// multiplier for the orientation it took the constraint in, which it does not
// always leave in amat.
inline double MaxAbsMultiplierDifference(const Problem& p, const double* u) {
    double s = 0.0;
    for (int32_t j = 0; j < p.q; ++j) {
        const double peer = p.lagr[size_t(j)];
        s = std::max(s, j < p.meq ? std::fabs(std::fabs(u[j]) - std::fabs(peer)) : std::fabs(u[j] - peer));
    }
    return s;
}

}  // namespace qppeer
