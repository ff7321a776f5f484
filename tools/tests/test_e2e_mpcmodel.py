"""End to end: the MPC test model's program (model "tessikmpcna1") on the
simulated rig, started by the loader and controller stand-ins (real time
paced by the operating-system clock, step 0.1 s) and reached by the host
stand-in over real sockets.

- A run of 100 steps in real time logged on the target to a MAT-file
  (acquisition group 1: time and the console send block's 18 signals); a
  parameter change applied and read back; a snapshot taken and restored, one
  with other structure counts refused, one whose checksum words differ
  restored; a pause and a reset; nothing left in /dev/shm.
- Start failures, with parameters set before the program starts: a console
  receive block refusing its parameters ("Simulink icon initialization
  error." on standard error), a DM6210 block and a console send block that
  fail their start (the executive's error status): the step loop never
  starts and the host is told the target closed (notification 15).
- No cards at all (no simulated rig): the run stops on error status 3 and standard error names
  the first error and the setting that gives the simulated rig.

    python3 test_e2e_mpcmodel.py PROGRAM FAULT_PROGRAM WATCHDOG
"""
import os
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import host_standin as hs  # noqa: E402

PROGRAM = FAULTS = WATCHDOG = None
STEP = 0.1
ENV = {"XELO_SIM_RIG": "1", "AcquisitionMemory": "0,100"}
CHECKSUM0 = 0x7E551C01  # the model's first checksum word


def snapshot_feedback(link, code, since):
    m = link.wait_for(lambda m: m.client == hs.TARGET_CLIENT_SNAPSHOTS and m.code == code, 20, since)
    return m and m.decoded().get("text", "")


def messages(link, since=0):
    out = []
    for m in link.frames()[since:]:
        d = m.decoded()
        if d.get("text"):
            out.append(d["text"])
    return out


def read_page(link, page):
    since = link.mark()
    link.read_parameters(page)
    m = link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS and x.code == hs.PARAM_READ, 10, since)
    return m and m.decoded()


def parameter(link, index):
    first = read_page(link, 0)
    values = list(first["values"])
    for k in range(1, first["pages"]):
        values += read_page(link, k)["values"]
    return values[index], len(values)


