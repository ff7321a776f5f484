"""eigenValVec against numpy's eig (LAPACK dgeev) over random and
aircraft-like matrices, and against GNU Octave's eig(A, 'nobalance') for
the 9 x 9 ones: the eigenvalues as multisets, the residual
|A v - lambda v| of every vector, the unit norm of each real vector and of
each complex pair's two columns together, and the pair order (positive
imaginary part first, its conjugate next). A matrix holding a NaN must end
with 34 after the bounded QR iteration. Without octave-cli the Octave
comparison is skipped (77) once the numpy one has passed.
Usage: eigen_oracle.py PROBE"""
import os
import shutil
import subprocess
import sys
import tempfile

try:
    import numpy as np
except ImportError as e:  # Debian's python3 without the oracle package
    print("skipped:", e)
    sys.exit(77)


def aircraft(rng):
    """A 9 x 9 matrix with two longitudinal pairs, a Dutch-roll pair and
    three real roots, hidden by a random similarity transformation."""
    blocks = []
    for wn, zeta in ((rng.uniform(2, 6), rng.uniform(0.3, 0.8)), (rng.uniform(0.05, 0.3), rng.uniform(0.02, 0.2)),
                     (rng.uniform(1, 3), rng.uniform(0.05, 0.4))):
        re, im = -zeta * wn, wn * np.sqrt(1 - zeta * zeta)
        blocks.append(np.array([[re, im], [-im, re]]))
    reals = [-rng.uniform(2, 8), rng.uniform(-0.1, 0.05), -rng.uniform(5, 20)]
    a = np.zeros((9, 9))
    for k, b in enumerate(blocks):
        a[2 * k:2 * k + 2, 2 * k:2 * k + 2] = b
    for k, r in enumerate(reals):
        a[6 + k, 6 + k] = r
    t = rng.standard_normal((9, 9)) + 3 * np.eye(9)
    return t @ a @ np.linalg.inv(t)


def cases(rng):
    out = [rng.standard_normal((9, 9)) for _ in range(60)]
    out += [aircraft(rng) for _ in range(60)]
    out += [rng.standard_normal((n, n)) * 10.0 ** rng.uniform(-3, 3) for n in (1, 2, 3, 4, 5, 7, 12, 20) for _ in range(5)]
    out.append(np.array([[0.0, 1.0], [-1.0, 0.0]]))  # a pure rotation
    out.append(np.eye(9))
    out.append(np.triu(rng.standard_normal((9, 9))))
    return out


def multiset_mismatch(values, ref, scale):
    """The values that find no partner in ref (each partner taken once)."""
    ref = list(ref)
    missing = []
    for value in values:
        k = int(np.argmin([abs(value - r) for r in ref]))
        if abs(value - ref[k]) > 1e-8 * scale:
            missing.append((value, ref[k]))
        ref.pop(k)
    return missing


def octave_eigenvalues(mats):
    """eig(A, 'nobalance') of each 9 x 9 matrix, by octave-cli in a
    subprocess with a time limit; None when octave-cli is missing."""
    exe = shutil.which("octave-cli")
    if not exe:
        return None
    with tempfile.TemporaryDirectory(prefix="xelo_eig_") as tmp:
        src = os.path.join(tmp, "mats.txt")
        with open(src, "w") as f:
            for a in mats:
                f.write(" ".join(repr(float(x)) for x in a.ravel()) + "\n")
        script = ("M = load('-ascii', '%s');\n"
                  "for k = 1:rows(M)\n"
                  "  e = eig(reshape(M(k, :), 9, 9).', 'nobalance');\n"
                  "  printf('%%.17g %%.17g\\n', [real(e) imag(e)].');\n"
                  "end\n") % src
        res = subprocess.run([exe, "--no-gui", "--norc", "--quiet", "--eval", script], capture_output=True,
                             text=True, timeout=100, cwd=tmp)
    if res.returncode != 0:
        raise RuntimeError("octave failed: %s" % res.stderr[-2000:])
    rows = [line.split() for line in res.stdout.split("\n") if line.strip()]
    if len(rows) != 9 * len(mats):
        raise RuntimeError("octave gave %d eigenvalues for %d matrices" % (len(rows), len(mats)))
    values = np.array([float(r) + 1j * float(i) for r, i in rows])
    return values.reshape(len(mats), 9)


