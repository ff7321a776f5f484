#!/usr/bin/env python3
"""Reference outputs of the unconstrained-MPC block from an independent
solver (cvxopt's interior-point QP, abstol, reltol and feastol 1e-12), on the
problem built by mpc57_matrices of rig_blocks/ql0001/tests/ql0001_reference.py
from the block's tables:
  minimise 1/2 x'Gx + D'x, G = R'R = diag(4 x 48, 400 x 9) (H is passed as
  the factor R), D = (xD[0..47], 0 x 9),
  subject to the 9 demand equalities A_j x + b_j = 0 (b = the demand), the
  144 polygon and sector rows A_j x + b_j >= 0, -20 <= x <= 20;
  outputs y0 = atan2(Fy, Fx) and y1 = |F| of each thruster's step-0 force,
  y2 = x[0..47]; the update makes xD = (y2, 0 x 8).
Each case runs several steps from zero states with the states carried.

Writes data/mpc_unconstrained_reference.txt beside this script; with --check
it regenerates the table in memory and compares it with the committed one
(exit 1 on a mismatch). Exits 77 (skipped) without numpy or cvxopt.

Table format:
  matrices: "R" and the 57 diagonal entries of R; "a I J V" for every
  non-zero entry of the 153 x 57 constraint matrix; "b0" and the 153
  constants with the demand entries 0;
  per case: "case NAME STEPS", "u" and the 3 demand values (the same every
  step), per step "y0" 8 values, "y1" 8 values, "y2" 48 values; "end".
"""
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "rig_blocks", "ql0001", "tests"))

try:
    import numpy as np
    import ql0001_reference as ql  # exits 77 itself without numpy or cvxopt
except ImportError as e:
    print("mpc_unconstrained_reference: %s; nothing regenerated" % e)
    sys.exit(77)

TABLE = os.path.join(HERE, "data", "mpc_unconstrained_reference.txt")
STEPS = 3
CASES = [
    ("zero", (0.0, 0.0, 0.0)),
    ("pure_surge", (5.0, 0.0, 0.0)),
    ("sway_with_yaw", (0.0, 3.0, 1.0)),
    ("near_saturating", (12.0, -4.0, 0.5)),
    ("slack_carrying", (25.0, 8.0, -2.0)),
]


def step(R, A, b0, u, xd):
    b = b0.copy()
    for s in range(3):
        b[3 * s:3 * s + 3] = u
    d = np.concatenate([xd, np.zeros(9)])
    xl, xu = -20.0 * np.ones(57), 20.0 * np.ones(57)
    r = ql.solve(R, d, A, b, 9, xl, xu)
    if r is None:
        raise SystemExit("cvxopt failed")
    x, mu = r
    if ql.kkt_residual(R, d, A, xl, xu, x, mu) > 1e-8:
        raise SystemExit("cvxopt's KKT residual too large")
    s = A @ x + b
    if np.max(np.abs(s[:9])) > 1e-8 or np.min(s[9:]) < -1e-8:
        raise SystemExit("cvxopt's solution breaks a constraint")
    y0 = [math.atan2(x[2 * k + 1], x[2 * k]) for k in range(8)]
    y1 = [math.hypot(x[2 * k], x[2 * k + 1]) for k in range(8)]
    return y0, y1, list(x[:48])


def fmt(v):
    return "0" if v == 0.0 else "%.17g" % v


def render():
    R, A, b0 = ql.mpc57_matrices()
    lines = ["# the unconstrained-MPC block's arrays and outputs (cvxopt, tolerances 1e-12); "
             "written by mpc_unconstrained_reference.py"]
    lines.append(" ".join(["R"] + [fmt(v) for v in np.diag(R)]))
    for i in range(A.shape[0]):
        for j in range(A.shape[1]):
            if A[i, j] != 0.0:
                lines.append("a %d %d %s" % (i, j, fmt(A[i, j])))
    lines.append(" ".join(["b0"] + [fmt(v) for v in b0]))
    for name, u in CASES:
        lines.append("case %s %d" % (name, STEPS))
        lines.append(" ".join(["u"] + [fmt(v) for v in u]))
        xd = np.zeros(48)
        for _ in range(STEPS):
            y0, y1, y2 = step(R, A, b0, u, xd)
            for tag, vals in (("y0", y0), ("y1", y1), ("y2", y2)):
                lines.append(" ".join([tag] + [fmt(v) for v in vals]))
            xd = np.array(y2)
        lines.append("end")
    return "\n".join(lines) + "\n"


def same(a, b):
    ta = [t for line in a.splitlines() if not line.startswith("#") for t in line.split()]
    tb = [t for line in b.splitlines() if not line.startswith("#") for t in line.split()]
    if len(ta) != len(tb):
        return False
    for x, y in zip(ta, tb):
        try:
            fx, fy = float(x), float(y)
        except ValueError:
            if x != y:
                return False
            continue
        if abs(fx - fy) > 1e-7 * max(1.0, abs(fx)):
            return False
    return True


def main():
    text = render()
    if "--check" in sys.argv[1:]:
        try:
            with open(TABLE) as f:
                ok = same(f.read(), text)
        except OSError as e:
            print(e)
            sys.exit(1)
        print("mpc_unconstrained_reference.txt: %s" % ("matches" if ok else "differs"))
        sys.exit(0 if ok else 1)
    os.makedirs(os.path.dirname(TABLE), exist_ok=True)
    with open(TABLE, "w") as f:
        f.write(text)
    print("wrote %s" % TABLE)


if __name__ == "__main__":
    main()
