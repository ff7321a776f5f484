"""End to end: a rig engineer's day with the MPC test model's program on the
simulated rig, in one run.

The program is started as on the rig: by the loader stand-in in auto-run
(no controller, no host waited for), its 0.1 s step scaled by TimeFactor 0.1
to 10 ms steps, acquisition group 1 with frames of N samples, and
MAX_OVERRUNS=0 (every overrun counted, none stopping the run). Then, over
real loopback sockets:
- a first host pauses and runs the model again at the step in force, asks
  to log group 1 to "../bad.mat" (refused, and told so), then to a good
  MAT-file, and leaves;
- a process of the test stops the program for 3 ms (SIGSTOP, SIGCONT) every
  100 ms for 10 s while five stray connections come and go on the host ports
  (closing without a byte, after 2 bytes, after 4 KiB of random bytes, after
  a header of length 0x7fffffff, one to the send port), each followed by a
  host that must get the answer to its feedback request and the feedback and
  notification of a pause and of a run; once the last of them has run the
  model again, the process stops it once for 50 ms;
- a last host stops the logging, pauses the model and resets it.

Every pause reports the overrun count and the count of steps lost to late
steps so far. It passes when the run went on without an error status and
ended with 0, every host saw what it asked for, the MAT-file has a column
for each step logged and for no other, and in each run between two pauses
the program's count of steps lost covers every step the wall clock says was
lost: the real-time memory's step counter against the clock, from a step
start after the first ten status periods of the run to one just before the
pause that ends it, against the difference of the counts the two pauses
reported. It prints its figures (steps lost, overruns, columns, the stops'
lengths).

    python3 test_e2e_rig_day.py PROGRAM WATCHDOG
"""
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import host_standin as hs  # noqa: E402
from mpc_session import StepCounter  # noqa: E402
from test_e2e_acquisition import wait_message  # noqa: E402
from test_e2e_host_comes_and_goes import STRAYS, stray  # noqa: E402

PROGRAM = WATCHDOG = None
MODEL_STEP = 0.1       # the model's own step, on the command line
TIME_FACTOR = 0.1      # auto-run scales the step by it
STEP = MODEL_STEP * TIME_FACTOR
N = 20                 # samples of a frame of group 1
STATUS_PERIOD = 1      # steps between status updates of a program that runs alone
MAT, VARIABLE = "day.mat", "day"
ROWS = 19              # the time and the console send block's 18 signals
PAUSES = (0.1, 0.003, 10.0, 0.05)  # every 0.1 s a 3 ms stop, for 10 s; then one of 50 ms
SHARP = 0.001          # a step start is read within 1 ms of it: the two reads err by less than half a step
# (such a read needs the test's thread on its CPU at a step's start: its bound is wide)


def hold_program(pid, period, length, seconds, last):
    """Stops process pid for `length` s every `period` s for `seconds` s, then, once a line
    comes on its input, once for `last` s, timed on the monotonic clock (the stimulus of the
    test: these sleeps are the pauses); prints the length of each stop, as JSON."""
    try:  # on time while the machine is busy (the test's CPUs are its own)
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(50))
    except OSError:
        pass
    lengths = []

    def stop_for(s):
        t0 = time.monotonic()
        os.kill(pid, signal.SIGSTOP)
        while time.monotonic() - t0 < s:
            time.sleep(max(0.0, s - (time.monotonic() - t0)))
        os.kill(pid, signal.SIGCONT)
        lengths.append(time.monotonic() - t0)

    start = time.monotonic()
    for k in range(round(seconds / period)):
        while time.monotonic() < start + k * period:
            time.sleep(start + k * period - time.monotonic())
        stop_for(length)
    sys.stdin.readline()
    stop_for(last)
    print(json.dumps(lengths))


class AutoRun:
    """The program started by the loader stand-in as on the rig, in auto-run: its pid, its
    host ports and its step counter."""

    def __init__(self, env):
        self.env = env
        self.loader = self.counter = None
        self.output = ""

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="xelo_e2e_rig_day_")
        root = e2e_support.install_root(self.tmp, WATCHDOG)
        cmd = [sys.executable, os.path.join(TOOLS, "loader_standin.py"), "--model", "tessikmpcna1",
               "--controller", "127.0.0.1:9",  # auto-run reports to no controller
               "--subsystem", "1:rt1:" + PROGRAM, "--step", str(MODEL_STEP), "--mode", "2",
               "--workdir", self.tmp, "--timeout", "150", "--env", "QNXNTO_XELORT_ROOT=" + root + "/"]
        for k, v in self.env.items():
            cmd += ["--env", "%s=%s" % (k, v)]
        self.loader = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            self.pid = e2e_support.loader_child(self.loader)
            self.ports = hs.find_registry_ports(pid=self.pid, timeout=30)
            self.counter = StepCounter(self.pid)
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def wait_step(self, step, timeout=20):
        """True once the step counter reaches step."""
        deadline = time.monotonic() + timeout
        while self.counter.read() < step:
            if time.monotonic() > deadline or self.loader.poll() is not None:
                return False
            time.sleep(0.005)
        return True

    def log(self):
        return e2e_support.model_log(self.tmp, "tessikmpcna1")

    def __exit__(self, *exc):
        try:
            if self.counter:
                self.counter.close()
        finally:
            self.output += e2e_support.end_loader(self.loader, self.tmp, bool(exc and exc[0] is not None))
        return False


