#!/usr/bin/env python3
"""Reference solutions for QL0001's tests from an independent solver: cvxopt's
interior-point QP (abstol, reltol and feastol 1e-12).

Writes two tables beside this script, in data/:
  random_qp.txt  seeded random strictly convex, well-conditioned, feasible
                 problems (equalities, inequalities, bounds) that are
                 non-degenerate at their solution (strict complementarity,
                 independent active normals), so that every solver must find
                 the same active set;
  mpc57_qp.txt   problems of the unconstrained-MPC block's shape: 57
                 variables, 9 equalities, 144 inequalities, bounds +-20, its
                 matrices built from the block's tables.

Usage: ql0001_reference.py            regenerate the tables
       ql0001_reference.py --check    regenerate in memory, compare with the
                                      committed tables (exit 1 on a mismatch)
Exits 77 (skipped) when numpy or cvxopt cannot be imported.

Table format, one record per problem, numbers by rows:
  problem NAME N M ME
  R  N*N    upper-triangular factor, the Hessian is R'R
  d  N      linear term
  A  M*N    constraint rows: A_j x + b_j = 0 (j < ME), >= 0 (j >= ME)
  b  M
  xl N / xu N
  x  N      solution
  u  M+2N   multipliers (general constraints, lower bounds, upper bounds):
            C x + d = sum u_j A_j + u_lower - u_upper
  end
"""
import math
import os
import sys

try:
    import numpy as np
    from cvxopt import matrix, solvers
except ImportError as e:  # the committed tables stay in force
    print("ql0001_reference: %s; nothing regenerated" % e)
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")

solvers.options["abstol"] = 1e-12
solvers.options["reltol"] = 1e-12
solvers.options["feastol"] = 1e-12
solvers.options["maxiters"] = 200
solvers.options["show_progress"] = False


def solve(R, d, A, b, me, xl, xu):
    """Solves the problem; returns (x, u) in the table's convention, or None."""
    n = len(d)
    P = R.T @ R
    eye = np.eye(n)
    Gc = np.vstack([-A[me:], -eye, eye])
    hc = np.concatenate([b[me:], -xl, xu])
    args = [matrix(P), matrix(d), matrix(Gc), matrix(hc)]
    if me > 0:
        args += [matrix(np.ascontiguousarray(A[:me])), matrix(-b[:me])]
    sol = solvers.qp(*args)
    if sol["status"] != "optimal":
        # Stopped short of 1e-12: taken when it is within 1e-9 all the same.
        worst = max(sol[k] if sol[k] is not None else 1.0
                    for k in ("gap", "primal infeasibility", "dual infeasibility"))
        if sol["x"] is None or worst > 1e-9:
            return None
    x = np.array(sol["x"]).ravel()
    z = np.array(sol["z"]).ravel()
    mi = A.shape[0] - me
    u_eq = -np.array(sol["y"]).ravel() if me > 0 else np.zeros(0)
    u = np.concatenate([u_eq, z[:mi], z[mi:mi + n], z[mi + n:]])
    return x, u


def slacks(A, b, me, xl, xu, x):
    return np.concatenate([A @ x + b, x - xl, xu - x])


def kkt_residual(R, d, A, xl, xu, x, u):
    m, n = A.shape
    g = R.T @ (R @ x) + d
    rhs = A.T @ u[:m] + u[m:m + n] - u[m + n:]
    return np.max(np.abs(g - rhs)) if n else 0.0


def non_degenerate(A, b, me, xl, xu, x, u, n):
    """Strict complementarity with margins and independent active normals."""
    m = A.shape[0]
    s = slacks(A, b, me, xl, xu, x)
    active = []
    for j in range(m + 2 * n):
        if j < me:
            active.append(j)
            continue
        if s[j] < 1e-7:
            if u[j] < 1e-4:
                return False
            active.append(j)
        elif s[j] < 1e-4 or u[j] > 1e-7:
            return False
    if len(active) > n:
        return False
    if not active:
        return True
    rows = []
    for j in active:
        if j < m:
            rows.append(A[j])
        elif j < m + n:
            rows.append(np.eye(n)[j - m])
        else:
            rows.append(-np.eye(n)[j - m - n])
    sv = np.linalg.svd(np.array(rows), compute_uv=False)
    return sv[-1] > 1e-3 * sv[0]


def random_problem(rng, kind):
    n = int(rng.randint(2, 13))
    if kind == "bounds":
        me, mi = 0, 0
    elif kind == "equalities":
        me, mi = int(rng.randint(1, min(3, n - 1) + 1)), 0
    elif kind == "inequalities":
        me, mi = 0, int(rng.randint(1, 2 * n + 1))
    else:
        me, mi = int(rng.randint(0, min(3, n - 1) + 1)), int(rng.randint(1, 2 * n + 1))
    m = me + mi
    R = np.triu(0.3 * rng.randn(n, n), 1) + np.diag(1.0 + 2.0 * rng.rand(n))
    x0 = rng.randn(n)
    A = rng.randn(m, n)
    b = -A @ x0
    b[me:] += 0.5 * rng.rand(mi)
    xl = x0 - (0.2 + 2.0 * rng.rand(n))
    xu = x0 + (0.2 + 2.0 * rng.rand(n))
    wide = rng.rand(n) < 0.25
    xl[wide] = -100.0
    xu[wide & (rng.rand(n) < 0.5)] = 100.0
    d = 5.0 * rng.randn(n)
    return R, d, A, b, me, xl, xu


