#!/usr/bin/env python3
"""Reference table for ferrant's test: 200 hits of seeded random angles and
demands through the block's rule, written with numpy (cos and sin).

The rule, per thruster k and hit: d = u2[k] - y1_prev[k]; if |d| > 0.1 the
magnitude is x_prev[k] + 0.1 (d >= 0) or x_prev[k] - 0.1 (d < 0), otherwise
it is u2[k]; y2[2k] = y1[k] cos(u1[k]), y2[2k+1] = y1[k] sin(u1[k]). The
states and the previous output start at 0 and both hold the last magnitude.

Usage: ferrant_reference.py            regenerate data/ferrant_random.txt
       ferrant_reference.py --check    regenerate in memory on each code path
                                       of cos and sin this machine offers and
                                       compare with the committed table (exit
                                       1 on a mismatch)
       ferrant_reference.py --print    write a fresh table to standard output
Exits 77 (skipped) when numpy cannot be imported.

What the check compares. The generator's draws (PCG64 bits scaled and
shifted) and the rule's sums and comparisons give the same bits on every
x86-64 CPU: the u1, u2 and y1 rows must match to the last digit. The y2 rows
come from numpy's cos and sin, which follow the CPU: without AVX512F they are
glibc's, which takes its FMA or its SSE2 code by the CPU, and with AVX512F
numpy has code of its own; tables made on two such machines differ in the
last bits (the committed one and an AVX2 machine's by up to 3 ulp). numpy
holds its float64 cos and sin within 4 ulp on every code path (the tolerance
of its own accuracy tests), so two machines' cosines are at most 8 ulp,
8 * 2^-52 of their value, apart; times y1 that is at most 16 ulp of the
product (whose ulp can be as small as 2^-53 of it), and the two roundings of
the products add one: Y2_ULPS. A change of the rule (the limit, a sign, cos
for sin) moves y1 or y2 by far more. The check makes the table on every
code path of cos and sin this machine offers (code_paths), not only on the
one numpy picks, so that a table or a bound that holds only where it was
made fails here too.

Table format, one record per hit, numbers as %.17g:
  hit K
  u1 8 values / u2 8 values / y1 8 values / y2 16 values
  end
"""
import os
import struct
import subprocess
import sys

try:
    import numpy as np
except ImportError as e:
    print("ferrant_reference: %s; nothing regenerated" % e)
    sys.exit(77)

HITS = 200
LIMIT = 0.1
Y2_ULPS = 17  # see "What the check compares" above
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "ferrant_random.txt")


def row(name, values):
    return name + " " + " ".join("%.17g" % v for v in values) + "\n"


def table():
    rng = np.random.default_rng(20240917)
    demand = np.zeros(8)
    y1 = np.zeros(8)
    out = []
    for k in range(HITS):
        # Mostly small moves (taken at once), now and then a jump (rate-limited).
        jump = rng.random(8) < 0.3
        demand = np.where(jump, rng.uniform(-1.5, 1.5, 8), demand + rng.uniform(-0.08, 0.08, 8))
        u1 = rng.uniform(-np.pi, np.pi, 8)
        d = demand - y1
        y1 = np.where(np.abs(d) > LIMIT, np.where(d >= 0, y1 + LIMIT, y1 - LIMIT), demand)
        y2 = np.empty(16)
        y2[0::2] = y1 * np.cos(u1)
        y2[1::2] = y1 * np.sin(u1)
        out.append("hit %d\n" % k + row("u1", u1) + row("u2", demand) + row("y1", y1) + row("y2", y2) + "end\n")
    return "".join(out)


def ordinal(v):
    """v's place among the doubles: neighbours are 1 apart, -0 and +0 are one."""
    i = struct.unpack("<q", struct.pack("<d", v))[0]
    return i if i >= 0 else -(i & 0x7FFFFFFFFFFFFFFF)


