"""The console recipe (scripts/console.sh) as a user runs it, its commands
typed on standard input one at a time, each after the line the one before it
waits for: the MPC test model's program on the simulated rig, run, group 1
logged by the target to a MAT-file (which scipy loads: time and the 18
signals, the time 0.1 s a column), the file closed, pause; at the end of the
input the script resets the program, lists the session's files and exits 0.
A second session with the empty model and a command the console does not know
exits 1, the console's status, after the script has said that the program
ended with status 0; a program killed under the console (SIGKILL) is said to
have ended, by the console and with its status 137 by the script; a Ctrl-C (SIGINT to the script's process
group, as a terminal sends it) while the target logs ends the console, the
script resets the program, whose MAT-file is closed and loads, and exits 130.
Every command whose request the model cannot take or the target refuses fails
the console (status 1), each with its line: a console value the model lacks, a
number beyond a double, a tlog and an acqstart of a group without a block, a
trimabort of a model not loaded for trim; a tlog while the model does not run
says the file opens at the next run and passes. The README's console example, its lines written as one block, logs a
file with columns in which the speeds move (status 0). Ctrl-C during acq
writes the frames received. acq of a group that logs to a file ends on the
target's line; one acq frame of 20 samples holds 20 consecutive steps, where
one-sample frames come every second step; a file tlog asked for that closes
with 0 columns is said.
The script itself enters the machine the program and the console share; this
test's machine holds the CPUs.

    python3 test_console_script.py BUILD_DIR
"""
import json
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "console.sh")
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

    def _coming(self, seconds):
        """The lines that come from now on, each kept in seen, for up to seconds (ending at
        the end of the output)."""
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
            yield line

    def rest(self, seconds=30.0):
        """Gathers the lines still to come, up to the end of the output (bounded)."""
        for _ in self._coming(seconds):
            pass

    def type(self, command):
        self.p.stdin.write(command + "\n")
        self.p.stdin.flush()

    def wait_line(self, text, seconds=30.0):
        """The first line from now on that contains text (None when none came in time)."""
        return next((line for line in self._coming(seconds) if text in line), None)

    def wait_lines(self, texts, seconds=30.0):
        """True once a line with each of texts came from now on, in whatever order (two
        programs print them), within seconds."""
        left = list(texts)
        for line in self._coming(seconds):
            left = [t for t in left if t not in line]
            if not left:
                return True
        return not left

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