class RigDay(unittest.TestCase):
    maxDiff = None

    def pause(self, link, counter, who):
        """Pauses the model: the pause's feedback, its notification and the counts it reports.
        (step at the pause, overruns so far, steps lost so far)."""
        since = link.mark()
        rv = link.pause()
        self.assertIsNotNone(link.wait_feedback(hs.SYS_PAUSE, rv, 10, since), "%s: no answer to the pause" % who)
        self.assertIsNotNone(link.wait_notification(7, 10, since), "%s: no notification of the pause" % who)
        total = wait_message(link, since, "Total of", "detected")
        self.assertIsNotNone(total, "%s: no overrun count at the pause" % who)
        lost = wait_message(link, since, "Total of", "lost to late steps.")
        self.assertIsNotNone(lost, "%s: no count of steps lost at the pause" % who)
        return (counter.read(), int(re.search(r"Total of (\d+) Overrun", total).group(1)),
                int(re.search(r"Total of (\d+) steps? lost", lost).group(1)))

    def run_again(self, link, who):
        """Runs the model again at the step in force: the run's feedback and notification."""
        since = link.mark()
        rv = link.run(STEP)
        self.assertIsNotNone(link.wait_feedback(hs.SYS_EXECUTE, rv, 10, since), "%s: no answer to the run" % who)
        self.assertIsNotNone(link.wait_notification(9, 10, since), "%s: no notification of the run" % who)

    def window_start(self, rig, paused_at):
        """A step start after the first ten status periods of the run from the pause at step
        paused_at, where the steps counted from outside begin: (clock, counter)."""
        self.assertTrue(rig.wait_step(paused_at + 10 * STATUS_PERIOD + 2), "the run does not go on")
        return rig.counter.step_start(timeout=20, sharp=SHARP)

    def log_to_file(self, link, path, *answer):
        """Asks for group 1 to be logged to the MAT-file path (None: logging stops) and waits
        for the target's message that holds every part of answer."""
        since = link.mark()
        link.probe(0, [hs.probe_record(hs.PROBE_FILE, 1, path, VARIABLE)] if path else
                   [hs.probe_record(hs.PROBE_FILE, 0, "", "")])
        self.assertIsNotNone(wait_message(link, since, *answer), e2e_support.messages_since(link, since))

    def test_a_day_at_the_rig(self):
        env = {"XELO_SIM_RIG": "1", "XeLoAuToRuN": "RECONNECT", "TimeFactor": str(TIME_FACTOR),
               "AcquisitionMemory": "0,%d" % N, "MAX_OVERRUNS": "0", "WATCHDOG": "5000"}
        with AutoRun(env) as rig:
            counter = rig.counter
            counter.step_start(timeout=20)  # it runs by itself
            mat = os.path.join(rig.tmp, MAT)

            # The runs between two pauses: [(clock, counter) at a step start after the run's
            # first ten status periods, (clock, counter) at one just before the pause that
            # ends it, (overruns, steps lost) reported at the pause before it and at that pause].
            windows = []

            # the first host: pause, run at the step in force, a refused name, then a good one
            link = hs.HostLink()
            link.connect(*rig.ports, timeout=20)
            link.probe(0, [hs.probe_record(hs.PROBE_SAMPLES, N)])
            paused_at, *counts_before = self.pause(link, counter, "the first host")
            self.run_again(link, "the first host")
            begun = self.window_start(rig, paused_at)
            self.log_to_file(link, "../bad.mat", "ERROR", "bad.mat", "'..'")
            on_at = counter.read()
            self.log_to_file(link, MAT, "Open file done", mat)
            open_at = counter.read()
            self.assertTrue(link.leave(), "the first host's session did not end in order")

            holder = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hold", str(rig.pid)] +
                                      [str(v) for v in PAUSES], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
            try:
                for kind in STRAYS:
                    stray(rig.ports, kind)
                    who = "the host after a stray connection %s" % kind
                    link = hs.HostLink()
                    try:
                        link.connect(*rig.ports, timeout=10)
                        since = link.mark()
                        rv = link.request_feedback()
                        self.assertIsNotNone(link.wait_feedback(hs.SYS_FEEDBACK_REQUEST, rv, 10, since),
                                             "%s: no answer to its feedback request" % who)
                        ended = counter.step_start(timeout=20, sharp=SHARP)
                        paused_at, *counts = self.pause(link, counter, who)
                        windows.append((begun, ended, counts_before, counts))
                        counts_before = counts
                        self.run_again(link, who)
                        self.assertTrue(link.leave(), "%s: its session did not end in order" % who)
                    finally:
                        link.close()
                    begun = self.window_start(rig, paused_at)
                # the 50 ms stop falls in the last run, which the last host's pause ends
                out, _ = holder.communicate(input="\n", timeout=60)
            finally:
                if holder.poll() is None:
                    holder.kill()
                    holder.wait()
            lengths = json.loads(out)

            # the last host: logging off, pause (with the overrun count), reset
            link = hs.HostLink()
            link.connect(*rig.ports, timeout=20)
            off_asked = counter.read()
            self.log_to_file(link, None, "Close file done", mat)
            off_at = counter.read()
            ended = counter.step_start(timeout=20, sharp=SHARP)
            _, *counts = self.pause(link, counter, "the last host")
            windows.append((begun, ended, counts_before, counts))
            overruns = counts[0]
            since = link.mark()
            link.reset()  # answered at the close (its feedback carries the subsystem count)
            self.assertIsNotNone(link.wait_feedback(hs.SYS_RESET, None, 30, since), "no answer to the reset")
            self.assertTrue(link.wait_closed(30), "the target did not close after the reset")
            link.close()
            rig.output += e2e_support.finish_loader(rig.loader, 30)
            log = rig.log()
            self.assertEqual(0, rig.loader.returncode, rig.output)
            self.assertIn("SYS_CALC_STEP = %f" % STEP, log)
            self.assertNotIn("ERROR_STATUS", log)

            name, rows, cols, values = hs.read_mat_file(mat)[0]
            self.assertEqual((name, rows), (VARIABLE, ROWS))
            self.assertEqual(os.path.getsize(mat), 20 + len(VARIABLE) + 1 + 8 * rows * cols,
                             "nothing behind the columns")
            steps = [round(values[c * rows] / MODEL_STEP) for c in range(cols)]
            # per run: steps counted from outside, over how long, steps the clock says were lost,
            # steps lost and overruns the program counted
            runs = [(round(last - first), end - start, round((end - start) / STEP) - round(last - first),
                     after[1] - before[1], after[0] - before[0])
                    for (start, first), (end, last), before, after in windows]
            print("figures: runs between pauses (steps from outside over s: lost, lost by the program, overruns): "
                  "%s; %d overruns "
                  "in all; MAT-file: %d columns, steps %d to %d (asked from step %d, open at %d, off asked at "
                  "%d, closed at %d); stops: %d of %.2f to %.2f ms (median %.2f), then one of %.2f ms"
                  % ("; ".join("%d over %.2f: %d, %d, %d" % r for r in runs), overruns, cols, steps[0], steps[-1],
                     on_at, open_at, off_asked, off_at, len(lengths) - 1, 1e3 * min(lengths[:-1]),
                     1e3 * max(lengths[:-1]), 1e3 * statistics.median(lengths[:-1]), 1e3 * lengths[-1]),
                  flush=True)
            # every step from the file's open to the off, each once: the frame under way when the
            # off comes is completed
            self.assertEqual(list(range(steps[0], steps[0] + cols)), steps, "one column a step logged, in order")
            self.assertTrue(on_at < steps[0] <= open_at + 2, "the file begins when its open is done")
            self.assertTrue(off_asked <= steps[-1] <= off_at, "the file ends with the step of its off")
            self.assertGreater(runs[-1][2], 0,
                               "a 50 ms stop at 10 ms steps loses steps: the count from outside saw none")
            for k, (_, _, lost, counted, _) in enumerate(runs):
                self.assertGreaterEqual(counted, lost, "run %d between pauses: steps lost the program did not count" % k)
        self.assertEqual([], [n for n in os.listdir("/dev/shm") if "tessikmpcna1" in n or n == "XELORT"])


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--hold":
        hold_program(int(sys.argv[2]), *(float(v) for v in sys.argv[3:7]))
        sys.exit(0)
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, WATCHDOG = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
