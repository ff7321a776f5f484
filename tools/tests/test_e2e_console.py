"""End to end: the host stand-in's console, run as a process, against the test
model's target program (loader, controller and watchdog stand-ins, real time
paced by the operating-system clock at 0.1 s).

- Bad arguments get one line each in the console's own words and the console
  goes on; a page past the last, a restore while running and one of a missing
  file while paused are reported in words.
- quit leaves the target in order: the answers to the last requests are shown
  before the disconnect, and the target's system log shows no failed
  acknowledgement.
- --pid of a process that does not run is said at once.
- Each answer as the target gave it, at once: a take into a FIFO (answered
  49/1) and one of a name with a control character (48/1) are refused with
  the target's words; trim and timevector on a model not loaded for trim show
  the target's refusal instead of waiting for a result; a wait ends, saying
  so, when the target is killed.
- Typed line by line: tlog of a group that AcquisitionMemory gives no buffer,
  of a group no block registered and of a group that logs to a file already
  each gets the target's refusal with its reason at once, and acq of a group
  without a buffer ends at once with the target's reason; with
  AcquisitionMemory the same tlog logs a file that scipy reads (the refused
  second tlog fails the console: status 1).
- Ctrl-C (SIGINT to its process group, as a terminal sends it) pauses the
  target, says so and what was done, leaves the links in order and ends with
  status 130, without a traceback.

Usage: test_e2e_console.py PROGRAM WATCHDOG
"""
import glob
import os
import queue
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import e2e_support  # noqa: E402

PROGRAM = WATCHDOG = None
STANDIN = os.path.join(TOOLS, "host_standin.py")
ACK_FAILURES = ("SEND: connection closed by host while waiting for acknowledgement",
                "SEND: connection to host failed while waiting for acknowledgement",
                "SEND: no acknowledgement from host")


def console(pid, script, timeout=120):
    return subprocess.run([sys.executable, STANDIN, "--registry", "--pid", str(pid),
                           "--feedback-timeout", "5", "--script", script],
                          capture_output=True, text=True, timeout=timeout)


def system_log(workdir):
    logs = glob.glob(os.path.join(workdir, "*.log"))
    if len(logs) != 1:
        raise AssertionError(f"one system log expected in {workdir}: {logs}")
    with open(logs[0], errors="replace") as f:
        return f.read()


