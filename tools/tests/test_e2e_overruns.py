"""End to end: the test model's program in auto-run at 10 ms steps (its 0.1 s
step scaled by TimeFactor 0.1), stopped whole from outside (SIGSTOP, then
SIGCONT), as a stalled machine stops it. A late step is one overrun, and the
steps it lost are counted beside it: one stop of 0.3 s under MAX_OVERRUNS=5
is one overrun with about 29 steps lost, and the run goes on; three stops of
50 ms under MAX_OVERRUNS=3 abort the run at the third (error status 20), not
at the first, and the end of the run reports both counts: the reset's lines,
then the close report's list of overruns with the steps lost after it; the
close report says the steps lost also when they all fell in the grace after
the run's start, where no overrun is counted. The
counts are the program's own, as its pause reports them to the host and to
its system log; the steps lost are held against the stop as it lasted (the
test's sleep can end late), in steps of 10 ms.

    python3 test_e2e_overruns.py PROGRAM WATCHDOG
"""
import os
import re
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import Target, log_lines, messages_since, step_counter, wait_log  # noqa: E402
from test_e2e_acquisition import wait_message  # noqa: E402

PROGRAM = WATCHDOG = None
MODEL_STEP = 0.1   # the test model's own step, on the command line
TIME_FACTOR = 0.1  # auto-run scales the step by it
STEP = MODEL_STEP * TIME_FACTOR
GRACE = 10         # the program counts no overrun in the first ten steps after a run


def env(max_overruns):
    return {"XeLoAuToRuN": "RECONNECT", "TimeFactor": str(TIME_FACTOR), "MAX_OVERRUNS": str(max_overruns),
            "SNAPSHOT": "OFF"}


