"""End to end: the unconstrained-MPC model's program (model "tessik_mpc_u")
and the empty model's program (model "quorrel") on the simulated rig, each
started by the loader and controller stand-ins (real time paced by the
operating-system clock, step 0.1 s) and reached by the host stand-in over
real sockets.

For each program, the main job's flow shortened: its console vector sent,
acquisition group 1 logged on the target to a MAT-file (time and 88 or 16
signals: 89 or 17 rows, GNU Octave loads it), a run of 30 steps in real
time whose signals show the commands at work (the MPC's thrust components
carry the demand; the empty model's thrusters turn to their set points),
pause, a snapshot taken and restored, the empty model's snapshot refused by
the MPC model (other structure counts), reset; nothing left in /dev/shm or
in the checkout.

    python3 test_e2e_rigmodels.py MPC_U_PROGRAM QUORREL_PROGRAM WATCHDOG
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import host_standin as hs  # noqa: E402
import snapshot_reader  # noqa: E402

MPC_U = QUORREL = WATCHDOG = None
STEP = 0.1
RUN_STEPS = 30
ENV = {"XELO_SIM_RIG": "1", "AcquisitionMemory": "0,100"}

# Console vectors: (index, value). The MPC model's 29 values: azimuth set
# points 0 to 7, speeds 8 to 15, demand 16 to 18, mode 19, offsets 20 to 27,
# gain 28; the empty model's 16: azimuths 0 to 7, speeds 8 to 15.
MANUAL = [(k, 30.0 if k % 2 == 0 else -30.0) for k in range(8)] + \
         [(8 + k, 500.0 + 100.0 * k) for k in range(8)]
MPC_U_CONSOLE = MANUAL + [(16, 5.0), (17, 0.0), (18, 0.0), (19, 2.0)] + \
    [(20 + k, 0.0) for k in range(8)] + [(28, 1000.0)]


def snapshot_feedback(link, code, since):
    m = link.wait_for(lambda m: m.client == hs.TARGET_CLIENT_SNAPSHOTS and m.code == code, 20, since)
    return m and m.decoded().get("text", "")


def texts(link, since=0):
    return [m.decoded().get("text") for m in link.frames()[since:] if m.decoded().get("text")]


def wait_steps(pid, steps, timeout=60):
    """True once the program's step counter reaches `steps`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = e2e_support.step_counter(pid)
        if n is not None and n >= steps:
            return True
        time.sleep(0.05)
    return False