class Typed:
    """The console as a user types it: lines written to its standard input one at a time,
    its output read line by line as it comes."""

    def __init__(self, pid):
        self.p = subprocess.Popen([sys.executable, STANDIN, "--registry", "--pid", str(pid)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self.seen = []
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def connected(self, timeout=30):
        """The console's line that it has connected both links (its start as a process and its
        connection take the real time a loaded machine gives them)."""
        return self.expect("host: connected to ", timeout)

    def type(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def expect(self, text, timeout):
        """The first line from here on that holds text, waiting at most timeout s; None."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                return None
            self.seen.append(line)
            if text in line:
                return line

    def quit(self):
        """quit, then the console's exit status and its standard error."""
        try:
            self.type("quit")
        except BrokenPipeError:
            pass                # the console has ended already
        try:
            err = self.p.communicate(timeout=60)[1]
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.communicate()
        return self.p.returncode, err

    def output(self):
        return "\n".join(self.seen)


# s: a refusal comes at the target's next passes (the old acq waited its 10 s for nothing); counted
# from the command, once the console is connected
AT_ONCE = 8.0


class Console(unittest.TestCase):
    def test_bad_arguments_and_an_orderly_quit(self):
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            t.link.leave()              # the console takes the links over
            p = console(t.pid, "run 0.1; wait running; setsig -1 1.0; setsig 0 x; params 99; "
                               "restore missing.snap; setsig 0 1.5 2 -2; signals; feedback; "
                               "feedback; quit")
            out = p.stdout
            self.assertEqual("", p.stderr, "no traceback")
            self.assertEqual(1, p.returncode, out)
            errors = [line for line in out.splitlines() if line.startswith("host: error:")]
            self.assertEqual([
                "host: error: setsig: signal position -1 is out of range 0 to 65535",
                "host: error: setsig: signal value 'x' is not a number",
                "host: error: page 99 is past the last page of the parameter vector "
                "(3 values in 1 page(s), pages 0 to 0)",
                "host: error: restore of missing.snap: the model is running, and the "
                "target restores a snapshot only while paused (pause first)"], errors)
            self.assertNotIn("parameters: 3 of 3 values", out, "the last page is not shown for 99")
            # the console went on: the signals set after the errors; and quit showed the
            # answers to both feedback requests (which the console does not wait for) before
            # the disconnect
            self.assertIn("values (index=value): 0=1.5 1=0 2=-2", out)
            self.assertEqual(2, out.count("feedback: feedback request (16)"), out)

            # paused, a missing file is the target's refusal, in words
            p = console(t.pid, "pause; wait paused; restore missing.snap; quit")
            self.assertEqual("", p.stderr)
            self.assertIn("host: error: restore of missing.snap refused by the target: "
                          "An error occurs while taking or restoring a snapshot.", p.stdout)

            for _ in range(3):          # quit while the target's start-up frames still come
                p = console(t.pid, "quit")
                self.assertEqual(0, p.returncode, p.stdout + p.stderr)
            t.stop()
            log = system_log(t.workdir)
        # every session ended with its disconnect, none with a failed acknowledgement
        self.assertEqual(6, log.count("RECV: connection to host closed"), log)
        for failure in ACK_FAILURES:
            self.assertNotIn(failure, log)

    def test_answers_as_the_target_gave_them(self):
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            t.link.leave()
            os.mkfifo(os.path.join(t.workdir, "pipe_1.snap"))
            p = console(t.pid, f"snapidx {t.workdir}/pipe 1; snap 'bad\x7fname'; trim missing.trim; "
                               "timevector missing.tv; quit", timeout=40)
            self.assertEqual("", p.stderr)
            errors = [line for line in p.stdout.splitlines() if line.startswith("host: error:")]
            self.assertEqual([
                f"host: error: snapshot {t.workdir}/pipe refused by the target: "
                "An error occurs while taking or restoring a snapshot.",
                "host: error: snapshot bad\x7fname refused by the target: "
                "Snapshot request refused: a control character is not allowed in a name.",
                "host: error: 'trim' refused: TRIM command ignored. Model has not been loaded for MORVEX.",
                "host: error: 'set time vector' refused: SET_TIME_VECTOR command ignored. "
                "Model has not been loaded for MORVEX."], errors, p.stdout)

    def test_a_wait_ends_when_the_target_is_killed(self):
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            t.link.leave()
            c = subprocess.Popen([sys.executable, STANDIN, "--registry", "--pid", str(t.pid), "--script",
                                  "run; wait running; wait paused 60"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                for line in c.stdout:   # the run has begun: the console waits for a pause
                    if line.startswith("feedback: execute (9)"):
                        break
                os.kill(t.pid, signal.SIGKILL)
                out, err = c.communicate(timeout=30)
            finally:
                if c.poll() is None:
                    c.kill()
                    c.communicate()
            self.assertEqual("", err)
            self.assertIn("host: error: no notification paused: the target closed the frame link", out)

    def test_tlog_and_acq_of_a_group_that_cannot_log_are_refused_at_once_with_the_reason(self):
        no_buffer = ("the group has no buffer: AcquisitionMemory gives it none "
                     "(AcquisitionMemory=0,<samples> gives it one)")
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            t.link.leave()
            c = Typed(t.pid)
            try:
                self.assertIsNotNone(c.connected(), c.output())
                c.type("tlog 1 main.mat main")
                self.assertIsNotNone(c.expect("Data logging to file for group 1 refused: " + no_buffer,
                                              AT_ONCE), c.output())
                c.type("tlog 2 other.mat")
                self.assertIsNotNone(c.expect("Data logging to file for group 2 refused: no block of the "
                                              "model registered the group", AT_ONCE), c.output())
                c.type("acq 1 here.mat")
                self.assertIsNotNone(c.expect("host: error: no frame of acquisition group 1: the target "
                                              "refused it: " + no_buffer, AT_ONCE), c.output())
            finally:
                status, err = c.quit()
            self.assertEqual("", err)
            self.assertEqual(1, status, c.output())     # acq failed
            t.stop()
            self.assertNotIn("Starting data logging", system_log(t.workdir))
            for name in ("main.mat", "other.mat", "here.mat"):
                self.assertFalse(os.path.exists(os.path.join(t.workdir, name)), name)

        with e2e_support.Target(PROGRAM, WATCHDOG, env={"AcquisitionMemory": "0,20"}) as t:
            t.link.leave()
            main = os.path.join(t.workdir, "main.mat")
            c = Typed(t.pid)
            try:
                self.assertIsNotNone(c.connected(), c.output())
                c.type("run")
                c.type("wait running")
                c.type("tlog 1 main.mat main")
                self.assertIsNotNone(c.expect(f"Open file done ({main})", 20), c.output())
                c.type("tlog 1 tlog.mat other")
                self.assertIsNotNone(c.expect(f"Data logging to file for group 1 refused: the group logs to "
                                              f"{main} already", AT_ONCE), c.output())
                deadline = time.monotonic() + 60    # the file grows: a few frames on the disk (6 s of steps)
                while time.monotonic() < deadline and os.path.getsize(main) < 25 + 3 * 20 * 2 * 8:
                    time.sleep(0.1)
                c.type("tlog 1 off")
                self.assertIsNotNone(c.expect(f"Close file done ({main})", 20), c.output())
            finally:
                status, err = c.quit()
            self.assertEqual("", err)
            self.assertEqual(1, status, c.output())     # the second tlog was refused
            self.assertIn("host: error: tlog 1: refused by the target: Data logging to file for group 1 "
                          "refused: the group logs to", c.output())
            self.assertFalse(os.path.exists(os.path.join(t.workdir, "tlog.mat")))
            check = ("import sys, scipy.io\n"
                     "a = scipy.io.loadmat(sys.argv[1])['main']\n"
                     "assert a.shape[0] == 2 and a.shape[1] >= 60, a.shape\n"
                     "print('MAT OK', a.shape[1])\n")
            p = subprocess.run(["/usr/bin/python3", "-c", check, main], capture_output=True, text=True,
                               timeout=60)
            self.assertIn("MAT OK", p.stdout, p.stdout + p.stderr)

    def test_ctrl_c_pauses_the_target_and_says_what_was_done(self):
        with e2e_support.Target(PROGRAM, WATCHDOG) as t:
            t.link.leave()
            c = subprocess.Popen([sys.executable, STANDIN, "--registry", "--pid", str(t.pid), "--script",
                                  "run 0.1; wait running; wait paused 60"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
            try:
                for line in c.stdout:   # the run has begun: the console waits for a pause
                    if line.startswith("feedback: execute (9)"):
                        break
                os.killpg(c.pid, signal.SIGINT)
                out, err = c.communicate(timeout=30)
            finally:
                if c.poll() is None:
                    c.kill()
                    c.communicate()
            self.assertEqual("", err, "no traceback")
            self.assertEqual(130, c.returncode, out)
            # the console is in a command, or between two
            self.assertRegex(out, r"host: interrupted \(SIGINT\) (during '(run 0\.1|wait running|wait paused 60)' "
                                  r"\(command [123], 0 failed before it\)|after [12] command\(s\), 0 failed); "
                                  r"the target is paused")
            t.stop()
            log = system_log(t.workdir)
        # the target paused after its run, and the console's session ended with its disconnect
        self.assertRegex(log, r"RUN mode, IO set to run value[^$]*PAUSE mode, IO set to pause value")
        self.assertEqual(2, log.count("RECV: connection to host closed"), log)

    def test_pid_that_does_not_run_is_said_at_once(self):
        gone = subprocess.Popen(["true"])
        gone.wait()
        t0 = time.monotonic()
        p = subprocess.run([sys.executable, STANDIN, "--registry", "--pid", str(gone.pid),
                            "--connect-timeout", "60", "--script", "info"],
                           capture_output=True, text=True, timeout=90)
        # told from the connect time-out of 60 s by a wide margin (a stall moves the real clock)
        self.assertLess(time.monotonic() - t0, 30, "at once, not at the connect time-out")
        self.assertEqual(2, p.returncode)
        self.assertEqual(f"host: error: registry: no process {gone.pid} runs on this machine\n",
                         p.stdout)


if __name__ == "__main__":
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
