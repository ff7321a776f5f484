"""What the benchmarks print, briefly run: their own lines only (none of the
program's, such as its "Creating shared memory named" lines), the paced
step's figures naming the tick source's spin with the sleep-only figure
beside them, bench_pacing's header giving the CPUs it runs on and its
comparison with cyclictest saying when both waits sleep, and summary lines
the verdict reads (bench/bench_verdict.py). It checks wording, never a
timing. Runs in a machine of its own with CPUs of its own (the benchmarks run
real-time threads and make shared memories). Usage: test_bench_lines.py
BENCH_DIR (the built benchmarks)."""
import os
import pty
import re
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing of a run lands in the checkout
sys.path.insert(0, os.path.dirname(HERE))
import bench_verdict  # noqa: E402

BENCH_DIR = sys.argv[1] if len(sys.argv) > 1 else None
del sys.argv[1:]

# cyclictest's part, so that no rt-tests is needed: a histogram of a few samples where the benchmark reads it
FAKE_CYCLICTEST = """#!/bin/sh
for a in "$@"; do case $a in --histfile=*) f=${a#--histfile=};; esac; done
printf '000010 100\\n000012 50\\n# Histogram Overflows: 00000\\n# Max Latencies: 00030\\n' > "$f"
"""


def cpu_list():
    """This process's CPUs as the benchmarks write them ("0-2,6")."""
    cpus, parts = sorted(os.sched_getaffinity(0)), []
    for c in cpus:
        if parts and parts[-1][1] == c - 1:
            parts[-1][1] = c
        else:
            parts.append([c, c])
    return ",".join("%d-%d" % (a, b) if b > a else "%d" % a for a, b in parts)


@unittest.skipUnless(BENCH_DIR, "no benchmark directory given")
class BenchLines(unittest.TestCase):
    def run_bench(self, argv, env=None):
        """Runs a benchmark with its standard output on a terminal, as a user sees it (a pipe would
        keep a child's buffered lines from showing at all)."""
        base = {k: v for k, v in os.environ.items() if k != "XELO_PACING_SPIN_US"}  # the program's default spin
        master, slave = pty.openpty()
        chunks = []

        def read():
            while True:
                try:
                    data = os.read(master, 4096)
                except OSError:  # every end of the terminal closed
                    break
                if not data:
                    break
                chunks.append(data)

        reader = threading.Thread(target=read)
        with tempfile.TemporaryDirectory() as cwd:  # what a run leaves (bench_mpc_model's system log) goes with it
            try:
                p = subprocess.Popen([os.path.join(BENCH_DIR, argv[0])] + argv[1:], cwd=cwd, stdout=slave,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=dict(base, **(env or {})))
            finally:
                os.close(slave)
            reader.start()
            try:
                _, err = p.communicate(timeout=120)
            finally:
                p.kill()
                reader.join(30)
                os.close(master)
        out = b"".join(chunks).decode(errors="replace").replace("\r\n", "\n")
        return subprocess.CompletedProcess(p.args, p.returncode, out, err.decode(errors="replace"))

    def assert_own_lines(self, r, own):
        for line in r.stdout.splitlines():
            self.assertTrue(any(re.match(p, line) for p in own), "a line not the benchmark's: %r\n%s"
                            % (line, r.stdout))
        figures = bench_verdict.read(r.stdout.splitlines(True))
        self.assertEqual([], figures["unread"])
        return figures

    def test_step_loop(self):
        r = self.run_bench(["bench_step_loop", "1000", "20"])
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        figures = self.assert_own_lines(r, [
            r"bench_step_loop on CPUs ", r"model outputs \+ update, direct ", r"step loop, simulation, monitoring o",
            r"paced step \(mode 2, 1 ms\), tick source spins its last 50 us +samples ",
            r"paced step \(mode 2, 1 ms\), tick source sleeps only +samples ",
            r"bare clock_nanosleep \(FIFO \d+\) +samples ",
            r"median, paced / bare clock_nanosleep: [\d.]+ with the tick source's spin \(it spins where the bare "
            r"loop sleeps\); [\d.]+ sleeping only \(the same wait as the bare loop\)$",
            r"summary: ", r"bench_step_loop: every property checked held$"])
        for label in ("tick source spins its last 50 us", "tick source sleeps only"):
            self.assertIn("paced step (mode 2, 1 ms), " + label, r.stdout)
        self.assertEqual(2, len(figures["wake-up"]), r.stdout)
        self.assertEqual(1, len(figures["bare-sleep"]), r.stdout)

    def test_mpc_model(self):
        r = self.run_bench(["bench_mpc_model", "1000"])
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        figures = self.assert_own_lines(r, [
            r"bench_mpc_model on CPUs ", r"MdlOutputs \+ MdlUpdate on the rig .* worst [\d.]+ us$",
            r"program step, simulation mode 1 ", r"summary: model-step ", r"bench_mpc_model: every property"])
        self.assertEqual(1, len(figures["model-step"]), r.stdout)

    def test_pacing_says_what_it_compares(self):
        with tempfile.TemporaryDirectory() as d:
            fake = os.path.join(d, "cyclictest")
            with open(fake, "w") as f:
                f.write(FAKE_CYCLICTEST)
            os.chmod(fake, 0o755)
            # (step, XELO_PACING_SPIN_US, what each comparison with cyclictest says, in order)
            cases = [
                ("100", "0", ["(the paced wait sleeps to each deadline, no spin: both sleep on the clock)"]),
                ("1000", None, ["(the tick source spins the last 50 us before each tick; cyclictest sleeps: the two "
                                "waits differ)",
                                "(the tick source sleeps to each tick, no spin: both sleep on the clock)"]),
            ]
            for step, spin, said in cases:
                with self.subTest(step=step, spin=spin):
                    env = {"XELO_PACING_SPIN_US": spin} if spin else {}
                    # its status is that of the properties it checks, measured: only its wording is held here
                    r = self.run_bench(["bench_pacing", "--step", step, "1", "1", fake], env)
                    n = len(os.sched_getaffinity(0))
                    self.assertIn(", on %d CPU%s: %s)" % (n, "" if n == 1 else "s", cpu_list()), r.stdout)
                    compared = [l[l.index("("):] for l in r.stdout.splitlines() if " / cyclictest: " in l]
                    self.assertEqual(said, compared, r.stdout)
                    figures = bench_verdict.read(r.stdout.splitlines(True))
                    self.assertEqual([], figures["unread"])
                    self.assertEqual(len(said), len(figures["lost"]), r.stdout)
                    self.assertEqual(len(said), len(figures["wake-up"]), r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