def wait_snapshot(path, timeout=10):
    """True once the snapshot file is whole (the independent reader takes it)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                snapshot_reader.read(f.read())
            return True
        except (OSError, snapshot_reader.SnapshotError):
            time.sleep(0.05)
    return False


def read_mat(path, columns):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            mats = hs.read_mat_file(path)
            if mats and mats[0][2] >= columns:
                return mats[0]
        except (OSError, ValueError):
            pass
        time.sleep(0.2)
    return None


class RigModels(unittest.TestCase):
    def setUp(self):
        self.keep = tempfile.mkdtemp(prefix="xelo_e2e_rigmodels_")
        self.marker = time.time()

    def tearDown(self):
        shutil.rmtree(self.keep, ignore_errors=True)

    def octave_rows(self, mat, name):
        if not shutil.which("octave-cli"):
            self.skipTest("octave-cli is missing")
        script = "s = load('%s'); a = s.%s; printf('ROWS %%d COLS %%d\\n', size(a, 1), size(a, 2));" % (mat, name)
        r = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", script],
                           capture_output=True, text=True, timeout=120)
        for line in r.stdout.splitlines():
            if line.startswith("ROWS "):
                return int(line.split()[1])
        self.fail("octave did not load %s: %s" % (mat, r.stdout + r.stderr))

    def session(self, program, model, console, rows, check_signals, foreign_snapshot=None):
        """The shortened main-job flow; returns a copy of the snapshot taken."""
        with e2e_support.Target(program, WATCHDOG, env=ENV, model=model, step=STEP) as t:
            link = t.link
            mat = os.path.join(t.workdir, "run.mat")
            link.probe(0, [hs.probe_record(hs.PROBE_FILE, 1, mat, "run")])
            link.set_signals(console)
            link.run(STEP)
            self.assertIsNotNone(link.wait_notification(9, 10), "not running")
            self.assertTrue(wait_steps(t.pid, RUN_STEPS), "%d steps not run" % RUN_STEPS)
            since = link.mark()
            link.probe(0, [hs.probe_record(hs.PROBE_FILE, 0, "", "")])
            self.assertIsNotNone(e2e_support.wait_file_closed(link, since), "the MAT-file was not closed")
            got = read_mat(mat, 20)
            self.assertIsNotNone(got, "no MAT-file of 20 columns")
            name, nrows, cols, values = got
            self.assertEqual(rows, nrows)
            times = [values[c * nrows] for c in range(cols)]
            for a, b in zip(times, times[1:]):
                self.assertAlmostEqual(STEP, b - a, places=9)
            check_signals(lambda row, col: values[col * nrows + row], cols)
            self.assertEqual(rows, self.octave_rows(mat, "run"))

            # paused, a snapshot is taken and restored
            since = link.mark()
            link.pause()
            self.assertIsNotNone(link.wait_notification(7, 10, since), "not paused")
            since = link.mark()
            link.snapshot(48, os.path.join(t.workdir, "snap"))
            self.assertEqual("Snapshot successfully taken.", snapshot_feedback(link, 48, since))
            path = [os.path.join(t.workdir, f) for f in os.listdir(t.workdir) if f.startswith("snap_")][0]
            self.assertTrue(wait_snapshot(path), "the snapshot file is not whole")
            since = link.mark()
            link.snapshot(49, path)
            self.assertEqual("Snapshot successfully restored.", snapshot_feedback(link, 49, since))
            kept = os.path.join(self.keep, model + "_1.snap")
            shutil.copyfile(path, kept)
            if foreign_snapshot:
                since = link.mark()
                link.snapshot(49, foreign_snapshot)
                self.assertEqual("An error occurs while taking or restoring a snapshot.",
                                 snapshot_feedback(link, 49, since))
                why = "Snapshot : model checksum test failed, snapshot not restored"
                self.assertIsNotNone(link.wait_for(lambda m: why in (m.decoded().get("text") or ""), 20, since),
                                     texts(link, since))

            since = link.mark()
            link.reset()
            self.assertTrue(link.wait_closed(30), "the target did not close after the reset")
            self.assertEqual(0, t.loader.wait(30))
        self.assertEqual([], e2e_support.shm_entries(model))
        self.assertEqual([], [n for n in os.listdir("/dev/shm") if n == "XELORT"])
        return kept

    def test_both_programs(self):
        def quorrel_signals(at, cols):
            # thruster 1 (signal 8, row 9) turns from 0 toward its 30 degrees
            self.assertLess(abs(at(9, 0)), 5.0)
            self.assertGreater(at(9, cols - 1), 10.0)

        def mpc_signals(at, cols):
            # the MPC's step-0 X components (signals 16, 18, ... 30) carry the demand of 5
            last = cols - 1
            fx = sum(at(1 + 16 + 2 * k, last) for k in range(8))
            self.assertAlmostEqual(5.0, fx, delta=0.05)
            # its speed commands (signals 72 to 79) are the magnitudes times the gain 1000
            self.assertGreater(min(at(1 + 72 + k, last) for k in range(8)), 10.0)

        snap = None  # the empty model's snapshot, which the MPC model must refuse
        with self.subTest("quorrel_1_sm_master"):
            snap = self.session(QUORREL, "quorrel", MANUAL, 17, quorrel_signals)
        with self.subTest("tessik_mpc_u_1_sm_master"):
            self.session(MPC_U, "tessik_mpc_u", MPC_U_CONSOLE, 89, mpc_signals, foreign_snapshot=snap)
        self.assertIsNotNone(snap, "no snapshot of the empty model to refuse")
        left = subprocess.run(
            ["find", CHECKOUT, "-path", os.path.join(CHECKOUT, "build"), "-prune", "-o", "-path",
             os.path.join(CHECKOUT, ".git"), "-prune", "-o", "-newermt", "@%f" % self.marker, "-type", "f",
             "-print"], capture_output=True, text=True).stdout.split()
        self.assertEqual([], left)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    MPC_U, QUORREL, WATCHDOG = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
