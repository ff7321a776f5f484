"""The main job's session (tools/mpc_session.py), shortened to a few seconds
of run: its summary, exit 0, a MAT-file of group 1 that scipy and GNU
Octave load with 19 rows (time and the 18 signals), one column a step, the
time moving 0.1 s a column, the azimuths on their set points and the MPC's
outputs off 0 at its end; nothing left in /dev/shm. A session whose program
cannot start exits non-zero and names the stage; one whose program is
stopped for a second in the run exits non-zero and names the steps lost; one
whose thruster 0 does not turn names the set points' stages. The session's
own checks on logged files: columns taken whole as the target's writes cut
them, the steps lost by the clock held against the program's own count,
azimuths that stay off their set points (as when the console's values
never reach the model) or MPC outputs that stay at 0, a closed file with a
gap, its last step missing or without a console vector's change. A session
in a machine of its own (as mpc-session.sh runs it) that gets Ctrl-C (SIGINT
to its process group, as a terminal sends it) in its second stage ends in
order: its file closed and whole, the target paused and reset, the summary
with what was done, status 130, no traceback.

    python3 test_mpc_session.py BUILD_DIR
"""
import contextlib
import io
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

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
        for line in ("stages:", "steps run:", "overrun total: 0", "steps lost:    0 (", "program lost:  0 (",
                     "final state:   reset", "MAT-file:"):
            self.assertIn(line, out)
        self.assertRegex(out, r"steps on time\s+ok\s+\(0 lost: .*the program's own count: 0 lost to late steps")
        mat = os.path.join(self.work, "mpc_session.mat")
        self.assertIn(mat + " (19 rows", out)
        # rows 9 to 14: azimuths 0 to 5 (set points 30, -30, 60, -60, 90, -90, settled a little
        # short); 17 and 18: the MPC's outputs, 0 before the demand
        check = ("import sys, numpy as np, scipy.io\n"
                 "a = scipy.io.loadmat(sys.argv[1])['mpc']\n"
                 "assert a.shape[0] == 19 and a.shape[1] >= 20, a.shape\n"
                 "assert np.allclose(np.diff(a[0]), 0.1), a[0][:5]\n"
                 "assert np.all(np.abs(a[9:15, -1] - [30, -30, 60, -60, 90, -90]) < 5), a[9:15, -1]\n"
                 "assert np.all(a[17:19, 0] == 0) and np.max(np.abs(a[17:19, -1])) > 0.1, a[17:19]\n"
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
        t0 = time.monotonic()
        os.kill(pid, signal.SIGSTOP)
        time.sleep(1.0)
        os.kill(pid, signal.SIGCONT)
        stopped = time.monotonic() - t0  # the stop as it lasted: this sleep too can end late
        p.wait(timeout=200)
        reader.join(10)
        p.stdout.close()
        out = "".join(lines)
        self.assertNotEqual(0, p.returncode, out)
        m = re.search(r"steps on time\s+FAILED\s+\((\d+) lost.*the program's own count: (\d+) lost to late steps "
                      r"\(the two agree\)", out)
        self.assertIsNotNone(m, out)
        steps = round(stopped / 0.1)  # the steps the stop took (10 for the 1 s asked)
        self.assertTrue(steps - 2 <= int(m.group(1)) <= steps + 1, (stopped, out))
        self.assertIn("steps lost:    %s" % m.group(1), out)
        self.assertIn("program lost:  %s" % m.group(2), out)
        self.assertRegex(out, r"overruns\s+FAILED\s+\(total \d+[;)]")

    def test_ctrl_c_in_the_second_stage_ends_the_session_in_order(self):
        # the session in a machine of its own, as mpc-session.sh starts it (its helper and first
        # process forward SIGINT as well), in a process group of its own: SIGINT to the group
        # is the terminal's Ctrl-C, sent once the second stage's set points have settled
        machine = os.path.join(BUILD, "bin", "xelo_machine")
        p = subprocess.Popen([machine, "--", sys.executable, SESSION, BUILD, "--seconds", "8", "--workdir",
                              self.work], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             start_new_session=True)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(p.stdout), daemon=True)
        reader.start()
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and p.poll() is None and \
                not any(line.startswith("mode 2 with a demand") for line in lines):
            time.sleep(0.05)
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
        try:
            p.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        reader.join(10)
        p.stdout.close()
        out = "".join(lines)
        self.assertEqual(130, p.returncode, out + e2e_support.log_tails(self.work))
        self.assertNotIn("Traceback", out)
        self.assertRegex(out, r"mode 2 with a demand\s+ok")
        self.assertIn("session: interrupted (SIGINT) during the half of the run after mode 2 with a demand: "
                      "the session ends in order", out)
        for stage in ("MAT-file", "pause", "reset", "program ended", "nothing left in /dev/shm"):
            self.assertRegex(out, r"\n%s\s+ok" % re.escape(stage), out)
        self.assertRegex(out, r"stages:\s+\d+ ok, 1 failed \(interrupted\)")
        self.assertIn("interrupted:   by SIGINT during the half of the run after mode 2 with a demand", out)
        self.assertIn("steps lost:    not counted (interrupted)", out)
        mat = os.path.join(self.work, "mpc_session.mat")
        check = ("import sys, numpy as np, scipy.io\n"
                 "a = scipy.io.loadmat(sys.argv[1])['mpc']\n"
                 "assert a.shape[0] == 19 and a.shape[1] >= 20, a.shape\n"
                 "assert np.allclose(np.diff(a[0]), 0.1), a[0][:5]\n"
                 "print('MAT OK')\n")
        r = subprocess.run(["/usr/bin/python3", "-c", check, mat], capture_output=True, text=True, timeout=60)
        self.assertIn("MAT OK", r.stdout, r.stdout + r.stderr)
        octave = ("s = load('%s'); a = s.mpc;\n"
                  "if size(a, 1) ~= 19 || max(abs(diff(a(1,:)) - 0.1)) > 1e-9\n"
                  "  disp('shape or time differ'); exit(1);\nend\ndisp('MAT OK');\n" % mat)
        r = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", octave],
                           capture_output=True, text=True, timeout=120)
        self.assertIn("MAT OK", r.stdout, r.stdout + r.stderr)

    def test_failing_stage_is_named(self):
        empty = os.path.join(self.work, "no_build")
        os.makedirs(empty)
        run = os.path.join(self.work, "run")
        os.makedirs(run)
        p = session(empty, run, "1")
        self.assertNotEqual(0, p.returncode, p.stdout)
        self.assertRegex(p.stdout, r"start\s+FAILED")
        self.assertIn("(start)", p.stdout)

    def test_a_thruster_that_does_not_turn_fails_the_set_points(self):
        # the MPC test model's program with thruster 0's stepper gain 0: every other stage works
        s = mpc_session.Session(BUILD, 3, self.work)
        s.program = os.path.join(BUILD, "models", "tessikmpcna1_1_sm_master", "tessikmpcna1_faults")
        out = io.StringIO()
        with mock.patch.dict(os.environ, {"TESSIK_TEST_RTP": "136=0"}), \
                mock.patch.object(mpc_session, "SETTLE_LIMIT", 6.0), contextlib.redirect_stdout(out):
            s.run()
        text = out.getvalue()
        self.assertEqual(["set points, mode 1", "mode 2 with a demand"], s.failed, text)
        self.assertRegex(text, r"set points, mode 1\s+FAILED\s+\(azimuths up to \d+\.\d degrees off their set "
                               r"points 6 s after step \d+\)")


