#!/usr/bin/env python3
"""Reference outputs of the MPC test block from an independent solver
(cvxopt's interior-point QP, abstol, reltol and feastol 1e-12).

The block's programme at each step, with the model's parameters p0..p15:
  minimise 1/2 x'R'Rx + u'x, R the upper triangle of C, C(i, j) = p(4j + i)
  subject to xD0 - 1 <= x0 <= xD0 + 1, xD1 - 1 <= x1 <= xD1 + 1,
             -1 <= x2, x3 <= 1, -10 <= x <= 10;
  outputs y = (atan2(x1, x0), hypot(x0, x1), x0, x1); the update makes
  xD = (x0, x1).

Writes data/mpc_test_reference.txt beside this script; with --check it
regenerates the table in memory and compares it with the committed one
(exit 1 on a mismatch). Exits 77 (skipped) without numpy or cvxopt.

Table format: "case NAME STEPS", "p" and the 16 parameters, "u" and the 4
inputs (the same every step), one "y" line of 4 outputs per step from the
zero state, "end".
"""
import math
import os
import sys

try:
    import numpy as np
    from cvxopt import matrix, solvers
except ImportError as e:
    print("mpc_test_reference: %s; nothing regenerated" % e)
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
TABLE = os.path.join(HERE, "data", "mpc_test_reference.txt")

solvers.options["abstol"] = 1e-12
solvers.options["reltol"] = 1e-12
solvers.options["feastol"] = 1e-12
solvers.options["maxiters"] = 200
solvers.options["show_progress"] = False

# The model's parameters p0..p15 (rtP 93 to 108).
P = [2.2664, 0.2226, 0, 0, 0.2226, 2.186, 0, 0, 0, 0, 2.2664, 0.2226, 0, 0, 0.2226, 2.186]

CASES = [
    ("zero_demand", (0.0, 0.0, 0.0, 0.0), 1),
    ("demand_m10", (-10.0, 0.0, 0.0, 0.0), 1),
    ("demand_mixed", (1.0, -2.0, 3.0, -4.0), 1),
    ("demand_m100_three_steps", (-100.0, 0.0, 0.0, 0.0), 3),
]


def step(u, xd):
    R = np.zeros((4, 4))
    for i in range(4):
        for j in range(i, 4):
            R[i, j] = P[4 * j + i]
    H = R.T @ R
    # x <= (xD0 + 1, xD1 + 1, 1, 1), -x <= (1 - xD0, 1 - xD1, 1, 1), |x| <= 10.
    G = np.vstack([np.eye(4), -np.eye(4), np.eye(4), -np.eye(4)])
    h = np.array([xd[0] + 1, xd[1] + 1, 1, 1, 1 - xd[0], 1 - xd[1], 1, 1] + [10.0] * 8)
    sol = solvers.qp(matrix(H), matrix(np.array(u)), matrix(G), matrix(h))
    if sol["status"] != "optimal" and max(sol["gap"], sol["primal infeasibility"],
                                          sol["dual infeasibility"]) > 1e-9:
        raise SystemExit("cvxopt did not converge")
    x = np.array(sol["x"]).ravel()
    return [math.atan2(x[1], x[0]), math.sqrt(x[0] ** 2 + x[1] ** 2), x[0], x[1]]


def render():
    lines = ["# the MPC test block's outputs (cvxopt, tolerances 1e-12); written by mpc_test_reference.py"]
    for name, u, steps in CASES:
        lines.append("case %s %d" % (name, steps))
        lines.append(" ".join(["p"] + [repr(float(v)) for v in P]))
        lines.append(" ".join(["u"] + [repr(float(v)) for v in u]))
        xd = [0.0, 0.0]
        for _ in range(steps):
            y = step(u, xd)
            lines.append(" ".join(["y"] + ["%.17g" % v for v in y]))
            xd = [y[2], y[3]]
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
        print("mpc_test_reference.txt: %s" % ("matches" if ok else "differs"))
        sys.exit(0 if ok else 1)
    os.makedirs(os.path.dirname(TABLE), exist_ok=True)
    with open(TABLE, "w") as f:
        f.write(text)
    print("wrote %s" % TABLE)


if __name__ == "__main__":
    main()
