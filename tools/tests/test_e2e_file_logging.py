"""End to end: a group logged to a MAT-file loses no step to what the host's connections do.

The MPC test model's program on the simulated rig, started by the loader stand-in in auto-run
(no controller, no host waited for), its 0.1 s step scaled by TimeFactor 0.1 to 10 ms steps,
acquisition group 1 with frames of N samples. A host asks for group 1 to be logged to a
MAT-file and leaves; then, with no host connected:
- a connection to the receive port held 14 s, sending a feedback request every 2 s and never
  connecting the send port; the same held 10 s silent (the receive side drops it after 7 s);
  the same time with no connection: each its own file;
- in one file, in turn: strays on the send port (1 byte, 16 bytes, silent and staying, from
  127.0.0.2), the two holds, five stray connections that come and go (see
  test_e2e_host_comes_and_goes.py), each stray followed by a host that must get the answer to
  its feedback request; then a full console session (host_standin.py: `acq` of 3 frames of
  group 1, then `tlog` of the same group to a file of its own).
Every file has one column per step from its open to its close, in order, with no gap (its time
row, the model time, read as steps), and the target's log says no step was lost. It prints
its figures (columns and gaps of each file).

    python3 test_e2e_file_logging.py PROGRAM WATCHDOG [TEST...]
"""
import os
import socket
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
from test_e2e_acquisition import wait_message  # noqa: E402
from test_e2e_host_comes_and_goes import SEND_STRAYS, STRAYS, send_stray, session, stray  # noqa: E402

PROGRAM = WATCHDOG = None
MODEL_STEP = 0.1  # the model's own step: the time row's unit
N = 20            # samples of a frame of group 1
ROWS = 19         # the time and the console send block's 18 signals
FEEDBACK = ("request_feedback", hs.SYS_FEEDBACK_REQUEST, None)  # a host's request that changes nothing


class AutoRun:
    """The program started by the loader stand-in in auto-run at 10 ms steps: its pid, its
    host ports, its working directory and its system log."""

    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="xelo_e2e_file_logging_")
        root = e2e_support.install_root(self.tmp, WATCHDOG)
        env = {"XELO_SIM_RIG": "1", "XeLoAuToRuN": "RECONNECT", "TimeFactor": "0.1",
               "AcquisitionMemory": "0,%d" % N, "WATCHDOG": "5000"}
        cmd = [sys.executable, os.path.join(TOOLS, "loader_standin.py"), "--model", "tessikmpcna1",
               "--controller", "127.0.0.1:9",  # auto-run reports to no controller
               "--subsystem", "1:rt1:" + PROGRAM, "--step", str(MODEL_STEP), "--mode", "2",
               "--workdir", self.tmp, "--timeout", "280", "--env", "QNXNTO_XELORT_ROOT=" + root + "/"]
        for k, v in env.items():
            cmd += ["--env", "%s=%s" % (k, v)]
        self.loader = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.output = ""
        try:
            self.pid = e2e_support.loader_child(self.loader)
            self.ports = hs.find_registry_ports(pid=self.pid, timeout=30)
        except BaseException:
            self.__exit__(*sys.exc_info())
            raise
        return self

    def log(self):
        return e2e_support.model_log(self.tmp, "tessikmpcna1")

    def __exit__(self, *exc):
        self.output += e2e_support.end_loader(self.loader, self.tmp, bool(exc and exc[0] is not None))
        return False