STEP = mpc_session.STEP
MPC_TEST, MPC_U = "tessikmpcna1_1_sm_master", "tessik_mpc_u_1_sm_master"
# the MPC test model's azimuth set points after its first vector, and after mode 2 (thruster 6
# at 45, thruster 7 on an output the group does not log)
MODE1 = (30.0, -30.0, 60.0, -60.0, 90.0, -90.0, 20.0, -20.0)
MODE2 = MODE1[:6] + (45.0, 0.0)
STUCK = (-43.0, 43.0) * 4     # the console's initial set points of +-45, two degrees short


def short(set_points, by=2.0):
    return tuple(v - by if v > 0 else v + by for v in set_points)


def column(program, step, azimuths, others=None):
    """One logged step of the program's group 1: its time, then the signals (azimuths 8 to 15;
    `others` index -> value; 0 elsewhere)."""
    signals = [0.0] * mpc_session.PROFILES[program].width
    signals[8:16] = azimuths
    for i, v in (others or {}).items():
        signals[i] = v
    return (step * STEP,) + tuple(signals)


def mpc_outputs(x, y):
    return {16: x, 17: y}


class SessionChecks(unittest.TestCase):
    """The session's judgements on logged files, without a target."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xelo_mpc_session_test.")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def session(self, program=MPC_TEST):
        s = mpc_session.Session("/nonexistent", 3, self.work, program)
        s.console = dict(s.profile.first)
        return s

    def test_logged_columns_are_taken_whole_as_the_file_grows(self):
        # the target writes through a buffer that cuts columns anywhere: header, then 2.5 columns
        path = os.path.join(self.work, "grow.mat")
        columns = [(0.6, 1.0, -2.0), (0.7, 3.0, -4.0), (0.8, 5.0, -6.0)]
        raw = struct.pack("<5i", 0, 3, 0, 0, 4) + b"mpc\0" + b"".join(struct.pack("<3d", *c) for c in columns)
        logged = mpc_session.LoggedFile(path)
        seen = []
        for upto in (0, 10, 24, 24 + 8 * 7, len(raw)):
            with open(path, "wb") as f:
                f.write(raw[:upto])
            seen.append(logged.poll())
        self.assertEqual([0, 0, 0, 2, 3], seen)
        self.assertEqual(columns, logged.columns)
        self.assertEqual([6, 7, 8], [logged.step(c) for c in range(3)])

    def test_settling(self):
        # (what, program, stage, columns from step 11 on: (azimuths, other signals), the first
        # step of the settled run or None); the vector was sent at step 10
        off = short(MODE1, 20.0)
        u_commands = (185.0, -185.0, 95.0, -95.0, 45.0, -45.0, 135.0, -135.0)
        u_thrust = {16 + i: 0.5 for i in range(48)}
        u_mode2 = {**u_thrust, **{64 + k: v for k, v in enumerate(u_commands)}}
        cases = [
            ("stuck near +-43: the console's values never reached the model", MPC_TEST, 0,
             [(STUCK, None)] * 30, None),
            ("two degrees short of every set point", MPC_TEST, 0,
             [(off, None)] * 3 + [(short(MODE1), None)] * 5, 14),
            ("in for four steps, out for one, then in for five", MPC_TEST, 0,
             [(short(MODE1), None)] * 4 + [(off, None)] + [(short(MODE1), None)] * 5, 16),
            ("mode 2, the MPC's outputs at 0", MPC_TEST, 1, [(short(MODE2), mpc_outputs(0.0, 0.0))] * 10, None),
            ("mode 2, the MPC's outputs off 0", MPC_TEST, 1, [(short(MODE2), mpc_outputs(2.0, -0.2))] * 10, 11),
            ("mode 2 of the unconstrained MPC: its azimuth commands, across +-180", MPC_U, 1,
             [(tuple(v - 361.0 if v > 180 else v + 361.0 if v < -180 else v + 1.0 for v in u_commands), u_mode2)]
             * 6, 11),
            ("mode 2 of the unconstrained MPC: azimuths left on the manual set points", MPC_U, 1,
             [(short(MODE1[:6] + (120.0, -120.0)), u_mode2)] * 10, None),
        ]
        for what, program, stage, steps, settled in cases:
            with self.subTest(what):
                s = self.session(program)
                if stage == 1:
                    s.console.update(s.profile.second)
                # steps up to the one the vector was sent at never count, settled or not
                s.logged.columns = [column(program, step, short(MODE1)) for step in range(6, 11)] + \
                    [column(program, 11 + i, a, o) for i, (a, o) in enumerate(steps)]
                c, worst, largest = s.settled(stage, 10)
                self.assertEqual(settled, s.logged.step(c) if c is not None else None, (worst, largest))

    def test_closed_file(self):
        # a good file: logged from step 6 (asked at 1) to 40 (the close asked at 40, seen at 42);
        # the first vector sent at step 10, settled at 20; mode 2 at 30, settled at 34
        def columns(changes=None):
            out = []
            for step in range(6, 41):
                azimuths = STUCK if step <= 10 else short(MODE1, 20.0) if step < 20 else \
                    short(MODE1) if step <= 30 else short(MODE2, 20.0) if step < 34 else short(MODE2)
                out.append(column(MPC_TEST, step, azimuths, mpc_outputs(2.0, -0.2) if step > 30 else None))
            for step, azimuths, others in changes or ():
                out[step - 6] = column(MPC_TEST, step, azimuths, others)
            return out

        cases = [
            ("as logged", columns(), 40, []),
            ("a step lost", columns()[:19] + columns()[20:], 40, ["not one column a step"]),
            ("the last step lost at the close", columns(), 41,
             ["the last step logged is 40, the close was asked at step 41"]),
            ("the first vector's change not in the file", columns([(10, short(MODE1), None)]), 40,
             ["step 10's azimuths already on their set points"]),
            ("the MPC's outputs off 0 before the demand", columns([(30, short(MODE1), mpc_outputs(0.5, 0.0))]), 40,
             ["step 30's MPC outputs off 0 before the demand"]),
            ("the azimuths off where mode 2 settled", columns([(34, short(MODE2, 20.0), mpc_outputs(2.0, -0.2))]),
             40, ["step 34's azimuths off their set points"]),
        ]
        for what, logged, closing, problems in cases:
            with self.subTest(what):
                s = self.session()
                second = {**s.console, **dict(s.profile.second)}
                s.log_asked = 1
                s.changes = [(0, dict(s.console), 10, 20), (1, second, 30, 34)]
                self.assertEqual(problems, s.check_file(19, logged, closing, 42))

    def test_the_summary_says_one_column_a_step_only_when_the_file_held_it(self):
        for ok, said in ((True, "19 rows, 35 columns: one a logged step)"),
                         (False, "19 rows, 35 columns; its stage FAILED, see above)")):
            with self.subTest(ok=ok):
                s = self.session()
                s.mat_shape = (19, 35)
                s.stages = [("MAT-file", ok)]
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    s.summary(time.time())
                self.assertIn("MAT-file:      %s (%s" % (s.mat, said), out.getvalue())

    def test_the_steps_on_time_hold_the_programs_count_of_steps_lost_against_the_clocks(self):
        class Stolen:
            def text(self):
                return "no time taken by the hypervisor from CPUs 6"

        cases = [  # lost by the clock, by the program's own count: the stage, what it says
            (0, 0, True, "the program's own count: 0 lost to late steps (the two agree)"),
            (5, 4, False, "the program's own count: 4 lost to late steps (the two agree)"),
            (5, 5, False, "the program's own count: 5 lost to late steps (the two agree)"),
            (0, 3, False, "the program's own count: 3 lost to late steps, 3 apart from the clock's: one of the two "
                          "counts is wrong"),
            (7, 0, False, "the program's own count: 0 lost to late steps, 7 apart from the clock's"),
            (0, None, False, "the program reported no count of steps lost"),
        ]
        for clock, program, ok, said in cases:
            with self.subTest(clock=clock, program=program):
                s = self.session()
                s.steps_lost, s.window, s.lost_uncounted, s.stolen = clock, (100 - clock, 10.0, 100), 0, Stolen()
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    s.steps_on_time(program)
                self.assertEqual([("steps on time", ok)], s.stages)
                self.assertIn("(%d lost: %d steps in 10.0 s, 100 expected; %s" % (clock, 100 - clock, said),
                              out.getvalue())

    def test_stolen_time_is_said_per_cpu_with_the_step_it_came_around(self):
        stat = os.path.join(self.work, "stat")
        tick = os.sysconf("SC_CLK_TCK")

        def write(steal6, steal7):  # cpu lines: user nice system idle iowait irq softirq steal ...
            with open(stat, "w") as f:
                f.write("cpu  1 2 3 4 5 6 7 %d 0 0\n" % (steal6 + steal7))
                for cpu, steal in ((5, 0), (6, steal6), (7, steal7)):
                    f.write("cpu%d 1 2 3 4 5 6 7 %d 0 0\n" % (cpu, steal))

        class Counter:
            step = 200.0

            def read(self):
                return self.step

        counter = Counter()
        write(10, 3)
        stolen = mpc_session.StolenTime(counter, {6, 7}, period=3600, stat=stat)
        for step, (s6, s7) in ((231, (10, 3)), (232, (10 + round(0.11 * tick), 3)), (300, (10 + round(0.12 * tick), 3))):
            counter.step = float(step)
            write(s6, s7)
            stolen.look()
        stolen.stop()
        self.assertEqual("CPU 6: 120 ms taken by the hypervisor, around step 232", stolen.text())
        quiet = mpc_session.StolenTime(counter, {5}, period=3600, stat=stat)
        quiet.stop()
        self.assertEqual("no time taken by the hypervisor from CPUs 5", quiet.text())


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