def random_table():
    rng = np.random.RandomState(20240611)
    kinds = ["general", "bounds", "equalities", "inequalities"]
    out = []
    tries = 0
    while len(out) < 64:
        tries += 1
        kind = kinds[len(out) % len(kinds)]
        R, d, A, b, me, xl, xu = random_problem(rng, kind)
        r = solve(R, d, A, b, me, xl, xu)
        if r is None:
            continue
        x, u = r
        if kkt_residual(R, d, A, xl, xu, x, u) > 1e-8:
            continue
        if not non_degenerate(A, b, me, xl, xu, x, u, len(d)):
            continue
        out.append(("%s_%02d" % (kind, len(out)), R, d, A, b, me, xl, xu, x, u))
    return out, tries


def round7(v):
    return float("%.7g" % v)


def mpc57_matrices():
    """H's factor, A and the demand-free part of b of the 57-variable block."""
    n, m = 57, 153
    R = np.diag([2.0] * 48 + [20.0] * 9)
    A = np.zeros((m, n))
    p = [0.365, 0.305, -0.305, -0.365, -0.365, -0.305, 0.305, 0.365]
    q = [0.305, 0.365, 0.365, 0.305, -0.305, -0.365, -0.365, -0.305]
    theta = [45, -135, 135, -45, -135, 45, -45, 135]
    b = np.zeros(m)
    for s in range(3):
        for k in range(8):
            fx, fy = 16 * s + 2 * k, 16 * s + 2 * k + 1
            A[3 * s + 0, fx] = -1.0
            A[3 * s + 1, fy] = -1.0
            A[3 * s + 2, fx] = p[k]
            A[3 * s + 2, fy] = q[k]
            rows = [(-1, 63.75, 2.236819), (-1, 21.25, 2.236819), (-1, -63.75, 2.236819),
                    (-1, -21.25, 2.236819), (1, -5.0, 0.0), (1, 5.0, 0.0)]
            for r, (sg, off, const) in enumerate(rows):
                row = 9 + 48 * s + 6 * k + r
                ang = math.radians(theta[k] + off)
                A[row, fx] = round7(sg * math.cos(ang))
                A[row, fy] = round7(sg * math.sin(ang))
                b[row] = const
        for c in range(3):
            A[3 * s + c, 48 + 3 * s + c] = -1.0
    return R, A, b


def mpc57_table():
    R, A, b0 = mpc57_matrices()
    rng = np.random.RandomState(57)
    cases = [
        ("zero_state_small", (1.0, 0.5, 0.2), np.zeros(48)),
        ("zero_state_turn", (-3.0, 2.0, -0.5), np.zeros(48)),
        ("states_mixed", (5.0, -4.0, 1.5), 0.8 * rng.randn(48)),
        ("states_large_demand", (15.0, 5.0, 2.0), 1.5 * rng.randn(48)),
    ]
    out = []
    for name, u, xd in cases:
        b = b0.copy()
        for s in range(3):
            b[3 * s:3 * s + 3] = u
        d = np.concatenate([xd, np.zeros(9)])
        xl = -20.0 * np.ones(57)
        xu = 20.0 * np.ones(57)
        r = solve(R, d, A, b, 9, xl, xu)
        if r is None:
            raise SystemExit("cvxopt failed on %s" % name)
        x, mu = r
        res = kkt_residual(R, d, A, xl, xu, x, mu)
        if res > 1e-8:
            raise SystemExit("cvxopt's KKT residual %.3g on %s" % (res, name))
        out.append((name, R, d, A, b, 9, xl, xu, x, mu))
    return out


def fmt(v):
    return "0" if v == 0.0 else repr(float(v))


def render(problems, title):
    lines = ["# " + title, "# written by ql0001_reference.py (cvxopt, tolerances 1e-12); do not edit"]
    for name, R, d, A, b, me, xl, xu, x, u in problems:
        n, m = len(d), A.shape[0]
        lines.append("problem %s %d %d %d" % (name, n, m, me))
        for tag, vals in (("R", R.ravel()), ("d", d), ("A", A.ravel()), ("b", b), ("xl", xl), ("xu", xu),
                          ("x", x), ("u", u)):
            lines.append(" ".join([tag] + [fmt(v) for v in vals]))
        lines.append("end")
    return "\n".join(lines) + "\n"


def numbers(text):
    vals = []
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        for tok in line.split():
            try:
                vals.append(float(tok))
            except ValueError:
                vals.append(tok)
    return vals


def same(a, b):
    na, nb = numbers(a), numbers(b)
    if len(na) != len(nb):
        return False, "different lengths"
    for i, (x, y) in enumerate(zip(na, nb)):
        if isinstance(x, str) or isinstance(y, str):
            if x != y:
                return False, "token %d: %r vs %r" % (i, x, y)
        elif abs(x - y) > 1e-7 * max(1.0, abs(x)):
            return False, "token %d: %r vs %r" % (i, x, y)
    return True, ""


def main():
    check = "--check" in sys.argv[1:]
    rand, tries = random_table()
    tables = {
        "random_qp.txt": render(rand, "seeded random strictly convex, non-degenerate QPs (%d drawn)" % tries),
        "mpc57_qp.txt": render(mpc57_table(), "the unconstrained-MPC block's 57-variable problems"),
    }
    failed = False
    for name, text in tables.items():
        path = os.path.join(DATA, name)
        if check:
            try:
                with open(path) as f:
                    committed = f.read()
            except OSError as e:
                print("%s: %s" % (name, e))
                failed = True
                continue
            ok, why = same(committed, text)
            print("%s: %s" % (name, "matches" if ok else "differs (%s)" % why))
            failed |= not ok
        else:
            os.makedirs(DATA, exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            print("wrote %s" % path)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
