"""svdcmp and svbksb against LAPACK's dgesvd (scipy) over a few hundred
matrices shaped as the trim engine builds them: Jacobians padded with zero
rows to square, duplicated and zero columns, ranks 0 to n, up to 60 x 60.
Checks the sorted singular values, W >= 0, the reconstruction, the
orthogonality of U and V, and the solve after zeroing every W <= 1e-8
against the pseudo-inverse with that absolute threshold (Octave's
pinv(A, 1e-8)). Usage: svd_oracle.py PROBE"""
import subprocess
import sys

try:
    import numpy as np
    import scipy.linalg as la
except ImportError as e:  # Debian's python3 without the oracle packages
    print("skipped:", e)
    sys.exit(77)


def cases(rng):
    out = []
    for size in (1, 2, 3, 5, 8, 13, 21, 34, 60):
        for _ in range(40 if size < 34 else 10):
            n = size
            m = n + int(rng.integers(0, 4)) if rng.random() < 0.5 else n
            r = int(rng.integers(0, n + 1))  # rank
            s = 10.0 ** rng.uniform(-3, 3, r)
            left = la.qr(rng.standard_normal((m, max(r, 1))), mode="economic")[0][:, :r]
            right = la.qr(rng.standard_normal((n, max(r, 1))), mode="economic")[0][:, :r]
            a = (left * s) @ right.T
            kind = rng.integers(0, 4)
            if kind == 1 and n > 1:  # a duplicated column
                i, j = rng.choice(n, 2, replace=False)
                a[:, j] = a[:, i]
            elif kind == 2:  # zero columns
                a[:, rng.choice(n, max(1, n // 4), replace=False)] = 0.0
            elif kind == 3 and n > 1:  # fewer equations than unknowns, padded with zero rows
                k = int(rng.integers(1, n))
                a = np.vstack([rng.standard_normal((k, n)) * 10.0 ** rng.uniform(-2, 2), np.zeros((m - k, n))])
            out.append(a)
    out.append(np.zeros((4, 4)))
    out.append(np.eye(60))
    out.append(np.ones((60, 60)))
    return out


def main():
    rng = np.random.default_rng(20060303)
    mats = cases(rng)
    rhs = [rng.standard_normal(a.shape[0]) for a in mats]
    text = []
    for a, b in zip(mats, rhs):
        text.append("%d %d\n" % a.shape)
        text.append(" ".join(repr(float(x)) for x in a.ravel()) + "\n")
        text.append(" ".join(repr(float(x)) for x in b) + "\n")
    res = subprocess.run([sys.argv[1]], input="".join(text), capture_output=True, text=True, timeout=100)
    if res.returncode != 0:
        print("probe failed:", res.returncode, res.stderr)
        return 1
    lines = res.stdout.split("\n")
    pos = 0
    failures = 0
    for idx, (a, b) in enumerate(zip(mats, rhs)):
        m, n = a.shape
        code = int(lines[pos]); pos += 1
        if code != 0:
            print("case %d (%dx%d): result %d" % (idx, m, n, code)); failures += 1
            continue
        w = np.array(lines[pos].split(), float); pos += 1
        u = np.array(lines[pos].split(), float).reshape(m, n); pos += 1
        v = np.array(lines[pos].split(), float).reshape(n, n); pos += 1
        x = np.array(lines[pos].split(), float); pos += 1
        if not all(np.all(np.isfinite(t)) for t in (w, u, v, x)):
            print("case %d (%dx%d): results not finite" % (idx, m, n)); failures += 1
            continue
        ref = la.svd(a, compute_uv=False, lapack_driver="gesvd")
        scale = max(1.0, ref[0] if ref.size else 0.0)
        tol = 1e-11 * scale * max(m, n)
        problems = []
        if np.any(w < 0):
            problems.append("negative W")
        if np.max(np.abs(np.sort(w)[::-1] - ref)) > tol:
            problems.append("W differs by %g" % np.max(np.abs(np.sort(w)[::-1] - ref)))
        if np.linalg.norm(a - (u * w) @ v.T) > tol:
            problems.append("A - U W V' is %g" % np.linalg.norm(a - (u * w) @ v.T))
        if np.linalg.norm(u.T @ u - np.eye(n)) > 1e-11 * n:
            problems.append("U'U - I is %g" % np.linalg.norm(u.T @ u - np.eye(n)))
        if np.linalg.norm(v.T @ v - np.eye(n)) > 1e-11 * n:
            problems.append("V'V - I is %g" % np.linalg.norm(v.T @ v - np.eye(n)))
        want = la.pinv(a, atol=1e-8, rtol=0.0) @ b
        if np.linalg.norm(x - want) > 1e-8 * max(1.0, np.linalg.norm(want)):
            problems.append("x differs by %g" % np.linalg.norm(x - want))
        if problems:
            failures += 1
            print("case %d (%dx%d, rank %d): %s" % (idx, m, n, np.linalg.matrix_rank(a), "; ".join(problems)))
    print("%d matrices, %d failed" % (len(mats), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