def load_mat(path, name):
    """The matrix of a MAT-file as scipy reads it (a list of rows), or the reason it could not."""
    check = ("import sys, json, scipy.io\n"
             "print(json.dumps(scipy.io.loadmat(sys.argv[1])[sys.argv[2]].tolist()))\n")
    r = subprocess.run(["/usr/bin/python3", "-c", check, path, name], capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        return r.stdout + r.stderr
    return json.loads(r.stdout)


def readme_example():
    """The console example of the README: the options after scripts/console.sh on its first
    line, and the commands of the "host> " lines that follow it."""
    with open(os.path.join(ROOT, "README.md")) as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"\s{4}.*scripts/console\.sh(.*)$", line)
        if m and i + 1 < len(lines) and lines[i + 1].lstrip().startswith("host> "):
            commands = []
            for more in lines[i + 1:]:
                if not more.lstrip().startswith("host> "):
                    break
                commands.append(more.lstrip()[len("host> "):])
            return m.group(1).split(), commands
    raise AssertionError("no console example in the README")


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
        self.assertIn("the console did not reset tessikmpcna1_1_sm_master: resetting it", out)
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
        self.assertIn("the console did not reset quorrel_1_sm_master: resetting it", s.output())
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
        self.assertIn("the console did not reset tessikmpcna1_1_sm_master: resetting it", s.output())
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

    def typed(self, s, steps):
        """Types each command and waits for the line it must give."""
        for command, answer in steps:
            s.type(command)
            if answer:
                self.assertIsNotNone(s.wait_line(answer), "%s: no '%s'\n%s" % (command, answer, s.output()))

    def test_requests_the_model_cannot_take_or_the_target_refuses_fail_the_console(self):
        s = Session(self.work)
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        self.typed(s, [
            ("wait started", "notification: step loop started (20)"),
            # the MPC test model has 21 console values: refused before anything is sent
            ("setsig 29 1", "host: error: setsig: signal position 29 does not exist: the model has 21 "
                            "console values (positions 0 to 20); nothing was sent"),
            ("setsig 0 1e400", "host: error: setsig: signal value 1e400 does not fit a double"),
            ("tlog 2 g.mat g", "host: error: tlog 2: refused by the target: Data logging to file for "
                               "group 2 refused: no block of the model registered the group"),
            ("acqstart 2", "host: error: acqstart 2: Acquisition of group 2 refused: no block of the "
                           "model registered the group"),
            ("trimabort", "host: error: 'trim' refused: TRIM command ignored. Model has not been "
                          "loaded for"),
            # not run yet: the file opens at the run; the command passes
            ("tlog 1 later.mat data", "the target opens later.mat when the model next runs"),
            ("help setsig", "set console signals (50): a position the model lacks"),
            ("signals", "signals (node 1): 21 values (index=value): 0=-45 1=45 2=-45"),
            ("snap my snap", 'host: snapshot my, comment \'snap\' (a path with a space is quoted: '
                             'snap "my snap")'),
            ("disconnect", "host: request link closed"),
            ("signals", "host: error: signals: request link is not connected; reconnect connects again"),
        ])
        status = s.end()
        out = s.output()
        self.assertEqual(1, status, out)
        self.assertEqual(6, out.count("host: error:"), out)
        self.assertNotIn("Ignoring received signal", out, "nothing sent for position 29")
        self.assertIn("the console did not reset tessikmpcna1_1_sm_master: resetting it", out)

    def test_the_readmes_example_pasted_as_one_block_logs_the_rig_moving(self):
        options, commands = readme_example()
        tlog = [c.split() for c in commands if re.match(r"tlog \d+ \S+\.mat \S+$", c)]
        self.assertEqual(1, len(tlog), commands)
        path, name = os.path.join(self.work, tlog[0][2]), tlog[0][3]
        s = Session(self.work, *options)
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        s.p.stdin.write("".join(c + "\n" for c in commands))  # one write, as a paste gives them
        s.p.stdin.flush()
        status = s.end()
        out = s.output()
        self.assertEqual(0, status, out)
        self.assertNotIn("closed with 0 columns", out)
        a = load_mat(path, name)
        self.assertIsInstance(a, list, a)
        self.assertGreaterEqual(len(a[0]), 10, "columns of %s\n%s" % (path, out))
        # rows 1 to 8: the motors' speeds, moved by the set values
        self.assertGreater(max(abs(row[-1]) for row in a[1:9]), 10.0, [row[-1] for row in a[1:9]])

    def test_ctrl_c_during_acq_writes_the_frames_received(self):
        s = Session(self.work)
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        self.typed(s, [("wait started", "notification: step loop started (20)"),
                       ("run", "notification: running (9)")])
        s.type("acq 1 long.mat 200")
        for _ in range(5):
            self.assertIsNotNone(s.wait_line("acquisition group 1: frame of 1 samples"), s.output())
        os.killpg(s.p.pid, signal.SIGINT)
        line = s.wait_line("host: interrupted: ")
        self.assertIsNotNone(line, s.output())
        status = s.p.wait(timeout=120)
        s.rest()
        self.assertEqual(130, status, s.output())
        m = re.search(r"(\d+) of 200 frames received, written to long\.mat: variable long, 19 rows, "
                      r"(\d+) samples", line)
        self.assertIsNotNone(m, line)
        self.assertGreaterEqual(int(m.group(1)), 5)
        a = load_mat(os.path.join(self.work, "long.mat"), "long")
        self.assertIsInstance(a, list, a)
        self.assertEqual((19, int(m.group(2))), (len(a), len(a[0])))
        self.assertIn("the target is paused", s.output())

    def test_acq_frames_of_a_sample_count_and_of_a_group_that_logs_to_a_file(self):
        s = Session(self.work, "--model", "xelotest_1_sm_master")
        self.addCleanup(lambda: s.p.poll() is None and s.p.kill())
        logged = os.path.join(self.work, "file.mat")
        self.typed(s, [
            ("wait started", "notification: step loop started (20)"),
            ("run", "notification: running (9)"),
            ("acq 1 twenty.mat 1 20", "host: twenty.mat: variable twenty, 2 rows (time and 1 signals), "
                                      "20 samples from 1 frame(s)"),
            ("acq 1 three.mat 3", "host: three.mat: variable three, 2 rows (time and 1 signals), "
                                  "3 samples from 3 frame(s)"),
            # a stopped group logs nothing to the file it opens
            ("acqstop 1", ""),
            ("tlog 1 none.mat data", "Open file done (%s)" % os.path.join(self.work, "none.mat")),
            ("tlog 1 off", "host: warning: none.mat closed with 0 columns: nothing was logged"),
            ("acqstart 1", ""),
            ("tlog 1 file.mat data", "Open file done (%s)" % logged),
            ("acq 1 x.mat", "host: error: no frame of acquisition group 1: Acquisition of group 1: no "
                            "frame to the console while the group logs to the file %s" % logged),
            ("tlog 1 off", "Close file done (%s)" % logged),
        ])
        status = s.end()
        out = s.output()
        self.assertEqual(1, status, out)
        self.assertEqual(1, out.count("host: error:"), out)
        self.assertIn("WARNING:  Acquisition of group 1: no frame to the console while the group logs to "
                      "the file " + logged, out)
        self.assertFalse(os.path.exists(os.path.join(self.work, "x.mat")))
        # the test model's counter adds the same amount each step
        twenty, three = load_mat(os.path.join(self.work, "twenty.mat"), "twenty"), \
            load_mat(os.path.join(self.work, "three.mat"), "three")
        self.assertIsInstance(twenty, list, twenty)
        self.assertIsInstance(three, list, three)
        steps = [b - a for a, b in zip(twenty[1], twenty[1][1:])]
        self.assertEqual(19, len(steps))
        self.assertTrue(steps[0] > 0 and all(abs(d - steps[0]) < 1e-9 for d in steps), twenty[1])
        # one-sample frames: every second step
        self.assertTrue(all(abs(b - a - 2 * steps[0]) < 1e-9 for a, b in zip(three[1], three[1][1:])),
                        three[1])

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
        # the console and console.sh each say it: their lines come in either order
        self.assertTrue(s.wait_lines(["host: the target program (process %s) has ended" % inner,
                                      "console.sh: xelotest_1_sm_master (process %s) ended with status 137"
                                      % inner]), s.output())
        s.end()
        self.assertNotIn("resetting it", s.output())



if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
