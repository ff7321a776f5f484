"""End to end: acquisition group 1 of the test model's program, whose console send block
carries the counter (the pass number), over real sockets.

The program is started by the loader and controller stand-ins with AcquisitionMemory listing
group 1 (20 samples), and reached by the host stand-in. Decimation 3 stores every third pass;
a full frame rolls until the console is ready (code 43) and then arrives with its latest 20
samples, oldest first, with the start of its oldest; code 44 makes the target log the group to
a MAT-file in its working directory, which Octave and scipy read back as the ramp (the time
column is the model time of the pass, the pass number times the step); a relative
name with a slash goes under the working directory too.

    python3 test_e2e_acquisition.py PROGRAM WATCHDOG
"""
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import Target  # noqa: E402
import host_standin as hs  # noqa: E402

PROGRAM = WATCHDOG = None
STEP = 0.1  # the test model's own step
N = 20      # samples of a frame
GAIN = 2.0  # the counter's gain: its output is 2 x the pass number


class Acquisition(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = Target(PROGRAM, WATCHDOG, step=STEP,
                            env={"SNAPSHOT": "OFF", "AcquisitionMemory": "0,%d" % N})
        cls.target.__enter__()
        cls.link = cls.target.link

    @classmethod
    def tearDownClass(cls):
        cls.target.__exit__(None, None, None)

    def frame(self, since, timeout=20):
        m = self.link.wait_for(lambda m: m.client == hs.TARGET_CLIENT_FIRST_ACQ and m.code == hs.ACQ_FRAME,
                               timeout=timeout, since=since)
        self.assertIsNotNone(m, "no frame of group 1")
        return hs.decode(m)

    def test_1_decimation_rolling_and_console_ready(self):
        self.link.probe(0, [hs.probe_record(hs.PROBE_DECIMATION, 3), hs.probe_record(hs.PROBE_SAMPLES, N)])
        mark = self.link.mark()
        self.link.run(STEP)
        # N samples every third pass take 3N passes; let the ring roll well past them
        time.sleep(4 * N * STEP + 2.0)
        self.assertIsNone(self.link.wait_for(
            lambda m: m.client == hs.TARGET_CLIENT_FIRST_ACQ and m.code == hs.ACQ_FRAME, timeout=0.5, since=mark),
            "a frame before the console was ready")
        ready = self.link.mark()
        self.link.probe(0, [hs.probe_record(hs.PROBE_CONSOLE_READY)])
        a = self.frame(ready)
        self.assertEqual((a["decimation"], a["fixed"], a["signals"], len(a["samples"])), (3, 1, 1, N))
        values = [s[0] for s in a["samples"]]
        self.assertEqual(values, [values[0] + GAIN * 3 * k for k in range(N)], "every third pass, oldest first")
        self.assertEqual(a["start"], values[0] / GAIN, "the start is the pass of the oldest sample")
        self.assertGreater(values[0] / GAIN, N, "the latest N of a ring that rolled past its first")

    def test_2_target_logs_to_a_mat_file(self):
        self.link.probe(0, [hs.probe_record(hs.PROBE_DECIMATION, 1)])
        self.link.probe(0, [hs.probe_record(hs.PROBE_FILE, 1, "logs/ramp.mat", "ramp")])
        path = os.path.join(self.target.workdir, "logs", "ramp.mat")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        time.sleep(3 * N * STEP + 2.0)
        self.link.probe(0, [hs.probe_record(hs.PROBE_FILE, 0, "", "")])
        deadline = time.monotonic() + 15
        mats = []
        while time.monotonic() < deadline:
            try:
                mats = hs.read_mat_file(path)
                if mats and mats[0][2] >= 2 * N:
                    break
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        self.assertTrue(mats, "no MAT-file at " + path)
        time.sleep(1.0)  # the close rewrites the header's column count
        name, rows, cols, _ = hs.read_mat_file(path)[0]
        self.assertEqual((name, rows), ("ramp", 2))
        self.assertGreaterEqual(cols, 2 * N)
        self.assertEqual(cols % N, 0, "whole frames")
        check = ("import sys, numpy as np, scipy.io\n"
                 "a = scipy.io.loadmat(sys.argv[1])['ramp']\n"
                 "t, v = a[0], a[1]\n"
                 "assert np.array_equal(np.diff(v), np.full(len(v) - 1, %r)), v[:5]\n"
                 "assert np.allclose(t, v / %r * %r), (t[:3], v[:3])\n" % (GAIN, GAIN, STEP) +
                 "print('MAT OK')\n")
        p = subprocess.run(["/usr/bin/python3", "-c", check, path], capture_output=True, text=True, timeout=60)
        self.assertIn("MAT OK", p.stdout, p.stdout + p.stderr)
        octave = ("s = load('%s'); a = s.ramp;\n"
                  "if size(a, 1) ~= 2 || any(diff(a(2,:)) ~= 2) || max(abs(a(1,:) - a(2,:) / 2 * 0.1)) > 1e-9\n"
                  "  disp('values differ'); exit(1);\nend\ndisp('MAT OK');\n" % path)
        p = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", octave],
                           capture_output=True, text=True, timeout=120)
        self.assertIn("MAT OK", p.stdout, p.stdout + p.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: test_e2e_acquisition.py PROGRAM WATCHDOG")
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
