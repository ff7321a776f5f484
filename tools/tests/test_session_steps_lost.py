"""The main job's session (tools/mpc_session.py) and the program's counts on
one loss: the MPC test model's program stopped (SIGSTOP) for 1 s twice, once
within the first ten steps after the run, where the program counts no
overrun, once later. The session fails on the steps lost by both stops and
says how many of them fell where the program's overrun count leaves them
out; the program's own count of steps lost covers both and agrees with the
clock's within one step; the stop past the grace is one overrun (one late
step), not one a step it lost.

    python3 test_session_steps_lost.py BUILD_DIR
"""
import contextlib
import io
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import mpc_session  # noqa: E402
BUILD = None
STOP = 1.0  # s: 10 steps of 0.1 s


class StepsLost(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xelo_steps_lost_test.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def stop_at(self, s, step, deadline, lengths):
        """The program stopped for STOP s once its step counter reaches step (the stop's length
        as it lasted goes to lengths: the sleep can end late); False when the run never got
        there."""
        while time.monotonic() < deadline and not (s.counter and s.counter.view and s.counter.read() >= step):
            time.sleep(0.002)
        if time.monotonic() >= deadline:
            return False
        t0 = time.monotonic()
        os.kill(s.pid, signal.SIGSTOP)
        time.sleep(STOP)
        os.kill(s.pid, signal.SIGCONT)
        lengths.append(time.monotonic() - t0)
        return True

    def test_a_loss_the_program_does_not_count_is_said_apart(self):
        s = mpc_session.Session(BUILD, 8, self.work)
        out = io.StringIO()
        stops, lengths = [], []

        def stall():
            deadline = time.monotonic() + 120
            # the first once the session has dated the run's first step, before step 10
            while time.monotonic() < deadline and s.run_start is None:
                time.sleep(0.002)
            if s.run_start is None or s.run_start[1] >= 6:
                return
            stops.append(self.stop_at(s, s.run_start[1] + 2, deadline, lengths))
            stops.append(self.stop_at(s, 30, deadline, lengths))

        with contextlib.redirect_stdout(out):
            t = threading.Thread(target=stall, daemon=True)
            t.start()
            s.run()
            t.join(130)
        text = out.getvalue()
        self.assertEqual([True, True], stops, text)
        self.assertEqual(["steps on time", "overruns"], s.failed, text)
        m = re.search(r"steps on time\s+FAILED\s+\((\d+) lost: .*; (\d+) of them in the first 10 steps after the "
                      r"run, for which the program counts no overrun[;)]", text)
        self.assertIsNotNone(m, text)
        lost, uncounted = int(m.group(1)), int(m.group(2))
        overruns = int(re.search(r"overrun total: (\d+) \(the program's own count", text).group(1))
        program = int(re.search(r"program lost:  (\d+) \(the program's own count", text).group(1))
        first, second = (round(x / 0.1) for x in lengths)  # the steps each stop took (10 for 1 s)
        self.assertTrue(first + second - 4 <= lost <= first + second + 2 and first - 2 <= uncounted <= first + 1,
                        (lengths, text))
        # the program's count of steps lost covers the grace too: it agrees with the clock's
        self.assertLessEqual(abs(program - lost), 1, text)
        self.assertRegex(text, r"the program's own count: %d lost to late steps \(the two agree\)" % program)
        # one late step for the stop past the grace (a busy machine may make one more late step
        # somewhere in the run; one overrun a step lost would give about 10)
        self.assertTrue(1 <= overruns <= 2, (lengths, text))
        self.assertIn("steps lost:    %d (" % lost, text)
        self.assertIn("%d of them in the first 10 steps" % uncounted, text.split("Summary")[1])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