def check(idx, a, code, wr, wi, z):
    n = a.shape[0]
    problems = []
    if code != 0:
        return ["result %d" % code]
    lam = wr + 1j * wi
    scale = max(1.0, np.linalg.norm(a))
    for value, near in multiset_mismatch(lam, np.linalg.eigvals(a), scale):
        problems.append("eigenvalue %s has no partner (nearest %s)" % (value, near))
    i = 0
    while i < n:
        if wi[i] == 0.0:
            v = z[:, i]
            if abs(np.linalg.norm(v) - 1.0) > 1e-12:
                problems.append("vector %d has norm %g" % (i, np.linalg.norm(v)))
            if np.linalg.norm(a @ v - wr[i] * v) > 1e-9 * scale:
                problems.append("vector %d residual %g" % (i, np.linalg.norm(a @ v - wr[i] * v)))
            i += 1
            continue
        if wi[i] < 0 or i + 1 >= n or wi[i + 1] != -wi[i] or wr[i + 1] != wr[i]:
            problems.append("pair at %d out of order: %s %s" % (i, wi[i:i + 2], wr[i:i + 2]))
            i += 1
            continue
        v = z[:, i] + 1j * z[:, i + 1]
        if abs(np.sum(z[:, i] ** 2 + z[:, i + 1] ** 2) - 1.0) > 1e-12:
            problems.append("pair %d has norm %g" % (i, np.sqrt(np.sum(z[:, i] ** 2 + z[:, i + 1] ** 2))))
        if np.linalg.norm(a @ v - lam[i] * v) > 1e-9 * scale:
            problems.append("pair %d residual %g" % (i, np.linalg.norm(a @ v - lam[i] * v)))
        i += 2
    return problems


def main():
    rng = np.random.default_rng(19720814)
    mats = cases(rng)
    nan = rng.standard_normal((9, 9))
    nan[4, 3] = np.nan
    text = "".join("%d\n%s\n" % (a.shape[0], " ".join(repr(float(x)) for x in a.ravel())) for a in mats + [nan])
    res = subprocess.run([sys.argv[1]], input=text, capture_output=True, text=True, timeout=100)
    if res.returncode != 0:
        print("probe failed:", res.returncode, res.stderr)
        return 1
    lines = res.stdout.split("\n")
    failures = 0
    pos = 0
    found = {}
    for idx, a in enumerate(mats + [nan]):
        n = a.shape[0]
        code = int(lines[pos])
        wr = np.array(lines[pos + 1].split(), float)
        wi = np.array(lines[pos + 2].split(), float)
        z = np.array(lines[pos + 3].split(), float).reshape(n, n)
        pos += 4
        found[idx] = (code, wr + 1j * wi)
        problems = (["result %d, not 34" % code] if code != 34 else []) if a is nan else check(idx, a, code, wr, wi, z)
        if problems:
            failures += 1
            print("case %d (%dx%d): %s" % (idx, n, n, "; ".join(problems[:4])))
    print("%d matrices, %d failed (numpy)" % (len(mats) + 1, failures))
    if failures:
        return 1

    # the second oracle: Octave's unbalanced eig on the same 9 x 9 matrices
    nine = [idx for idx, a in enumerate(mats) if a.shape[0] == 9]
    ref = octave_eigenvalues([mats[idx] for idx in nine])
    if ref is None:
        print("skipped: octave-cli is missing (the numpy comparison passed)")
        return 77
    for row, idx in enumerate(nine):
        code, lam = found[idx]
        missing = multiset_mismatch(lam, ref[row], max(1.0, np.linalg.norm(mats[idx])))
        if code != 0 or missing:
            failures += 1
            print("case %d (9x9) against Octave: result %d; %s" % (idx, code, missing[:4]))
    print("%d matrices of 9 x 9 against Octave, %d failed" % (len(nine), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
