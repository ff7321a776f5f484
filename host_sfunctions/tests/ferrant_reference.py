#!/usr/bin/env python3
"""Reference table for ferrant's test: 200 hits of seeded random angles and
demands through the block's rule, written with numpy (cos and sin).

The rule, per thruster k and hit: d = u2[k] - y1_prev[k]; if |d| > 0.1 the
magnitude is x_prev[k] + 0.1 (d >= 0) or x_prev[k] - 0.1 (d < 0), otherwise
it is u2[k]; y2[2k] = y1[k] cos(u1[k]), y2[2k+1] = y1[k] sin(u1[k]). The
states and the previous output start at 0 and both hold the last magnitude.

Usage: ferrant_reference.py            regenerate data/ferrant_random.txt
       ferrant_reference.py --check    regenerate in memory and compare with
                                       the committed table (exit 1 on a mismatch)
Exits 77 (skipped) when numpy cannot be imported.

Table format, one record per hit, numbers as %.17g:
  hit K
  u1 8 values / u2 8 values / y1 8 values / y2 16 values
  end
"""
import os
import sys

try:
    import numpy as np
except ImportError as e:
    print("ferrant_reference: %s; nothing regenerated" % e)
    sys.exit(77)

HITS = 200
LIMIT = 0.1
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


def main():
    text = table()
    if len(sys.argv) > 1 and sys.argv[1] == "--check":
        with open(TABLE) as f:
            if f.read() != text:
                print("ferrant_reference: %s differs from a fresh run" % TABLE)
                return 1
        print("ferrant_reference: %s matches" % TABLE)
        return 0
    with open(TABLE, "w") as f:
        f.write(text)
    print("ferrant_reference: wrote %s" % TABLE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
