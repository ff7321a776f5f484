"""End to end: the target's own files and the files it has open are out of a host's reach,
and a MAT-file taken away while it is written is told of at its close.

The test model's program with snapshots on (its step-0 snapshot lies in the working
directory) and two acquisition groups with buffers: group 1 (the counter) and group 2 (no
fixed signals), each with DYNAMIC dynamic signals, so that every frame reaches the disk at
once. A MAT-file named as the target's system log, its dump file, its step-0 snapshot (also
through a link) or the file group 2 has open (also by another spelling), and a snapshot the
host names as the step-0 snapshot, are each refused with the reason, to the host; each file
holds what it held, byte for byte (the log: every byte it held, with the refusals after
them). Group 2's file is whole at its close, and once closed group 1 logs to it; a snapshot
the host asked for is taken again over itself. A MAT-file that another program removes, or
cuts to 0 while frames still come, gets "Close file done" and after it a warning of what
became of the file, to the host and to the log.

    python3 test_e2e_own_files.py PROGRAM WATCHDOG [TEST...]
"""
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import Target, log_lines, messages_since  # noqa: E402
import host_standin as hs  # noqa: E402

PROGRAM = WATCHDOG = None
STEP = 0.1  # the test model's own step
N = 20      # samples of a frame
DYNAMIC = 200
ROWS = {0: 2 + DYNAMIC, 1: 1 + DYNAMIC}  # by group index: the time column, group 1's counter, the dynamic signals
HEADER = 20 + len("ramp") + 1
OWN = "one of the target's own files (its %s)"
OPEN_NOW = "a file the target has open for writing now"
SNAPSHOT_CLIENT = 3


def wait_message(link, since, *parts, timeout=20):
    """The first message from position `since` on that holds every one of `parts`, or None."""
    m = link.wait_for(lambda m: m.client == 0 and all(p in (m.decoded().get("text") or "") for p in parts),
                      timeout=timeout, since=since)
    return m.decoded().get("text") if m else None


def wait_until(predicate, timeout=20):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def read(path):
    with open(path, "rb") as f:
        return f.read()


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


class OwnFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = Target(PROGRAM, WATCHDOG, step=STEP,
                            env={"AcquisitionMemory": "0,%d,1,%d" % (N, N),
                                 "MaxDynamicSignals": "2/0/%d/1/%d" % (DYNAMIC, DYNAMIC)})
        cls.target.__enter__()
        cls.link, cls.workdir = cls.target.link, cls.target.workdir
        for group in (0, 1):
            cls.link.probe(group, [hs.probe_record(hs.PROBE_SAMPLES, N),
                                   hs.probe_record(hs.PROBE_SIGNAL_LIST, [0] * DYNAMIC, [])])
        cls.link.run(STEP)

    @classmethod
    def tearDownClass(cls):
        cls.target.__exit__(None, None, None)

    def tlog(self, group, name):
        self.link.probe(group, [hs.probe_record(hs.PROBE_FILE, 1, name, "ramp")] if name else
                        [hs.probe_record(hs.PROBE_FILE, 0, "", "")])

    def path(self, name):
        return os.path.join(self.workdir, name)

    def logging(self, group, name, frames=1):
        """Has `group` log to `name` until `frames` frames of it lie on the disk."""
        since = self.link.mark()
        self.tlog(group, name)
        self.assertIsNotNone(wait_message(self.link, since, "Open file done (%s)" % self.path(name)),
                             messages_since(self.link, since))
        self.assertTrue(wait_until(lambda: size(self.path(name)) >= HEADER + frames * N * ROWS[group] * 8),
                        "%s holds no frame: %s" % (name, messages_since(self.link, 0)[-20:]))

    def closed(self, group, name, since):
        """Stops `group`'s file `name`: the text of its "Close file done" line."""
        self.tlog(group, None)
        text = wait_message(self.link, since, "Close file done (", name + ")")
        self.assertIsNotNone(text, messages_since(self.link, since))
        return text

    def assert_whole(self, name, group):
        """The file is a whole MAT-file of the group's rows, its columns those of whole frames."""
        mats = hs.read_mat_file(self.path(name))
        self.assertEqual(len(mats), 1)
        var, rows, cols, _ = mats[0]
        self.assertEqual((var, rows), ("ramp", ROWS[group]))
        self.assertGreaterEqual(cols, N)
        self.assertEqual(cols % N, 0, "whole frames")
        self.assertEqual(size(self.path(name)), HEADER + 8 * rows * cols, "nothing behind the columns")

    def test_1_the_targets_own_files_and_an_open_file_are_refused_unchanged(self):
        link, workdir = self.link, self.workdir
        names = os.listdir(workdir)
        logs = [n for n in names if n.endswith(".log")]
        snaps = [n for n in names if n.startswith("ve") and n.endswith("_0.snap")]
        self.assertEqual((len(logs), len(snaps)), (1, 1), names)
        log, snap = logs[0], snaps[0]
        dump = log[:-len("_000_000000.log")] + ".dump"  # the model's name: its log's without the time
        with open(self.path(dump), "wb") as f:
            f.write(b"the start-up lines of an earlier run\n")
        os.symlink(self.path(snap), self.path("snap.mat"))
        own = {n: read(self.path(n)) for n in (dump, snap)}
        self.logging(1, "group2.mat")
        log_before = read(self.path(log))

        cases = [(log, OWN % "system log"), ("./" + log, OWN % "system log"), (dump, OWN % "dump file"),
                 (snap, OWN % "step-0 snapshot"), ("snap.mat", OWN % "step-0 snapshot"),
                 ("group2.mat", OPEN_NOW), ("." + "/" * 3 + "group2.mat", OPEN_NOW)]
        for name, why in cases:
            since = link.mark()
            self.tlog(0, name)
            self.assertIsNotNone(wait_message(link, since, "ERROR", "Open file refused (%s): %s"
                                              % (self.path(name), why)), messages_since(link, since))
            self.assertIsNotNone(wait_message(link, since, "Data logging to file for group 1 stopped"),
                                 messages_since(link, since))

        # the host names its snapshot as the step-0 snapshot
        since = link.mark()
        link.send_message(hs.HOST_CLIENT_SNAPSHOTS,
                          hs.encode_snapshot(48, self.path(snap[:-len("_0.snap")]), index=0))
        fb = link.wait_for(lambda m: m.client == SNAPSHOT_CLIENT and m.code == 49, 20, since)
        self.assertIsNotNone(fb, "no feedback for a take over the step-0 snapshot")
        self.assertEqual(fb.header.small1, 1)
        self.assertIsNotNone(wait_message(link, since, "Open file refused (%s): %s"
                                          % (self.path(snap), OWN % "step-0 snapshot")),
                             messages_since(link, since))

        for name, held in own.items():
            self.assertEqual(read(self.path(name)), held, name + " was written over")
        log_after = read(self.path(log))
        self.assertEqual(log_after[:len(log_before)], log_before, "the log was written over")
        self.assertTrue(log_after.startswith(b"*" * 74), "the log's banner is gone")

        # group 2's file is whole at its close; closed, it is a file like any other
        self.closed(1, "group2.mat", link.mark())
        self.assert_whole("group2.mat", 1)
        self.logging(0, "group2.mat", frames=2)
        self.closed(0, "group2.mat", link.mark())
        self.assert_whole("group2.mat", 0)

        # a snapshot the host asked for is taken again over itself
        for _ in range(2):
            since = link.mark()
            link.send_message(hs.HOST_CLIENT_SNAPSHOTS, hs.encode_snapshot(48, self.path("mine"), index=1))
            fb = link.wait_for(lambda m: m.client == SNAPSHOT_CLIENT and m.code == 48, 20, since)
            self.assertIsNotNone(fb, "no feedback for the host's own snapshot: %s" % messages_since(link, since))
            self.assertEqual(fb.header.small1, 0, messages_since(link, since))

    def test_2_a_file_removed_or_cut_while_logged_is_told_of_after_its_close(self):
        link = self.link
        os.mkdir(self.path("gone"))
        cases = [("gone/removed.mat", lambda p: os.unlink(p), "was removed while the target wrote it"),
                 ("cut.mat", lambda p: os.truncate(p, 0),
                  "was cut by another program while the target wrote it (to 0 bytes")]
        for name, act, told in cases:
            since = link.mark()
            self.logging(0, name)
            path = self.path(name)
            act(path)
            if os.path.exists(path):  # cut: the next frame is written on, past a hole
                self.assertTrue(wait_until(lambda: size(path) > 0), "no frame after the cut")
            self.closed(0, name, since)
            lines = messages_since(link, since)
            done = [i for i, text in enumerate(lines) if "Close file done (" in text and name + ")" in text]
            self.assertEqual(len(done), 1, lines)
            warning = wait_message(link, since, "WARNING", "%s) %s" % (name, told))
            self.assertIsNotNone(warning, messages_since(link, since))
            lines = messages_since(link, since)
            self.assertIn(warning, lines[done[0] + 1:], "the warning comes after \"Close file done\"")
            self.assertTrue(wait_until(lambda: any(told in line and name in line
                                                   for line in log_lines(self.workdir))),
                            "the warning is not in the log")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