def hold_receive_link(port, seconds, requests):
    """A connection to the receive port for `seconds` s, sending a feedback request every 2 s
    (requests) or nothing, and never connecting the send port."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if requests:
                try:
                    s.sendall(hs.encode_message(0, hs.encode_system_control(hs.SYS_FEEDBACK_REQUEST)))
                except OSError:
                    pass  # dropped by the target: it holds on, as a half-open connection does
            time.sleep(min(2.0 if requests else 0.2, max(0.0, end - time.monotonic())))
    finally:
        s.close()


def logged_steps(path):
    """The steps (the time row in model steps) of each column of the MAT-file at path."""
    name, rows, cols, values = hs.read_mat_file(path)[0]
    assert (name, rows) == ("day", ROWS), (name, rows)
    assert os.path.getsize(path) == 20 + len(name) + 1 + 8 * rows * cols, "bytes behind the columns"
    return [round(values[c * rows] / MODEL_STEP) for c in range(cols)]


def gaps(steps):
    return [(a, b) for a, b in zip(steps, steps[1:]) if b != a + 1]


class FileLogging(unittest.TestCase):
    maxDiff = None

    def logging(self, rig, path):
        """A host has group 1 logged to path (None: stops it) and leaves; the step when the
        target said it was done."""
        link = hs.HostLink()
        try:
            link.connect(*rig.ports, timeout=20)
            since = link.mark()
            if path:
                link.probe(0, [hs.probe_record(hs.PROBE_SAMPLES, N), hs.probe_record(hs.PROBE_FILE, 1, path, "day")])
            else:
                link.probe(0, [hs.probe_record(hs.PROBE_FILE, 0, "", "")])
            text = wait_message(link, since, "Open file done" if path else "Close file done", timeout=30)
            self.assertIsNotNone(text, e2e_support.messages_since(link, since))
            self.assertTrue(link.leave(), "the host's session did not end in order")
        finally:
            link.close()

    def check_file(self, rig, path, what):
        steps = logged_steps(path)
        found = gaps(steps)
        print("figures: %s: %d columns, steps %d to %d, %d gaps %s"
              % (what, len(steps), steps[0], steps[-1], len(found), found[:10]), flush=True)
        self.assertGreater(len(steps), 0, what)
        self.assertEqual([], found, "%s: steps missing from the file" % what)
        return steps

    def test_a_held_receive_link_costs_the_file_no_step(self):
        cases = [("held 14 s with requests", 14, True), ("held 10 s silent", 10, False), ("no connection", 14, None)]
        with AutoRun() as rig:
            for i, (what, seconds, requests) in enumerate(cases):
                path = os.path.join(rig.tmp, "hold%d.mat" % i)
                self.logging(rig, path)
                held_from = e2e_support.step_counter(rig.pid)
                if requests is None:
                    time.sleep(seconds)
                else:
                    hold_receive_link(rig.ports[0], seconds, requests)
                held_to = e2e_support.step_counter(rig.pid)
                time.sleep(1.0)
                self.logging(rig, None)
                steps = self.check_file(rig, path, what)
                # the steps the program ran during the hold, however many the machine let it run
                self.assertIsNotNone(held_from, what)
                self.assertGreater(held_to, held_from, "%s: the program stepped during the hold" % what)
                self.assertLessEqual(steps[0], held_from + 1, "%s: the file covers the hold" % what)
                self.assertGreaterEqual(steps[-1], held_to - 1, "%s: the file covers the hold" % what)
            self.assertNotIn("steps not logged", rig.log())

    def test_a_day_of_strays_holds_and_a_console_session(self):
        with AutoRun() as rig:
            day = os.path.join(rig.tmp, "day.mat")
            self.logging(rig, day)
            failed = []
            for kind in SEND_STRAYS:
                s = send_stray(rig.ports[1], kind)
                try:
                    why = session(rig.ports, [FEEDBACK])
                finally:
                    if s:
                        s.close()
                if why:
                    failed.append("after a stray on the send port, %s: %s" % (kind, why))
            hold_receive_link(rig.ports[0], 14, True)
            hold_receive_link(rig.ports[0], 10, False)
            for kind in STRAYS:
                stray(rig.ports, kind)
                why = session(rig.ports, [FEEDBACK])
                if why:
                    failed.append("after a stray connection %s: %s" % (kind, why))
            self.assertEqual([], failed)
            self.logging(rig, None)
            self.check_file(rig, day, "the day's file")

            # a full console session: the console takes three frames of group 1, then has the
            # target log the same group to a file of its own (the group runs on after acq) for 5 s,
            # of which 2 s of steps make the file's 200 columns (a stalled machine runs fewer)
            tlog, acq = os.path.join(rig.tmp, "tlog.mat"), os.path.join(rig.tmp, "acq.mat")
            script = ("info; feedback; sigcount; signals; params 0; acq 1 %s 3 day; tlog 1 %s day; sleep 5; "
                      "tlog 1 off; quit" % (acq, tlog))
            out = subprocess.run([sys.executable, os.path.join(TOOLS, "host_standin.py"), "--registry",
                                  "--pid", str(rig.pid), "--connect-timeout", "10", "--model-step", str(MODEL_STEP),
                                  "--script", script],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(0, out.returncode, out.stdout + out.stderr)
            deadline = time.monotonic() + 20
            while "Close file done (%s)" % tlog not in rig.log() and time.monotonic() < deadline:
                time.sleep(0.1)
            logged = self.check_file(rig, tlog, "the console's tlog file")
            self.assertGreaterEqual(len(logged), 200, "the tlog file holds its samples")
            # the console's own file: three frames of N samples, each of N steps in a row (the
            # console's time row in the model's steps, as the target's)
            steps = logged_steps(acq)
            self.assertEqual(3 * N, len(steps), out.stdout)
            frames = [steps[k:k + N] for k in range(0, 3 * N, N)]
            print("figures: the console's acq file: %d columns, frames from steps %s"
                  % (len(steps), [f[0] for f in frames]), flush=True)
            for f in frames:
                self.assertEqual([], gaps(f), "a frame of the console's file is not one step per column")
            self.assertLess(steps[-1], logged[0], "the console's frames come before the tlog file")
            self.assertNotIn("steps not logged", rig.log())


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, WATCHDOG = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
