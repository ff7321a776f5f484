"""The console recipe (scripts/console.sh) as a user runs it, its commands
typed on standard input one at a time, each after the line the one before it
waits for: the MPC test model's program on the simulated rig, run, group 1
logged by the target to a MAT-file (which scipy loads: time and the 18
signals, the time 0.1 s a column), the file closed, pause; at the end of the
input the script resets the program, lists the session's files and exits 0.
A second session with the empty model and a command the console does not know
exits 1, the console's status, after the script has said that the program
ended with status 0; a program killed under the console (SIGKILL) is said to
have ended, by the console and with its status 137 by the script; a Ctrl-C
(SIGINT to the script's process group, as a terminal sends it) while the
target logs ends the console, the script resets the program, whose MAT-file
is closed and loads, and exits 130.
The script itself enters the machine the program and the console share; this
test's machine holds the CPUs.

    python3 test_console_script.py BUILD_DIR
"""
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts", "console.sh")
BUILD = None


class Session:
    """console.sh running with a pipe on its standard input; its output lines (standard output
    and error) gathered as they come."""

    def __init__(self, work, *options):
        self.work = work
        self.p = subprocess.Popen(["bash", SCRIPT, "--build", BUILD, "--workdir", work] + list(options),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, bufsize=1, start_new_session=True)
        self.lines, self.seen = queue.Queue(), []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)  # the end of its output

    def rest(self, seconds=30.0):
        """Gathers the lines still to come, up to the end of the output (bounded)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                self.lines.put(None)
                return
            self.seen.append(line)

    def type(self, command):
        self.p.stdin.write(command + "\n")
        self.p.stdin.flush()

    def wait_line(self, text, seconds=30.0):
        """The first line from now on that contains text (None when none came in time)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                self.lines.put(None)
                return None
            self.seen.append(line)
            if text in line:
                return line
        return None

    def end(self, seconds=120.0):
        """Ends the input; the script's status and the rest of its output."""
        self.p.stdin.close()
        try:
            status = self.p.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.p.kill()
            status = self.p.wait()
        self.rest()
        return status

    def output(self):
        return "\n".join(self.seen)


def find_program(work, name):
    """The process id (as this test sees it) of the program `name` whose working directory is
    work, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if (os.path.basename(os.readlink("/proc/%s/exe" % entry)) == name
                    and os.readlink("/proc/%s/cwd" % entry) == work):
                return int(entry)
        except OSError:
            continue
    return None


def wait_file(path, size, seconds=30.0):
    """True once the file at path holds at least size bytes."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) >= size:
            return True
        time.sleep(0.05)
    return False


