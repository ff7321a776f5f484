#!/usr/bin/env python3
"""The closing verdict of scripts/run-main.sh --bench: reads the benchmarks'
output (their "summary:" lines, bench/bench_check.h) and puts the worst
wake-up of a paced step, the longest step of each model and the steps lost
against the rig's 0.1 s step and against 1 ms, naming the figure each comes
from, and the steps lost beside the time the hypervisor took meanwhile (a
coincidence in time, not a proof of their cause). The figures are the
machine's, just taken: the verdict judges nothing else and changes no status.

Usage: bench_verdict.py OUTPUT (a file of the benchmarks' output; - for the
standard input)."""
import argparse
import re
import sys

RIG_STEP_US = 100000.0  # the rig's 0.1 s step
FAST_STEP_US = 1000.0

US = re.compile(r"^summary: (wake-up|bare-sleep|model-step) (\d+(?:\.\d*)?) us \| (.+)$")
LOST = re.compile(r"^summary: lost (\d+) of (\d+) at (\d+(?:\.\d*)?) us, hypervisor (\d+(?:\.\d*)?) ms \| (.+)$")


def read(lines):
    """The summary lines of a benchmark output: {"wake-up": [(us, where)], "bare-sleep": [...],
    "model-step": [...], "lost": [(lost, deadlines, step_us, stolen_ms, where)], "unread": [line]}."""
    out = {"wake-up": [], "bare-sleep": [], "model-step": [], "lost": [], "unread": []}
    for line in lines:
        line = line.rstrip("\n")
        if not line.startswith("summary:"):
            continue
        m = US.match(line)
        if m:
            out[m.group(1)].append((float(m.group(2)), m.group(3)))
            continue
        m = LOST.match(line)
        if m:
            out["lost"].append((int(m.group(1)), int(m.group(2)), float(m.group(3)), float(m.group(4)), m.group(5)))
            continue
        out["unread"].append(line)
    return out


def share(us, step_us):
    return "%.1f %%" % (100.0 * us / step_us)


def against(us, step_us, name):
    """A total beside a step: its share, and whether it fits."""
    if us < step_us:
        return "%s of %s: fits, %s of the step to spare" % (share(us, step_us), name, share(step_us - us, step_us))
    return "%s of %s: does not fit, steps would run late or be lost" % (share(us, step_us), name)


def verdict(figures):
    """The verdict's lines."""
    out = ["=== verdict: the figures above against the rig's 0.1 s step and against 1 ms ==="]
    wake = max(figures["wake-up"], default=None)
    bare = max(figures["bare-sleep"], default=None)
    models = figures["model-step"]
    if wake:
        out.append("worst wake-up of a paced wait: %.1f us (%s): %s of the 0.1 s step, %s of 1 ms"
                   % (wake[0], wake[1], share(wake[0], RIG_STEP_US), share(wake[0], FAST_STEP_US)))
    else:
        out.append("worst wake-up of a paced wait: no figure taken")
    if bare:
        out.append("  beside it the worst of a bare clock_nanosleep on the benchmarks' CPUs: %.1f us (%s)"
                   % (bare[0], bare[1]))
    for us, where in sorted(models, reverse=True):
        out.append("longest model step: %.1f us (%s): %s of the 0.1 s step, %s of 1 ms"
                   % (us, where, share(us, RIG_STEP_US), share(us, FAST_STEP_US)))
    if not models:
        out.append("longest model step: no figure taken")
    lost = figures["lost"]
    taken = sum(n for n, _, _, ms, _ in lost if ms > 0)
    at_fast = [f for f in lost if f[2] == FAST_STEP_US]
    below = [f for f in lost if f[2] < FAST_STEP_US]
    above = [f for f in lost if f[2] > FAST_STEP_US]
    if lost:
        parts = []
        for name, group in (("at 1 ms", at_fast), ("at steps below 1 ms", below), ("at steps above 1 ms", above)):
            if group:
                parts.append("%d of %d deadlines %s" % (sum(f[0] for f in group), sum(f[1] for f in group), name))
        out.append("steps lost: %s; %d of them while the hypervisor took time from the CPUs"
                   % ("; ".join(parts), taken))
        for n, deadlines, step_us, ms, where in lost:
            if n <= 0:
                continue
            if ms > 0:
                out.append("  %d lost at %.0f us (%s): the hypervisor took %.0f ms meanwhile" % (n, step_us, where, ms))
            else:
                out.append("  %d lost at %.0f us (%s): the hypervisor took nothing meanwhile" % (n, step_us, where))
    else:
        out.append("steps lost: no figure taken")
    # a step whose wake-up and work together pass the step makes the next one late
    short = []
    for step_us, name in ((RIG_STEP_US, "the rig's 0.1 s step"), (FAST_STEP_US, "1 ms")):
        out.append("at %s (a step whose wake-up and work pass it makes the next one late):" % name)
        if not wake and not models:
            out.append("  nothing to put against it")
            continue
        w = wake[0] if wake else 0.0
        holds, passes = [], []
        for us, where in sorted(models, reverse=True) or [(0.0, None)]:
            bench = where.split(",")[0] if where else "the wake-up alone (no model step measured)"
            label = "longest step of " + bench if where else "no model step"
            out.append("  worst wake-up + %s: %.1f us, %s" % (label, w + us, against(w + us, step_us, name)))
            (holds if w + us < step_us else passes).append(bench)
        here = [f for f in lost if f[2] == step_us]
        n = sum(f[0] for f in here)
        if here:
            with_taken = sum(f[0] for f in here if f[3] > 0)
            out.append("  measured at this step: %d of %d deadlines lost%s" % (
                n, sum(f[1] for f in here), " (%d while the hypervisor took time)" % with_taken if n else ""))
        else:
            out.append("  no pacing figure ran at this step")
        what = []
        if holds:
            what.append("fits for " + ", ".join(holds))
        if passes:
            what.append("does not fit for " + ", ".join(passes))
        if n:
            what.append("%d steps were lost at it" % n)
        short.append("at %s: %s" % (name, ", ".join(what)))
    if short:
        out.append("in short: " + "; ".join(short) + ".")
    if taken:
        out.append("%d of the steps lost came while the hypervisor took time from the CPUs: on a virtual machine "
                   "such a loss may be the host's, which no setting inside the machine prevents (a coincidence in "
                   "time, not a proof)." % taken)
    for line in figures["unread"]:
        out.append("(a summary line not read: %s)" % line)
    return out


def main(argv):
    parser = argparse.ArgumentParser(prog="bench_verdict.py",
                                     description="The verdict over the benchmarks' summary lines.")
    parser.add_argument("output", help="a file of the benchmarks' output, - for the standard input")
    args = parser.parse_args(argv)
    try:
        if args.output == "-":
            lines = sys.stdin.readlines()
        else:
            with open(args.output, errors="replace") as f:
                lines = f.readlines()
    except OSError as e:
        print("bench_verdict.py: %s: %s" % (args.output, e.strerror), file=sys.stderr)
        return 1
    print("\n".join(verdict(read(lines))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
