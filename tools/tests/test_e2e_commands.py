"""End to end: the host's commands and the parameter service against the test
model's target program over real sockets (loader, controller and watchdog
stand-ins, real time paced by the operating-system clock at 0.1 s).

- A parameter change held by the model is applied after the next step and
  read back equal; malformed parameter messages are refused with feedback and
  the parameter vector is unchanged byte for byte.
- A change is applied after the model step of the pass that served it: that
  step computes with the old value, the next with the new one.
- The host stand-in's console, run as a process with its commands as a
  script, pauses, runs, single-steps, changes the step and resets the target,
  and shows each feedback and notification.

Usage: test_e2e_commands.py PROGRAM WATCHDOG
"""
import os
import re
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import host_standin as hs  # noqa: E402
import e2e_support  # noqa: E402

PROGRAM = WATCHDOG = None


def read_page(link, page=0, timeout=10.0):
    """The raw value bytes and the decoded read-back frame of one page."""
    since = link.mark()
    rv = link.next_request_value()
    link.read_parameters(page, rv)
    m = link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS and x.code == hs.PARAM_READ
                      and x.header.small3 == rv, timeout, since)
    if m is None:
        raise AssertionError(f"no read-back of page {page}")
    d = m.decoded()
    return bytes(m.data[8:8 + 8 * len(d["values"])]), d


def change(entries_n, values_v, indexes, counts, values, holders=1):
    """A parameter change with the counts given as they stand (not derived)."""
    return (struct.pack("<hhhii12x", hs.PARAM_SET, holders, entries_n, values_v, 0)
            + struct.pack(f"<{len(indexes)}i", *indexes) + struct.pack(f"<{len(counts)}i", *counts)
            + struct.pack(f"<{len(values)}d", *values))


class ParameterService(unittest.TestCase):
    def test_change_applied_and_malformed_refused(self):
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            link = t.link
            before, d = read_page(link)
            self.assertEqual(3, d["param_count"])
            self.assertEqual(1, d["pages"])
            self.assertEqual(3, len(d["values"]))
            since = link.mark()
            link.run(0.1)
            self.assertIsNotNone(link.wait_notification(9, timeout=10, since=since))

            since = link.mark()
            link.set_parameters([(2, [5.25])], subsystems=1)
            fb = link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS and x.code == hs.PARAM_SET,
                               10, since)
            self.assertIsNotNone(fb, "feedback of the change")
            self.assertEqual("Successfully updated model parameters", fb.decoded()["text"])
            self.assertEqual(0, fb.decoded()["value"])
            after, d = read_page(link)
            self.assertEqual(before[:16], after[:16])
            self.assertEqual(5.25, d["values"][2])
            self.assertEqual(1, sum(1 for m in link.frames() if m.client == hs.TARGET_CLIENT_PARAMETERS
                                    and m.code == hs.PARAM_SET), "one feedback only")

            # malformed messages: each refused with feedback, nothing written
            good = change(1, 1, [0], [1], [9.0])
            cases = [
                ("entries past the payload", change(2, 1, [0], [1], [9.0])),
                ("values past the payload", change(1, 3, [0], [1], [9.0])),
                ("payload cut short", good[:-1]),
                ("header cut short", good[:20]),
                ("index past rtP", change(1, 1, [3], [1], [9.0])),
                ("count past rtP", change(1, 2, [2], [2], [9.0, 8.0])),
                ("negative index", change(1, 1, [-1], [1], [9.0])),
                ("counts beyond the values", change(1, 1, [0], [2], [9.0])),
                ("past the receive buffer", change(3, 3, [0, 1, 2], [1, 1, 1], [9.0, 8.0, 7.0])),
                ("held by no subsystem", change(1, 1, [0], [1], [9.0], holders=0)),
                ("held by more than the model has", change(1, 1, [0], [1], [9.0], holders=2)),
                ("negative page", struct.pack("<hhhii12x", hs.PARAM_READ, 5, 0, 0, -1)),
            ]
            for name, payload in cases:
                with self.subTest(name):
                    since = link.mark()
                    link.send_message(hs.HOST_CLIENT_PARAMETERS, payload)
                    fb = link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS, 10, since)
                    self.assertIsNotNone(fb, "refusal feedback")
                    self.assertEqual(22, fb.header.small1)
                    self.assertTrue(fb.decoded()["text"], "the refusal says why")
                    now, _ = read_page(link)
                    self.assertEqual(after, now, "rtP unchanged byte for byte")
            # the service still takes a good change after them
            since = link.mark()
            link.set_parameters([(0, [0.5])], subsystems=1)
            self.assertIsNotNone(link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS
                                               and x.code == hs.PARAM_SET and x.header.small1 == 0, 10, since))
            self.assertEqual(0.5, read_page(link)[1]["values"][0])