class ConsoleScript(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xelo_console_test.")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_a_session_logs_group_1_and_ends_in_order(self):
        s = Session(self.work)
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        mat = os.path.join(self.work, "console.mat")
        steps = [
            ("wait started", "notification: step loop started (20)"),
            ("run", "notification: running (9)"),
            ("tlog 1 console.mat data", "Open file done (%s)" % mat),
        ]
        for command, answer in steps:
            s.type(command)
            self.assertIsNotNone(s.wait_line(answer), "%s: no '%s'\n%s" % (command, answer, s.output()))
        # a header of 20 + 5 bytes and ten columns of 19 doubles
        self.assertTrue(wait_file(mat, 25 + 10 * 19 * 8), s.output())
        for command, answer in (("tlog 1 off", "Close file done (%s)" % mat), ("pause", "notification: paused (7)")):
            s.type(command)
            self.assertIsNotNone(s.wait_line(answer), "%s: no '%s'\n%s" % (command, answer, s.output()))
        status = s.end()
        out = s.output()
        self.assertEqual(0, status, out)
        self.assertIn("the console left tessikmpcna1_1_sm_master running: resetting it", out)
        self.assertIn("session files in " + self.work, out)
        check = ("import sys, numpy as np, scipy.io\n"
                 "a = scipy.io.loadmat(sys.argv[1])['data']\n"
                 "assert a.shape[0] == 19 and a.shape[1] >= 10, a.shape\n"
                 "assert np.allclose(np.diff(a[0]), 0.1), a[0][:5]\n"
                 "assert np.all(np.isfinite(a)), a\n"
                 "print('MAT OK', a.shape[1])\n")
        r = subprocess.run(["/usr/bin/python3", "-c", check, mat], capture_output=True, text=True, timeout=60)
        self.assertIn("MAT OK", r.stdout, r.stdout + r.stderr)
        with open(os.path.join(self.work, "reset.log")) as f:
            self.assertIn("feedback: reset (13)", f.read())

    def test_a_failed_command_gives_the_console_status(self):
        s = Session(self.work, "--model", "quorrel_1_sm_master")
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        s.type("wait started")
        self.assertIsNotNone(s.wait_line("notification: step loop started (20)"), s.output())
        s.type("nosuch")
        self.assertIsNotNone(s.wait_line("host: error: unknown command 'nosuch'"), s.output())
        status = s.end()
        self.assertEqual(1, status, s.output())
        self.assertIn("the console left quorrel_1_sm_master running: resetting it", s.output())
        self.assertRegex(s.output(), r"console.sh: quorrel_1_sm_master \(process \d+\) ended with status 0\n"
                         r"(.*\n)*console.sh: session files in ")

    def test_ctrl_c_resets_the_program_and_its_file_is_closed(self):
        s = Session(self.work)
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        mat = os.path.join(self.work, "interrupted.mat")
        for command, answer in (("wait started", "notification: step loop started (20)"),
                                ("run", "notification: running (9)"),
                                ("tlog 1 interrupted.mat data", "Open file done (%s)" % mat)):
            s.type(command)
            self.assertIsNotNone(s.wait_line(answer), "%s: no '%s'\n%s" % (command, answer, s.output()))
        self.assertTrue(wait_file(mat, 25 + 5 * 19 * 8), s.output())
        os.killpg(s.p.pid, signal.SIGINT)
        self.assertIsNotNone(s.wait_line("host: interrupted"), s.output())
        status = s.p.wait(timeout=120)
        s.rest()
        self.assertEqual(130, status, s.output())
        self.assertIn("the console left tessikmpcna1_1_sm_master running: resetting it", s.output())
        with open(os.path.join(self.work, "reset.log")) as f:
            reset = f.read()
        # the program was reset by the script's request, not stopped by the Ctrl-C
        self.assertIn("feedback: reset (13)", reset)
        self.assertIn("Close file done (%s)" % mat, reset)
        check = ("import sys, scipy.io\n"
                 "a = scipy.io.loadmat(sys.argv[1])['data']\n"
                 "assert a.shape[0] == 19 and a.shape[1] >= 5, a.shape\n"
                 "print('MAT OK')\n")
        r = subprocess.run(["/usr/bin/python3", "-c", check, mat], capture_output=True, text=True, timeout=60)
        self.assertIn("MAT OK", r.stdout, r.stdout + r.stderr)

    def test_a_program_killed_under_the_console_is_said_to_have_ended_with_its_status(self):
        s = Session(self.work, "--model", "xelotest_1_sm_master")
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        started = s.wait_line("xelotest_1_sm_master runs as process")
        self.assertIsNotNone(started, s.output())
        inner = started.split("runs as process ")[1].split()[0]  # its number in the console's machine
        s.type("wait started")
        self.assertIsNotNone(s.wait_line("notification: step loop started (20)"), s.output())
        program = find_program(self.work, "xelotest_1_sm_master")
        self.assertIsNotNone(program, "no program with the working directory " + self.work)
        os.kill(program, signal.SIGKILL)
        self.assertIsNotNone(s.wait_line("host: the target program (process %s) has ended" % inner), s.output())
        self.assertIsNotNone(s.wait_line("console.sh: xelotest_1_sm_master (process %s) ended with status 137"
                                         % inner), s.output())
        s.end()
        self.assertNotIn("resetting it", s.output())



if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
