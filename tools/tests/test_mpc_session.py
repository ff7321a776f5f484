"""The main job's session (tools/mpc_session.py), shortened to a few seconds
of run: its summary, exit 0, a MAT-file of group 1 that scipy and GNU
Octave load with 19 rows (time and the 18 signals), one column a step, the
time moving 0.1 s a column; nothing left in /dev/shm. A session whose
program cannot start exits non-zero and names the stage; one whose program
is stopped for a second in the run exits non-zero and names the steps lost.

    python3 test_mpc_session.py BUILD_DIR
"""
import os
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
SESSION = os.path.join(os.path.dirname(HERE), "mpc_session.py")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))
import e2e_support  # noqa: E402
import mpc_session  # noqa: E402
BUILD = None


def session(build, work, seconds="3", model=None):
    return subprocess.run([sys.executable, SESSION, build, "--seconds", seconds, "--workdir", work] +
                          (["--model", model] if model else []), capture_output=True, text=True, timeout=200)


class MainJobSession(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xelo_mpc_session_test.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_session_summary_and_mat_file(self):
        p = session(BUILD, self.work)
        out = p.stdout
        self.assertEqual(0, p.returncode, out + p.stderr + e2e_support.log_tails(self.work))
        self.assertNotIn("FAILED", out)
        for line in ("stages:", "steps run:", "overrun total: 0", "final state:   reset", "MAT-file:"):
            self.assertIn(line, out)
        mat = os.path.join(self.work, "mpc_session.mat")
        self.assertIn(mat + " (19 rows", out)
        check = ("import sys, numpy as np, scipy.io\n"
                 "a = scipy.io.loadmat(sys.argv[1])['mpc']\n"
                 "assert a.shape[0] == 19 and a.shape[1] >= 20, a.shape\n"
                 "assert np.allclose(np.diff(a[0]), 0.1), a[0][:5]\n"
                 "print('MAT OK')\n")
        r = subprocess.run(["/usr/bin/python3", "-c", check, mat], capture_output=True, text=True, timeout=60)
        self.assertIn("MAT OK", r.stdout, r.stdout + r.stderr)
        octave = ("s = load('%s'); a = s.mpc;\n"
                  "if size(a, 1) ~= 19 || size(a, 2) < 20 || max(abs(diff(a(1,:)) - 0.1)) > 1e-9\n"
                  "  disp('shape or time differ'); exit(1);\nend\ndisp('MAT OK');\n" % mat)
        r = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", octave],
                           capture_output=True, text=True, timeout=120)
        self.assertIn("MAT OK", r.stdout, r.stdout + r.stderr)
        self.assertEqual([], [n for n in os.listdir("/dev/shm") if "tessikmpcna1" in n or n == "XELORT"])

    def test_other_models_sessions(self):
        # each model's console vector and group width: 88 or 16 signals, 89 or 17 rows
        for model, name, rows in (("tessik_mpc_u_1_sm_master", "tessik_mpc_u", 89),
                                  ("quorrel_1_sm_master", "quorrel", 17)):
            with self.subTest(model):
                work = os.path.join(self.work, model)
                os.makedirs(work)
                p = session(BUILD, work, model=model)
                self.assertEqual(0, p.returncode, p.stdout + p.stderr)
                self.assertNotIn("FAILED", p.stdout)
                mat = os.path.join(work, "mpc_session.mat")
                self.assertIn("%s (%d rows" % (mat, rows), p.stdout)
                self.assertEqual([], [n for n in os.listdir("/dev/shm") if name in n or n == "XELORT"])

    def test_a_stopped_program_fails_naming_the_steps_lost(self):
        # the program is stopped for 1 s (10 steps of 0.1 s) at its 15th step, past the ten
        # status periods after RUN in which no overrun is counted
        p = subprocess.Popen([sys.executable, SESSION, BUILD, "--seconds", "6", "--workdir", self.work],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(p.stdout), daemon=True)
        reader.start()
        pid = None
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and p.poll() is None:
            text = "".join(lines)
            m = re.search(r"program pid (\d+)", text)
            if m and "log group 1 on the target" in text:
                pid = int(m.group(1))
                break
            time.sleep(0.05)
        counter = mpc_session.StepCounter(pid) if pid is not None else None
        while counter and time.monotonic() < deadline and counter.read() < 15:
            time.sleep(0.01)
        if counter is None or counter.read() < 15:
            p.kill()
        self.assertTrue(counter and counter.read() >= 15, "".join(lines))
        counter.close()
        os.kill(pid, signal.SIGSTOP)
        time.sleep(1.0)
        os.kill(pid, signal.SIGCONT)
        p.wait(timeout=200)
        reader.join(10)
        p.stdout.close()
        out = "".join(lines)
        self.assertNotEqual(0, p.returncode, out)
        m = re.search(r"steps on time\s+FAILED\s+\((\d+) lost", out)
        self.assertIsNotNone(m, out)
        self.assertTrue(8 <= int(m.group(1)) <= 11, out)
        self.assertIn("steps lost:    %s" % m.group(1), out)
        self.assertRegex(out, r"overruns\s+FAILED\s+\(total \d+\)")

    def test_failing_stage_is_named(self):
        empty = os.path.join(self.work, "no_build")
        os.makedirs(empty)
        run = os.path.join(self.work, "run")
        os.makedirs(run)
        p = session(empty, run, "1")
        self.assertNotEqual(0, p.returncode, p.stdout)
        self.assertRegex(p.stdout, r"start\s+FAILED")
        self.assertIn("(start)", p.stdout)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