STEP_PRINT = re.compile(r"xelo_counter: step (\d+) gain (\S+)")


def step_gains_of(m):
    """{step: gain} of one frame: the test model's print of the gain a step computes with
    (XELO_TESTMODEL_PRINT_STEPS); empty for any other frame."""
    if m.client != hs.TARGET_CLIENT_SYSTEM:
        return {}
    d = m.decoded()
    found = STEP_PRINT.search(d.get("text", "")) if d.get("kind") == "print" else None
    return {int(found.group(1)): float(found.group(2))} if found else {}


UPDATED = re.compile(r"\[(\d+)\]: 1 parameter\(s\) updated\.")


def prints(link, since=0):
    return [d["text"] for d in (m.decoded() for m in link.frames()[since:]) if d.get("kind") == "print"]


def step_gains(link, since=0):
    gains = {}
    for m in link.frames()[since:]:
        gains.update(step_gains_of(m))
    return gains


class ParameterTiming(unittest.TestCase):
    """A change is held when its message is served and applied after the model step of that
    same pass: that step still computes with the old value, the next with the new one. Run
    at 1.5 s a step, a change sent on the print of step k arrives while step k + 1 waits for the
    clock and is served in the pass of step k + 2 (the print's way to the host and the change's
    way back have the step's time, which a stalled machine can take a good part of)."""

    def test_change_applied_after_the_step_it_was_served_in(self):
        with e2e_support.Target(PROGRAM, WATCHDOG, env={"XELO_TESTMODEL_PRINT_STEPS": "1"},
                                link_options={"keepalive": None}) as t:
            link = t.link
            start = link.mark()
            link.run(1.5)
            first = link.wait_for(lambda m: any(s >= 2 for s in step_gains_of(m)), 30, start)
            self.assertIsNotNone(first, "no step prints")
            k = max(step_gains_of(first))
            since = link.mark()
            link.set_parameters([(2, [7.0])], subsystems=1)
            fb = link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS and x.code == hs.PARAM_SET,
                               10, since)
            self.assertIsNotNone(fb, "feedback of the change")
            self.assertEqual(0, fb.decoded()["value"])
            self.assertIsNotNone(link.wait_for(lambda m: any(s >= k + 4 for s in step_gains_of(m)), 30, since))
            gains = step_gains(link, start)
            # the step after which the service wrote the change, as it reports it
            applied = [int(x.group(1)) for x in (UPDATED.search(p) for p in prints(link, since)) if x]
            self.assertEqual(1, len(applied), prints(link, since))
            applied = applied[0]
            self.assertEqual(2.0, gains[k + 1], gains)
            new = min(s for s, g in gains.items() if g == 7.0)
            self.assertTrue(all(g == 7.0 for s, g in gains.items() if s >= new), gains)
            # written after the step it was served in, which computed with the old gain
            self.assertEqual(new - 1, applied, gains)
            self.assertEqual(2.0, gains[applied], gains)
            # served in the first pass after it arrived: not a step late
            self.assertEqual(k + 2, applied, gains)


class ConsoleCommands(unittest.TestCase):
    def test_console_script_reaches_the_model(self):
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            # leave the links to the console process
            t.link.leave()
            script = ("run 0.1; wait running; sleep 0.5; pause; wait paused; "
                      "step; wait paused; "
                      "setstep 0.2; run; wait running; sleep 0.7; pause; wait paused; "
                      "setstep 0.0003; info; reset")
            p = subprocess.run([sys.executable, os.path.join(TOOLS, "host_standin.py"), "--registry",
                                "--pid", str(t.pid), "--script", script, "--linger", "30"],
                               capture_output=True, text=True, timeout=120)
            out = p.stdout
            # a run that its host ends with a reset exits with 0
            self.assertEqual(0, t.loader.wait(timeout=30), "the program's exit status, through the loader")
        # every command but the refused step change succeeded
        self.assertEqual(1, p.returncode, out + p.stderr)
        self.assertEqual(1, out.count("host: error:"), out)
        self.assertIn("'change of the calculation step' refused", out)
        for line in ("feedback: execute (9)", "notification: running (9)", "feedback: pause (7)",
                     "notification: paused (7)", "feedback: single step (10)",
                     "feedback: change of the calculation step (8)", "feedback: reset (13)",
                     "Calculation step set to 0.100000", "Calculation step set to 0.200000",
                     "SINGLE STEP mode", "step size = 200000 us", "model information: paused"):
            self.assertIn(line, out)
        # the refused step did not change the step: no 300 us anywhere
        self.assertNotIn("step size = 300 us", out)
        self.assertIn("Step 0.000300 s refused", out)


if __name__ == "__main__":
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