class MpcModel(unittest.TestCase):
    def test_run_parameters_snapshots_reset(self):
        with e2e_support.Target(PROGRAM, WATCHDOG, env=ENV, model="tessikmpcna1", step=STEP) as t:
            link = t.link
            mat = os.path.join(t.workdir, "run.mat")
            link.probe(0, [hs.probe_record(hs.PROBE_FILE, 1, mat, "run")])
            link.run(STEP)
            self.assertIsNotNone(link.wait_notification(9, 10), "not running")
            t0 = time.monotonic()
            # the first frame's 100 columns on the disk (10 s of steps; a stalled machine runs
            # fewer in a given time)
            frame = 20 + len("run") + 1 + 100 * 19 * 8
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not (os.path.exists(mat) and os.path.getsize(mat) >= frame):
                time.sleep(0.05)
            since = link.mark()
            link.probe(0, [hs.probe_record(hs.PROBE_FILE, 0, "", "")])
            elapsed = time.monotonic() - t0
            self.assertIsNotNone(e2e_support.wait_file_closed(link, since), "the MAT-file was not closed")
            mats = []
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                try:
                    mats = hs.read_mat_file(mat)
                    if mats and mats[0][2] >= 100:
                        break
                except (OSError, ValueError):
                    pass
                time.sleep(0.2)
            self.assertTrue(mats, "no MAT-file")
            name, rows, cols, values = mats[0]
            self.assertEqual(19, rows)
            self.assertGreaterEqual(cols, 100)
            times = [values[c * rows] for c in range(cols)]
            for a, b in zip(times, times[1:]):
                self.assertAlmostEqual(STEP, b - a, places=9)
            # real time: the 100 steps took their 10 s
            self.assertGreaterEqual(elapsed, (cols - 2) * STEP)

            # a parameter change (speed gain of motor 0) is applied and read back
            since = link.mark()
            link.set_parameters([(0, [2.5])])
            m = link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS and x.code == hs.PARAM_SET, 10, since)
            self.assertIsNotNone(m, "no feedback for the parameter change")
            self.assertEqual(0, m.decoded().get("value", 0), m.decoded())
            value, count = parameter(link, 0)
            self.assertEqual(177, count)
            self.assertEqual(2.5, value)

            # paused, a snapshot is taken and restored
            since = link.mark()
            link.pause()
            self.assertIsNotNone(link.wait_notification(7, 10, since), "not paused")
            base = os.path.join(t.workdir, "mpc")
            since = link.mark()
            link.snapshot(48, base)
            self.assertEqual("Snapshot successfully taken.", snapshot_feedback(link, 48, since))
            path = [os.path.join(t.workdir, f) for f in os.listdir(t.workdir) if f.startswith("mpc_")][0]
            time.sleep(0.5)
            with open(path, "rb") as f:
                good = f.read()
            since = link.mark()
            link.snapshot(49, path)
            self.assertEqual("Snapshot successfully restored.", snapshot_feedback(link, 49, since))
            # other structure counts: refused
            bad = bytearray(good)
            struct.pack_into("<i", bad, 6, struct.unpack_from("<i", good, 6)[0] + 1)
            other = os.path.join(t.workdir, "other_1.snap")
            with open(other, "wb") as f:
                f.write(bad)
            since = link.mark()
            link.snapshot(49, other)
            self.assertEqual("An error occurs while taking or restoring a snapshot.", snapshot_feedback(link, 49, since))
            time.sleep(0.5)
            self.assertTrue(any("Snapshot : model checksum test failed, snapshot not restored" in m
                                for m in messages(link, since)), messages(link, since))
            # other checksum words: restored
            word = struct.pack("<I", CHECKSUM0)
            self.assertIn(word, good)
            sums = os.path.join(t.workdir, "sums_1.snap")
            with open(sums, "wb") as f:
                f.write(good.replace(word, struct.pack("<I", CHECKSUM0 ^ 0xFFFF)))
            since = link.mark()
            link.snapshot(49, sums)
            self.assertEqual("Snapshot successfully restored.", snapshot_feedback(link, 49, since))

            # the reset closes the target
            since = link.mark()
            link.reset()
            self.assertTrue(link.wait_closed(30), "the target did not close after the reset")
            t.loader.wait(30)
            self.assertEqual([], e2e_support.shm_entries("tessikmpcna1"))

    def test_start_failures(self):
        cases = [("console receive block refuses its width", "69=-1", True),
                 ("DM6210 range out of range", "15=9", False),
                 ("console send block on group 0", "111=0", False)]
        for what, override, icon_error in cases:
            with self.subTest(what):
                env = dict(ENV, TESSIK_TEST_RTP=override, DISPLAY_PRINTF="ON")
                with e2e_support.Target(FAULTS, WATCHDOG, env=env, model="tessikmpcna1", step=STEP,
                                        wait_loop=False) as t:
                    self.assertIsNotNone(t.link.wait_notification(15, 30), "no closed notification")
                    self.assertIsNone(t.link.wait_notification(20, 0.1), "the step loop started")
                    out = t.loader.communicate(timeout=30)[0]
                self.assertEqual(icon_error, "Simulink icon initialization error." in out, out)
                self.assertEqual([], e2e_support.shm_entries("tessikmpcna1"))

    def test_missing_cards_are_named_on_standard_error(self):
        """Without XELO_SIM_RIG no card is on the port bus: the run ends on error status 3 and,
        though a release build sends its standard error to /dev/null, the terminal gets the
        first error message and the setting that gives the simulated rig (the log as ever)."""
        env = {"AcquisitionMemory": "0,100"}
        with e2e_support.Target(PROGRAM, WATCHDOG, env=env, model="tessikmpcna1", step=STEP, wait_loop=False) as t:
            self.assertTrue(t.link.wait_closed(30), "the program did not end")
            out = t.loader.communicate(timeout=30)[0]
            log = e2e_support.log_tails(t.workdir)
        self.assertEqual(t.loader.returncode, 1, out)
        lines = [l for l in out.splitlines() if not l.startswith(("loader stand-in:", "controller stand-in:"))]
        self.assertEqual(lines[-2:], ["ERROR:    sfun_motor: 4I27 card 0 at 0x200 does not answer (LM629 of axis 0 stays "
                                 "busy); the card is left alone",
                                 "No I/O card is on the simulated port bus: XELO_SIM_RIG=1 puts the simulated rig "
                                 "on it"], out)
        self.assertIn("Error code 3 (Cannot initialize I/O card )", log)


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    PROGRAM, FAULTS, WATCHDOG = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