def compare(committed, fresh):
    """(None, or what differs first; the largest gap of a y2 value in ulps)."""
    a, b = committed.splitlines(), fresh.splitlines()
    if len(a) != len(b):
        return "%d lines, a fresh run %d" % (len(a), len(b)), 0
    hit, worst = "", 0
    for n, (old, new) in enumerate(zip(a, b), 1):
        tag = old.split(" ", 1)[0]
        if tag == "hit":
            hit = old
        if old == new:
            continue
        where = "line %d (%s)" % (n, hit)
        if tag != "y2" or not new.startswith("y2 "):
            return "%s: %r, a fresh run %r" % (where, old[:100], new[:100]), worst
        olds, news = old.split()[1:], new.split()[1:]
        if len(olds) != len(news):
            return "%s: %d y2 values, a fresh run %d" % (where, len(olds), len(news)), worst
        for i, (x, y) in enumerate(zip(olds, news)):
            try:
                gap = abs(ordinal(float(x)) - ordinal(float(y)))
            except ValueError:
                return "%s, y2[%d]: %r, a fresh run %r" % (where, i, x, y), worst
            worst = max(worst, gap)
            if gap > Y2_ULPS:
                return ("%s, y2[%d]: %s, a fresh run %s: %d ulp apart, more than %d" %
                        (where, i, x, y, gap, Y2_ULPS)), worst
    return None, worst


def code_paths():
    """(name, environment changes) of each cos and sin this machine can run
    the table with: numpy's own choice by the CPU; numpy kept off its AVX512
    code, so that its cos and sin are glibc's, which take their FMA code;
    and numpy off its AVX512, AVX2 and FMA code with glibc kept to its SSE2
    code. A path is left out when the CPU lacks what it turns off; only
    features numpy dispatches on and this CPU has are named (numpy refuses
    others)."""
    try:
        from numpy.core._multiarray_umath import __cpu_dispatch__, __cpu_features__
    except ImportError:  # a numpy that does not tell: its own choice only
        return [("numpy's choice", {})]
    have = [f for f in __cpu_dispatch__ if __cpu_features__.get(f)]
    avx512 = [f for f in have if f.startswith("AVX512")]
    fma = [f for f in have if f in ("AVX2", "FMA3")]
    paths = [("numpy's choice", {})]
    if avx512:
        paths.append(("glibc's cos and sin", {"NPY_DISABLE_CPU_FEATURES": " ".join(avx512)}))
    if fma:
        tunables = os.environ.get("GLIBC_TUNABLES")
        hwcaps = "glibc.cpu.hwcaps=-AVX2,-FMA"
        paths.append(("glibc's SSE2 cos and sin", {"NPY_DISABLE_CPU_FEATURES": " ".join(avx512 + fma),
                                                   "GLIBC_TUNABLES": tunables + ":" + hwcaps if tunables else hwcaps}))
    return paths


def fresh_table(changes):
    """The table this script makes in a child run with the environment
    changed; None and why when the child fails."""
    env = dict(os.environ, **changes)
    try:
        r = subprocess.run([sys.executable, os.path.abspath(__file__), "--print"], env=env, capture_output=True,
                           text=True, timeout=60)
    except subprocess.TimeoutExpired:
        return None, "no table within 60 s"
    if r.returncode != 0:
        return None, "exit %d: %s" % (r.returncode, (r.stdout + r.stderr).strip()[-300:])
    return r.stdout, None


def check():
    """The committed table against a fresh run on each code path: 0 when
    every one matches, 1 at the first that does not."""
    with open(TABLE) as f:
        committed = f.read()
    for name, changes in code_paths():
        if changes:
            text, error = fresh_table(changes)
            if error:
                print("ferrant_reference: %s (%s): %s" % (name, " ".join("%s=%s" % kv for kv in changes.items()), error))
                return 1
        else:
            text = table()
        problem, worst = compare(committed, text)
        if problem:
            print("ferrant_reference: %s differs from a fresh run with %s at %s" % (TABLE, name, problem))
            return 1
        print("ferrant_reference: %s matches a fresh run with %s (u1, u2, y1 exactly; y2 within %d ulp, "
              "at most %d here)" % (TABLE, name, Y2_ULPS, worst))
    return 0


def main():
    if sys.argv[1:] == ["--check"]:
        return check()
    if sys.argv[1:] == ["--print"]:
        sys.stdout.write(table())
        return 0
    if sys.argv[1:]:
        print(next(p for p in __doc__.split("\n\n") if p.startswith("Usage:")))
        return 2
    with open(TABLE, "w") as f:
        f.write(table())
    print("ferrant_reference: wrote %s" % TABLE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
