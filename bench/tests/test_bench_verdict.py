"""The verdict of scripts/run-main.sh --bench (bench/bench_verdict.py) over
canned benchmark output: the worst wake-up and each model's longest step put
against the rig's 0.1 s step and 1 ms, the steps lost by step with the time
the hypervisor took beside them, a summary line it cannot read said, not
dropped; and a benchmark's own summary line read as it prints it. Usage:
test_bench_verdict.py BENCH_MPC_UNCONSTRAINED (the built program)."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # nothing of a run lands in the checkout
sys.path.insert(0, os.path.dirname(HERE))
import bench_verdict  # noqa: E402

UNCONSTRAINED = sys.argv[1] if len(sys.argv) > 1 else None
del sys.argv[1:]

# The lines of a run as the benchmarks print them, with their other lines and a program's stray line between.
OUTPUT = """=== bench_tick_latency ===
bench_tick_latency on CPUs 0-2: its own, from the computer's CPU pool (no other machine runs there)
IRQ 0 tick -> InterruptWait  samples   2000  median     12.1 us  p99     40.2 us  max    120.5 us
summary: wake-up 120.5 us | bench_tick_latency, IRQ 0 tick -> InterruptWait, 1000 us period
summary: bare-sleep 95.0 us | bench_tick_latency, bare clock_nanosleep, 1000 us period
bench_tick_latency: every property checked held
=== bench_pacing ===
XeloCommUtil.cpp: Creating shared memory named: XELORT
summary: wake-up 310.0 us | bench_pacing round 1, 1000 us (default), spin tick 50 us
summary: lost 2 of 10002 at 1000 us, hypervisor 0 ms | bench_pacing round 1, 1000 us (default), spin tick 50 us
summary: wake-up 3834.2 us | bench_pacing round 1, 100 us (default), spin 50 us
summary: lost 51 of 100051 at 100 us, hypervisor 110 ms | bench_pacing round 1, 100 us (default), spin 50 us
summary: lost 4 of 10004 at 1000 us, hypervisor 20 ms | bench_pacing round 1, 1000 us (tick source sleeps only), spin none
summary: lost 0 of 500001 at 20 us, hypervisor 0 ms | bench_pacing round 1, 20 us (default), spin whole step
summary: bare-sleep 40.0 us | bench_pacing round 1, cyclictest at 1000 us
bench_pacing: every property checked held
=== bench_mpc_model ===
summary: model-step 21.5 us | bench_mpc_model, the MPC test model's MdlOutputs + MdlUpdate on the rig
=== bench_mpc_unconstrained ===
worst step 892.1 us: 0.89 % of the 0.1 s step
summary: model-step 892.1 us | bench_mpc_unconstrained, the unconstrained-MPC block's outputs call
=== bench_kvt_pacing ===
summary: lost 3 of 1003 at 5000 us, hypervisor 0 ms | bench_kvt_pacing, KVT card, 5.0 ms
"""


def verdict_of(text):
    return bench_verdict.verdict(bench_verdict.read(text.splitlines(True)))


class Verdict(unittest.TestCase):
    def test_the_worst_figures_against_both_steps(self):
        lines = verdict_of(OUTPUT)
        self.assertIn("worst wake-up of a paced wait: 3834.2 us (bench_pacing round 1, 100 us (default), spin 50 us): "
                      "3.8 % of the 0.1 s step, 383.4 % of 1 ms", lines)
        self.assertIn("  beside it the worst of a bare clock_nanosleep on the benchmarks' CPUs: 95.0 us "
                      "(bench_tick_latency, bare clock_nanosleep, 1000 us period)", lines)
        # every model, the longest first
        models = [l for l in lines if l.startswith("longest model step:")]
        self.assertEqual(["longest model step: 892.1 us (bench_mpc_unconstrained, the unconstrained-MPC block's "
                          "outputs call): 0.9 % of the 0.1 s step, 89.2 % of 1 ms",
                          "longest model step: 21.5 us (bench_mpc_model, the MPC test model's MdlOutputs + MdlUpdate "
                          "on the rig): 0.0 % of the 0.1 s step, 2.1 % of 1 ms"], models)
        # the worst wake-up with each model's longest step, against each step
        rig = lines.index("at the rig's 0.1 s step (a step whose wake-up and work pass it makes the next one late):")
        fast = lines.index("at 1 ms (a step whose wake-up and work pass it makes the next one late):")
        self.assertIn("  worst wake-up + longest step of bench_mpc_unconstrained: 4726.3 us, 4.7 % of the rig's 0.1 s "
                      "step: fits, 95.3 % of the step to spare", lines[rig:fast])
        self.assertIn("  no pacing figure ran at this step", lines[rig:fast])
        self.assertIn("  worst wake-up + longest step of bench_mpc_model: 3855.7 us, 385.6 % of 1 ms: does not fit, "
                      "steps would run late or be lost", lines[fast:])
        self.assertIn("in short: at the rig's 0.1 s step: fits for bench_mpc_unconstrained, bench_mpc_model; at 1 ms: "
                      "does not fit for bench_mpc_unconstrained, bench_mpc_model, 6 steps were lost at it.", lines)

    def test_steps_lost_by_step_with_the_hypervisors_time_beside_them(self):
        lines = verdict_of(OUTPUT)
        self.assertIn("steps lost: 6 of 20006 deadlines at 1 ms; 51 of 600052 deadlines at steps below 1 ms; "
                      "3 of 1003 deadlines at steps above 1 ms; 55 of them while the hypervisor took time from the "
                      "CPUs", lines)
        lost = [l for l in lines if l.startswith("  ") and " lost at " in l]
        self.assertEqual([
            "  2 lost at 1000 us (bench_pacing round 1, 1000 us (default), spin tick 50 us): the hypervisor took "
            "nothing meanwhile",
            "  51 lost at 100 us (bench_pacing round 1, 100 us (default), spin 50 us): the hypervisor took 110 ms "
            "meanwhile",
            "  4 lost at 1000 us (bench_pacing round 1, 1000 us (tick source sleeps only), spin none): the hypervisor "
            "took 20 ms meanwhile",
            "  3 lost at 5000 us (bench_kvt_pacing, KVT card, 5.0 ms): the hypervisor took nothing meanwhile"], lost)
        self.assertIn("  measured at this step: 6 of 20006 deadlines lost (4 while the hypervisor took time)", lines)
        self.assertTrue(lines[-1].startswith("55 of the steps lost came while the hypervisor took time"), lines[-1])

    def test_where_a_wake_up_and_a_step_fit_a_step(self):
        # (worst wake-up us, model step us, fits at 1 ms)
        for wake, step, fits in ((400.0, 599.0, True), (400.0, 600.0, False), (0.5, 1200.0, False)):
            with self.subTest(wake=wake, step=step):
                text = ("summary: wake-up %.1f us | w\nsummary: model-step %.1f us | m, a model\n" % (wake, step))
                lines = verdict_of(text)
                fast = lines.index("at 1 ms (a step whose wake-up and work pass it makes the next one late):")
                self.assertEqual(fits, ": fits, " in lines[fast + 1], lines[fast + 1])
                self.assertIn("at 1 ms: %s for m" % ("fits" if fits else "does not fit"), lines[-1])

    def test_missing_figures_and_unread_lines_are_said(self):
        lines = verdict_of("no summary here\nsummary: wake-up fast | bench_x\n")
        self.assertIn("worst wake-up of a paced wait: no figure taken", lines)
        self.assertIn("longest model step: no figure taken", lines)
        self.assertIn("steps lost: no figure taken", lines)
        self.assertIn("  nothing to put against it", lines)
        self.assertIn("(a summary line not read: summary: wake-up fast | bench_x)", lines)
        # a wake-up with no model step is still put against each step
        lines = verdict_of("summary: wake-up 1500.0 us | w\n")
        self.assertIn("  worst wake-up + no model step: 1500.0 us, 150.0 % of 1 ms: does not fit, steps would run late "
                      "or be lost", lines)

    def test_the_command_reads_a_file_and_refuses_a_missing_one(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bench.out")
            with open(path, "w") as f:
                f.write(OUTPUT)
            script = os.path.join(os.path.dirname(HERE), "bench_verdict.py")
            r = subprocess.run([sys.executable, script, path], capture_output=True, text=True, timeout=30)
            self.assertEqual(0, r.returncode, r.stderr)
            self.assertEqual("\n".join(verdict_of(OUTPUT)) + "\n", r.stdout)
            r = subprocess.run([sys.executable, script, os.path.join(d, "none")], capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(1, r.returncode)
            self.assertIn("bench_verdict.py: ", r.stderr)

    @unittest.skipUnless(UNCONSTRAINED, "no bench_mpc_unconstrained given")
    def test_a_benchmarks_summary_line_is_read_as_it_prints_it(self):
        r = subprocess.run([UNCONSTRAINED, "100"], capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        figures = bench_verdict.read(r.stdout.splitlines(True))
        self.assertEqual([], figures["unread"])
        self.assertEqual(1, len(figures["model-step"]), r.stdout)
        us, where = figures["model-step"][0]
        self.assertGreater(us, 0)
        self.assertTrue(where.startswith("bench_mpc_unconstrained"), where)
        # the same worst step its own line gives
        worst = [l for l in r.stdout.splitlines() if l.startswith("worst step ")]
        self.assertEqual(["worst step %.1f us" % us], [l.split(":")[0] for l in worst])


if __name__ == "__main__":
    unittest.main(verbosity=2)
