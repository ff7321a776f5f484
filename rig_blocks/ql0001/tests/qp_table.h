// The reference tables of QL0001's tests (written by ql0001_reference.py from
// cvxopt's solutions), and a caller that lays a problem out as the Fortran
// convention asks: by columns, with padding rows and columns around it.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ql0001.h"

namespace qltest {

// One problem: minimise 1/2 x'R'Rx + d'x, A_j x + b_j = 0 (j < me), >= 0
// (j >= me), xl <= x <= xu. Matrices by rows.
struct QpCase {
    std::string name;
    int n = 0, m = 0, me = 0;
    std::vector<double> R, d, A, b, xl, xu, x, u;
};

inline std::string DataPath(const char* file) {
    std::string here = __FILE__;
    return here.substr(0, here.find_last_of('/')) + "/data/" + file;
}

// The problems of a table; empty (and a message on stderr) when it cannot be read.
inline std::vector<QpCase> LoadTable(const char* file) {
    std::vector<QpCase> out;
    std::ifstream in(DataPath(file));
    if (!in) {
        fprintf(stderr, "cannot open %s\n", DataPath(file).c_str());
        return out;
    }
    std::string line;
    QpCase c;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string tag;
        s >> tag;
        if (tag == "problem") {
            c = QpCase();
            s >> c.name >> c.n >> c.m >> c.me;
            continue;
        }
        if (tag == "end") {
            out.push_back(c);
            continue;
        }
        std::vector<double>* v = tag == "R"    ? &c.R
                                 : tag == "d"  ? &c.d
                                 : tag == "A"  ? &c.A
                                 : tag == "b"  ? &c.b
                                 : tag == "xl" ? &c.xl
                                 : tag == "xu" ? &c.xu
                                 : tag == "x"  ? &c.x
                                 : tag == "u"  ? &c.u
                                               : nullptr;
        if (v == nullptr) continue;
        double value;
        while (s >> value) v->push_back(value);
    }
    return out;
}

// The Hessian R'R by rows.
inline std::vector<double> Hessian(const QpCase& c) {
    const int n = c.n;
    std::vector<double> h(size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = 0; k < n; ++k) s += c.R[size_t(k) * n + i] * c.R[size_t(k) * n + j];
            h[size_t(i) * n + j] = s;
        }
    return h;
}

// Every array of one ql0001_ call, padded: NMAX = n + padN, MMAX = max(m, 1) + padM.
struct QlCall {
    int32_t m, me, mmax, n, nmax, mnn, iout = 6, ifail = -1, iprint = 0, lwar, liwar;
    double eps = 1e-15;
    std::vector<double> c, d, a, b, xl, xu, x, u, war;
    std::vector<int32_t> iwar;

    // Runs the solver; returns IFAIL.
    int32_t Solve() {
        ql0001_(&m, &me, &mmax, &n, &nmax, &mnn, c.data(), d.data(), a.data(), b.data(), xl.data(), xu.data(),
                x.data(), u.data(), &iout, &ifail, &iprint, war.data(), &lwar, iwar.data(), &liwar, &eps);
        return ifail;
    }
    double& C(int i, int j) { return c[size_t(i) + size_t(j) * nmax]; }
    double& A(int i, int j) { return a[size_t(i) + size_t(j) * mmax]; }
};

// The smallest LWAR ql0001_ accepts.
inline int32_t NeededLwar(int32_t nmax, int32_t m, int32_t mmax) {
    return 3 * nmax * nmax / 2 + 10 * nmax + m + mmax + 1;
}

// Lays the case out. factor: the upper triangle of C holds R and the lower
// triangle holds `below` (NaN shows any read of it); otherwise C = R'R.
// Padding entries are NaN; mode goes to IWAR(1).
inline QlCall MakeCall(const QpCase& q, bool factor, int32_t mode, double below, int padN = 1, int padM = 1) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    QlCall k;
    k.m = q.m;
    k.me = q.me;
    k.n = q.n;
    k.nmax = q.n + padN;
    k.mmax = (q.m > 1 ? q.m : 1) + padM;
    k.mnn = q.m + 2 * q.n;
    k.lwar = NeededLwar(k.nmax, k.m, k.mmax);
    k.liwar = q.n;
    k.c.assign(size_t(k.nmax) * k.nmax, nan);
    k.a.assign(size_t(k.mmax) * k.nmax, nan);
    k.b.assign(size_t(k.mmax), nan);
    k.d = q.d;
    k.xl = q.xl;
    k.xu = q.xu;
    k.x.assign(size_t(q.n), nan);
    k.u.assign(size_t(k.mnn), nan);
    k.war.assign(size_t(k.lwar), nan);
    k.iwar.assign(size_t(k.liwar), -7);
    k.iwar[0] = mode;
    const std::vector<double> h = Hessian(q);
    for (int i = 0; i < q.n; ++i)
        for (int j = 0; j < q.n; ++j) {
            if (factor)
                k.C(i, j) = i <= j ? q.R[size_t(i) * q.n + j] : below;
            else
                k.C(i, j) = h[size_t(i) * q.n + j];
        }
    for (int i = 0; i < q.m; ++i) {
        k.b[size_t(i)] = q.b[size_t(i)];
        for (int j = 0; j < q.n; ++j) k.A(i, j) = q.A[size_t(i) * q.n + j];
    }
    return k;
}

// Residual of constraint j (0-based, general, lower, upper) at x.
inline double ConstraintResidual(const QpCase& q, int j, const std::vector<double>& x) {
    if (j < q.m) {
        double s = q.b[size_t(j)];
        for (int i = 0; i < q.n; ++i) s += q.A[size_t(j) * q.n + i] * x[size_t(i)];
        return s;
    }
    if (j < q.m + q.n) return x[size_t(j - q.m)] - q.xl[size_t(j - q.m)];
    return q.xu[size_t(j - q.m - q.n)] - x[size_t(j - q.m - q.n)];
}

}  // namespace qltest
