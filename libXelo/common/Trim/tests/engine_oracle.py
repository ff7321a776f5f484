"""The trim engine's relaxed Newton steps on the cubic (dx = u - x^3, y = x;
dx held at 0, y held at 2; x and u free) against a numpy recomputation of
the same steps: central differences of each variable's whole perturbation,
the minimum-norm least-squares correction with singular values up to 1e-8
dropped, the relaxed move, the norm of the residual (0 up to a square sum
of 1e-8), and the stop within the tolerance. Compares the step norms of the
trim report file and the trimmed point. Usage: engine_oracle.py PROBE"""
import glob
import os
import re
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError as e:  # Debian's python3 without the oracle package
    print("skipped:", e)
    sys.exit(77)

TRIM = """[General]
Version=3
Modal=0
Flight_Trimming|2|5|7
TrimInputPerturbation=0.001
TrimMaxIteration={maxit}
TrimRelaxationFactor={relax}
TrimStatePerturbation=0.001
TrimTolerance={tol}

[Size]
Inputs=3
Outputs=3
States=1
Parameters=0
Others

[Inputs]
0|u0|false|{u}|{pu}
1|u1|true|0|0.001
2|u2|true|0|0.001

[Outputs]
0|y0|true|2
1|y1|false|0
2|y2|false|0

[States]
0|x0|false|{x}|true|{px}
"""


def model(x, u):
    return np.array([u - x ** 3, x])  # the held derivative, the held output; targets 0 and 2


def steps(x, u, px, pu, relax, tol, maxit):
    target = np.array([0.0, 2.0])
    norms, prev = [], 0.0
    for _ in range(maxit):
        cols = []
        for k, p in ((0, px), (1, pu)):
            lo, hi = [x, u], [x, u]
            lo[k] -= p / 2
            hi[k] += p / 2
            cols.append((model(*hi) - model(*lo)) / p)
        J = np.array(cols).T
        b = -(model(x, u) - target)
        U, s, Vt = np.linalg.svd(J)
        inv = np.array([1 / v if v > 1e-8 else 0.0 for v in s])
        dx = Vt.T @ (inv * (U.T @ b))
        nx, nu = x + relax * dx[0], u + relax * dx[1]
        r = model(nx, nu) - target
        S = float(r @ r)
        norm = np.sqrt(S) if S > 1e-8 else 0.0
        norms.append(norm)
        if norm <= tol:
            return norms, nx, nu
        if abs(norm - prev) <= tol:
            return norms, None, None
        prev, x, u = norm, nx, nu
    return norms, None, None


def main():
    failures = 0
    cases = [dict(x=1, u=1, px=0.001, pu=0.001, relax=1.0, tol=1e-6, maxit=50),
             dict(x=1, u=1, px=0.001, pu=0.001, relax=0.5, tol=1e-6, maxit=60),
             dict(x=3, u=-2, px=0.01, pu=0.02, relax=0.7, tol=1e-7, maxit=60),
             dict(x=0.5, u=20, px=0.002, pu=0.001, relax=0.3, tol=1e-6, maxit=80)]
    for c in cases:
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "cubic.trim"), "w") as f:
                f.write(TRIM.format(**c))
            res = subprocess.run([sys.argv[1], "cubic.trim"], cwd=d, capture_output=True, text=True, timeout=60)
            if res.returncode != 0:
                print("probe failed:", res.returncode, res.stderr)
                return 1
            code, x, u = res.stdout.split()
            reports = glob.glob(os.path.join(d, "cubic_*.out"))
            text = open(reports[0]).read() if reports else ""
            got = [float(v) for v in re.findall(r"norm of the trim error=\s*(\S+)", text)]
        want, wx, wu = steps(c["x"], c["u"], c["px"], c["pu"], c["relax"], c["tol"], c["maxit"])
        problems = []
        if len(got) != len(want):
            problems.append("%d steps, numpy %d" % (len(got), len(want)))
        for k, (g, w) in enumerate(zip(got, want)):
            if abs(g - w) > 2e-4 * max(abs(w), 1e-300) and not (w == 0.0 and g == 0.0):
                problems.append("step %d norm %g, numpy %g" % (k + 1, g, w))
        if wx is None or int(code) != 0:
            problems.append("result %s, numpy converged: %s" % (code, wx is not None))
        elif abs(float(x) - wx) > 1e-9 or abs(float(u) - wu) > 1e-9 or abs(float(x) - 2) > 1e-3 or abs(float(u) - 8) > 1e-2:
            problems.append("trimmed (%s, %s), numpy (%r, %r)" % (x, u, wx, wu))
        if problems:
            failures += 1
            print(c, "; ".join(problems[:5]))
        else:
            print("relaxation %g: %d steps match" % (c["relax"], len(got)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
