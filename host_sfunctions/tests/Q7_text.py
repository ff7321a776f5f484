#!/usr/bin/env python3
"""Q7 through the simulink_standin program: every hit's printed text equals
Python's "".join("\\n %e" % v for v in M) over the 25 values of the table,
and the output is the table's first 16 values with the guard words intact
(the stand-in fails a hit that overwrites them).

Usage: Q7_text.py SIMULINK_STANDIN Q7_LIBRARY
(windows_run.py applies its check to the Windows build's output.)
"""
import subprocess
import sys

M = [2.2664, 0.2226, 0, 0, 0.2226,
     2.186, 0, 0, 0, 0,
     2.2664, 0.2226, 0, 0, 0.2226,
     2.186, 0, 0, 0, 0,
     0, 0, 0, 0, 0]
HITS = 4


def check(out, value=float):
    """None when the stand-in's output is HITS hits of Q7, else what is
    wrong; value turns a printed output value into its double."""
    expected_text = "".join("\n %e" % v for v in M)
    expected_output = M[:16]
    first, _, rest = out.partition("\n")
    if first != "sizes params 0 cont 0 disc 0 inputs - outputs 16 sample 1 offset 0 options 0x20080002":
        return "unexpected sizes line: %r" % first
    for k in range(HITS):
        head = "hit %d %d\ntext %d\n" % (k, k, len(expected_text))
        if not rest.startswith(head):
            return "hit %d: expected %r, got %r" % (k, head, rest[:60])
        rest = rest[len(head):]
        text, rest = rest[:len(expected_text)], rest[len(expected_text):]
        if text != expected_text:
            return "hit %d: printed %r, expected %r" % (k, text, expected_text)
        line, _, rest = rest[1:].partition("\n")
        values = [value(v) for v in line.split()[2:]]
        if line.split()[:2] != ["output", "0"] or values != expected_output:
            return "hit %d: output %r, expected %r" % (k, line, expected_output)
    if rest:
        return "trailing output: %r" % rest
    return None


def main():
    standin, library = sys.argv[1], sys.argv[2]
    run = subprocess.run([standin, "--hits", str(HITS), library], capture_output=True, timeout=60)
    if run.returncode != 0:
        print("simulink_standin failed (%d): %s" % (run.returncode, run.stderr.decode()))
        return 1
    problem = check(run.stdout.decode())
    if problem:
        print(problem)
        return 1
    print("Q7: %d hits, each printed the 25 values and output the 16" % HITS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