class Overruns(unittest.TestCase):
    def wait_step(self, t, step, timeout=30):
        """Waits until the program's step counter reaches step; the counter then."""
        deadline = time.monotonic() + timeout
        while (step_counter(t.pid) or 0) < step:
            if time.monotonic() > deadline or t.loader.poll() is not None:
                self.fail("the program's step counter did not reach %d (%s)" % (step, step_counter(t.pid)))
            time.sleep(0.005)
        return step_counter(t.pid)

    def stop(self, t, seconds):
        """The program stopped whole for `seconds`; the stop as it lasted."""
        t0 = time.monotonic()
        os.kill(t.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(t.pid, signal.SIGCONT)
        return time.monotonic() - t0

    def pause(self, t):
        """Pauses the run: (overruns, steps lost) as the pause reports them to the host."""
        since = t.link.mark()
        t.link.pause()
        overruns = wait_message(t.link, since, "Total of", "detected.")
        lost = wait_message(t.link, since, "Total of", "lost to late steps.")
        self.assertIsNotNone(overruns, messages_since(t.link, since))
        self.assertIsNotNone(lost, messages_since(t.link, since))
        return (int(re.search(r"Total of (\d+) Overruns? ?detected\.", overruns).group(1)),
                int(re.search(r"Total of (\d+) steps? lost to late steps\.", lost).group(1)))

    def test_a_stop_of_30_steps_is_one_overrun_with_its_lost_steps(self):
        with Target(PROGRAM, WATCHDOG, step=MODEL_STEP, env=env(5), wait_loop=False) as t:
            self.wait_step(t, 2 * GRACE)
            overruns_before, lost_before = self.pause(t)  # what the start may have counted
            at = step_counter(t.pid)
            since = t.link.mark()
            t.link.run(STEP)
            self.wait_step(t, at + 2 * GRACE)
            stopped = self.stop(t, 0.3)
            self.wait_step(t, step_counter(t.pid) + 2 * GRACE)  # it goes on
            overruns, lost = self.pause(t)
            steps = round(stopped / STEP)  # the steps the stop took (30 for the 0.3 s asked)
            text = "\n".join(messages_since(t.link, since))
            self.assertEqual(overruns - overruns_before, 1, (stopped, text))
            # the deadlines from the late step's own to the one it ran on: one less than the stop's
            # steps, give or take the stop's phase in its step and a late wake after it
            self.assertTrue(steps - 2 <= lost - lost_before <= steps, (stopped, lost - lost_before, text))
            self.assertNotIn("Aborting real-time simulation.", text)
            self.assertNotIn("ERROR_STATUS", text)
            # the log has the pause's lines too
            self.assertTrue(wait_log(t.workdir, 0, "\t\tTotal of %d steps lost to late steps." % lost, 15),
                            "\n".join(log_lines(t.workdir))[-3000:])
            print("figures: a stop of %.3f s (%d steps): %d overrun, %d steps lost"
                  % (stopped, steps, overruns - overruns_before, lost - lost_before), flush=True)

    def test_the_third_of_three_stops_aborts_the_run(self):
        with Target(PROGRAM, WATCHDOG, step=MODEL_STEP, env=env(3), wait_loop=False) as t:
            self.wait_step(t, 2 * GRACE)
            since = t.link.mark()
            lengths = []
            for k in range(3):
                text = "\n".join(messages_since(t.link, since))
                self.assertNotIn("Aborting real-time simulation.", text, "before stop %d" % (k + 1))
                self.assertNotIn("ERROR_STATUS", text, "before stop %d" % (k + 1))
                self.wait_step(t, step_counter(t.pid) + GRACE)  # it goes on after the stop before
                lengths.append(self.stop(t, 0.05))
            self.assertIsNotNone(wait_message(t.link, since, "Aborting real-time simulation."),
                                 messages_since(t.link, since))
            self.assertIsNotNone(wait_message(t.link, since, "Error code 20 (Overruns detected"),
                                 messages_since(t.link, since))
            # the run ends: the reset's counts, then the close report's list and the steps lost after it
            self.assertIsNotNone(wait_message(t.link, since, "Reset done"), messages_since(t.link, since))
            text = messages_since(t.link, since)
            lost = [int(m.group(1)) for m in (re.search(r"Total of (\d+) steps? lost to late steps\.", x)
                                              for x in text) if m]
            self.assertEqual(2, len(lost), text)  # the reset's line and the close report's
            self.assertEqual(lost[0], lost[1], text)
            self.assertTrue(any("\t\tTotal of 3 Overruns detected." in x for x in text), text)
            self.assertTrue(any("3 OVERRUNS detected." in x for x in text), text)
            listed = [i for i, x in enumerate(text) if re.search(r"\[\d+\] Overrun detected\.", x)]
            self.assertEqual(3, len(listed), text)
            self.assertGreater(max(i for i, x in enumerate(text) if "lost to late steps." in x), max(listed), text)
            wait_log(t.workdir, 0, "Reset done", 15)
            log = "\n".join(log_lines(t.workdir))
            self.assertEqual(1, log.count("Aborting real-time simulation."), log[-3000:])
            print("figures: stops of %s s; %d steps lost in the run" % (", ".join("%.3f" % x for x in lengths),
                                                                       lost[0]), flush=True)

    def test_the_close_reports_steps_lost_in_the_grace_where_no_overrun_is_counted(self):
        # the model's step 3 lasts 55 ms: it drops its backlog of five deadlines and runs on the
        # sixth (5 steps lost), within the first ten steps of the run, where no overrun is counted.
        # A busy machine can make a later step late by itself, which is counted: such a run shows
        # nothing of the case, and the run is made again (three runs at most).
        e = dict(env(0), XELO_TESTMODEL_LATE_STEPS="3", XELO_TESTMODEL_LATE_MS="55")
        for attempt in range(3):
            with Target(PROGRAM, WATCHDOG, step=MODEL_STEP, env=e, wait_loop=False) as t:
                self.wait_step(t, 3 * GRACE)
                t.stop()  # SIGTERM: the run ends, the close report goes to the log
                log = log_lines(t.workdir)
            text = "\n".join(log)
            if "OVERRUN" in text and attempt < 2 and re.search(r"\[(\d\d+)\] Overrun detected\.", text):
                print("run %d: a step after the grace was late by itself; made again" % (attempt + 1), flush=True)
                continue
            self.assertNotIn("OVERRUN", text)
            lost = [int(m.group(1)) for m in (re.search(r"^WARNING: +Total of (\d+) steps? lost to late steps\.$", x)
                                              for x in log) if m]
            self.assertEqual(1, len(lost), text[-3000:])
            self.assertGreaterEqual(lost[0], 5, text[-3000:])
            break


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, WATCHDOG = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
