"""End to end: acquisition group 1 of the test model's program, whose console send block
carries the counter (the pass number), over real sockets.

The program is started by the loader and controller stand-ins with AcquisitionMemory listing
group 1 (20 samples), and reached by the host stand-in. Decimation 3 stores every third pass;
a full frame rolls until the console is ready (code 43) and then arrives with its latest 20
samples, oldest first, with the start of its oldest; code 44 makes the target log the group to
a MAT-file in its working directory, which Octave and scipy read back as the ramp (the time
column is the model time of the pass, the pass number times the step); a relative
name with a slash goes under the working directory too. A file that fails (a refused name, a
full disk; a name with '..' or a control character is refused, and so is a MAT variable name
with a control character) ends that file only: the group's next file is written as the first
was. No line of the log or of the target's messages begins with a name from the host: each
control character of a file name, a variable name or a blob id shows as '?'. A name that is one
of the machine's shared memories (the registry, also through a link or as a new file among
them), a process's memory file or a device is refused before it is opened, and the target
steps on, findable by a new host. A disk that fills while the file is written
leaves it readable with every column written in full, from the first step on (the host told
how many); one full before the file's header leaves no file (the host told so).

    python3 test_e2e_acquisition.py PROGRAM WATCHDOG [TEST...]
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from e2e_support import (CONTROLS, Target, fill, forged, log_lines, message_lines,  # noqa: E402
                         messages_since, step_counter, wait_file_closed)
import host_standin as hs  # noqa: E402

PROGRAM = WATCHDOG = None
STEP = 0.1  # the test model's own step
N = 20      # samples of a frame
GAIN = 2.0  # the counter's gain: its output is 2 x the pass number


def wait_passes(pid, passes, timeout=60):
    """True once the program's step counter has reached passes (within timeout s)."""
    deadline = time.monotonic() + timeout
    while (step_counter(pid) or 0) < passes:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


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
        # N samples every third pass take 3N passes; let the ring roll well past them (counted
        # in passes: a stalled machine runs fewer of them in a given time)
        self.assertTrue(wait_passes(self.target.pid, 5 * N), "the run does not go on")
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
        # two whole frames on the disk (a stalled machine writes them later)
        header = 20 + len("ramp") + 1
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not (os.path.exists(path) and
                                                   os.path.getsize(path) >= header + 2 * N * 2 * 8):
            time.sleep(0.05)
        since = self.link.mark()
        self.link.probe(0, [hs.probe_record(hs.PROBE_FILE, 0, "", "")])
        self.assertIsNotNone(wait_file_closed(self.link, since), "the MAT-file at %s was not closed" % path)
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


SHARED_MEMORY = "one of the machine's shared memories"
KERNEL_FILE = "a file of the kernel (/proc, /sys)"
NOT_REGULAR = "not a regular file"


def wait_message(link, since, *parts, timeout=20):
    """The first message from position `since` on that holds every one of `parts`, or None."""
    m = link.wait_for(lambda m: m.client == 0 and all(p in (m.decoded().get("text") or "") for p in parts),
                      timeout=timeout, since=since)
    return m.decoded().get("text") if m else None


class FailedFiles(unittest.TestCase):
    """Group 1 logged to MAT-files with DYNAMIC dynamic signals beside the counter (1.6 KB a
    step, so that stdio's buffer of a file on a full disk spills at once)."""
    DYNAMIC = 200
    ROWS = 2 + DYNAMIC  # the time column, the counter, the dynamic signals

    @classmethod
    def setUpClass(cls):
        cls.target = Target(PROGRAM, WATCHDOG, step=STEP, instance=2,
                            env={"SNAPSHOT": "OFF", "AcquisitionMemory": "0,%d" % N,
                                 "MaxDynamicSignals": "1/0/%d" % cls.DYNAMIC, "XELO_TESTMODEL_BLOBS": "1"})
        cls.target.__enter__()
        cls.link = cls.target.link
        cls.link.probe(0, [hs.probe_record(hs.PROBE_SAMPLES, N),
                           hs.probe_record(hs.PROBE_SIGNAL_LIST, [0] * cls.DYNAMIC, [])])
        cls.link.run(STEP)

    @classmethod
    def tearDownClass(cls):
        cls.target.__exit__(None, None, None)

    def tlog(self, path, variable="ramp"):
        self.link.probe(0, [hs.probe_record(hs.PROBE_FILE, 1, path, variable)] if path else
                        [hs.probe_record(hs.PROBE_FILE, 0, "", "")])

    def assert_logged(self, name):
        """Logs group 1 to `name` in the working directory until it holds two frames, then
        stops: the file is a whole MAT-file of the ramp, its columns those of whole frames."""
        path = os.path.join(self.target.workdir, name)
        header = 20 + len("ramp") + 1
        self.tlog(name)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (os.path.exists(path) and
                                                   os.path.getsize(path) >= header + 2 * N * self.ROWS * 8):
            time.sleep(0.05)
        self.assertTrue(os.path.exists(path), name + " was never opened")
        self.assertGreaterEqual(os.path.getsize(path), header + 2 * N * self.ROWS * 8, name + " holds no data")
        since = self.link.mark()
        self.tlog(None)
        self.assertIsNotNone(wait_file_closed(self.link, since, 20), name + " was not closed")
        mats = hs.read_mat_file(path)
        self.assertEqual(len(mats), 1)
        var, rows, cols, values = mats[0]
        self.assertEqual((var, rows), ("ramp", self.ROWS))
        self.assertGreaterEqual(cols, 2 * N)
        self.assertEqual(cols % N, 0, "whole frames")
        self.assertEqual(os.path.getsize(path), header + 8 * rows * cols, "nothing behind the columns")
        counter = values[1::rows]
        self.assertEqual([b - a for a, b in zip(counter, counter[1:])], [GAIN] * (cols - 1), "one ramp")

    def test_1_a_refused_name_ends_only_its_own_file(self):
        since = self.link.mark()
        self.tlog("../bad.mat")
        self.assertIsNotNone(wait_message(self.link, since, "ERROR", "bad.mat"), messages_since(self.link, since))
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.target.workdir), "bad.mat")))
        since = self.link.mark()
        self.tlog("bad\nline.mat")   # refused like "..", shown with '?' for the newline
        self.assertIsNotNone(wait_message(self.link, since, "ERROR", "bad?line.mat", "control character"),
                             messages_since(self.link, since))
        self.assertFalse([n for n in os.listdir(self.target.workdir) if "\n" in n])
        self.assert_logged("good1.mat")

    def test_1_control_characters_of_host_texts_never_begin_a_line(self):
        """Each control character in a file name, a MAT variable name and a blob id: the name
        is refused (the blob id is unknown), every line shows it with '?', in the target's
        messages and in its system log."""
        link, workdir = self.link, self.target.workdir
        since = link.mark()
        for k, c in enumerate(CONTROLS):
            name = "x%sFORGED%d ERROR:    sfun_motor: Error code 3.mat" % (c, k)
            shown = name.replace(c, "?")
            mark = link.mark()
            self.tlog(name)
            self.assertIsNotNone(wait_message(link, mark, "ERROR", "%s): a control" % shown,
                                              "Open file refused ("), messages_since(link, mark))
            self.assertIsNotNone(wait_message(link, mark, "Data logging to file for group 1 stopped",
                                              "%s) failed" % shown), messages_since(link, mark))

            mark = link.mark()
            self.tlog("variable%d.mat" % k, "x%sFORGED%d" % (c, k))
            self.assertIsNotNone(wait_message(link, mark, "ERROR", "refused (variable x?FORGED%d)" % k,
                                              "control character"), messages_since(link, mark))

            mark = link.mark()
            link.blob(hs.BLOB_GET, "x%sFORGED%d" % (c, k))
            self.assertIsNotNone(wait_message(link, mark, "ERROR", "no callback registered for id x?FORGED%d" % k),
                                 messages_since(link, mark))
        names = os.listdir(workdir)
        self.assertFalse([n for n in names if "FORGED" in n or n.startswith("variable")], names)
        lines = message_lines(link, since)
        self.assertEqual([], forged(lines), lines)
        deadline = time.monotonic() + 20  # the log is written by the send side, behind the messages
        while time.monotonic() < deadline and not any("id x?FORGED%d" % (len(CONTROLS) - 1) in line
                                                      for line in log_lines(workdir)):
            time.sleep(0.1)
        logged = log_lines(workdir)
        self.assertTrue([line for line in logged if "FORGED" in line], "the refusals are not in the log")
        self.assertEqual([], forged(logged), "\n".join(logged[-80:]))
        self.assert_logged("good_after_forged.mat")

    def test_2_a_file_on_a_full_disk_is_removed_and_the_next_is_written(self):
        disk = tempfile.mkdtemp(prefix="xelo_full_")
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "xelo_full", disk], check=True)
            try:
                fill(disk)
                full = os.path.join(disk, "full.mat")
                since = self.link.mark()
                self.tlog(full)
                text = wait_message(self.link, since, "ERROR", full, "No space left on device")
                self.assertIsNotNone(text, messages_since(self.link, since))
                self.assertIn("removed", text)
                self.assertFalse(os.path.exists(full), "the failed file was left")
            finally:
                subprocess.run(["umount", "-l", disk], check=False)
        finally:
            os.rmdir(disk)
        self.assert_logged("good2.mat")


    def test_3_memories_kernel_files_and_devices_are_refused_and_the_target_steps_on(self):
        """The machine's registry (by its path, through a link in the working directory), a
        new file among the shared memories, the program's own memory file, another
        program's and a device: each refused before it is opened, with its reason; the
        registry is as it was, the target steps on and a new host finds it."""
        link, workdir, pid = self.link, self.target.workdir, self.target.pid
        registry = "/dev/shm/XELORT"
        size = os.path.getsize(registry)
        os.symlink(registry, os.path.join(workdir, "registry.mat"))
        os.symlink("/dev/shm", os.path.join(workdir, "shm"))
        other = subprocess.Popen(["sleep", "120"])
        try:
            cases = [(registry, SHARED_MEMORY), ("registry.mat", SHARED_MEMORY), ("shm/new.mat", SHARED_MEMORY),
                     ("shm/made/new.mat", SHARED_MEMORY), ("/proc/self/mem", KERNEL_FILE),
                     ("/proc/%d/mem" % other.pid, KERNEL_FILE), ("/dev/null", NOT_REGULAR)]
            for name, why in cases:
                since = link.mark()
                self.tlog(name)
                given = os.path.join(workdir, name)  # a relative name is taken in the working directory
                self.assertIsNotNone(wait_message(link, since, "ERROR", "Open file refused (%s): %s" % (given, why)),
                                     messages_since(link, since))
                self.assertIsNotNone(wait_message(link, since, "Data logging to file for group 1 stopped"),
                                     messages_since(link, since))
                self.assertEqual(os.path.getsize(registry), size, name + " reached the registry")
                self.assertIsNone(other.poll(), name + " ended the other program")
        finally:
            other.kill()
            other.wait()
        self.assertFalse([n for n in os.listdir("/dev/shm") if n in ("new.mat", "made")], "made among the memories")
        before = step_counter(pid)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (step_counter(pid) or 0) > (before or 0):
            time.sleep(0.05)
        self.assertGreater(step_counter(pid) or 0, before or 0, "the target does not step")
        self.assertEqual(hs.find_registry_ports(pid=pid, timeout=10), self.target.ports, "a new host finds it")
        self.assert_logged("good3.mat")


class DiskFills(unittest.TestCase):
    """Group 1 at 1 ms steps (auto-run, the model's 0.1 s step scaled by TimeFactor 0.01) with
    DYNAMIC dynamic signals (about 0.4 MB a second) logged to a 1 MiB file system of its own
    until the disk is full."""
    DYNAMIC = 48
    ROWS = 2 + DYNAMIC

    def test_a_disk_that_fills_keeps_the_file_with_its_whole_columns(self):
        env = {"SNAPSHOT": "OFF", "AcquisitionMemory": "0,%d" % (10 * N), "MaxDynamicSignals": "1/0/%d" % self.DYNAMIC,
               "XeLoAuToRuN": "RECONNECT", "TimeFactor": "0.01"}
        disk = tempfile.mkdtemp(prefix="xelo_1mib_")
        try:
            subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "xelo_1mib", disk], check=True)
            try:
                with Target(PROGRAM, WATCHDOG, step=STEP, instance=3, env=env, wait_loop=False) as t:
                    link = t.link
                    link.probe(0, [hs.probe_record(hs.PROBE_SAMPLES, N),
                                   hs.probe_record(hs.PROBE_SIGNAL_LIST, [0] * self.DYNAMIC, [])])
                    path = os.path.join(disk, "full.mat")
                    since = link.mark()
                    link.probe(0, [hs.probe_record(hs.PROBE_FILE, 1, path, "ramp")])
                    text = wait_message(link, since, "ERROR", path, "No space left on device", timeout=60)
                    self.assertIsNotNone(text, messages_since(link, since))
                    self.assertTrue(os.path.exists(path), "the file was removed: " + text)
                    name, rows, cols, _ = hs.read_mat_file(path)[0]
                    self.assertIn("the %d columns written in full" % cols, text)
                    self.assertEqual((name, rows), ("ramp", self.ROWS))
                    self.assertEqual(os.path.getsize(path), 20 + len("ramp") + 1 + 8 * rows * cols,
                                     "nothing behind the columns")
                    self.assertGreater(os.path.getsize(path), 900 * 1024, "the disk's room is used")
                    check = ("import sys, numpy as np, scipy.io\n"
                             "a = scipy.io.loadmat(sys.argv[1])['ramp']\n"
                             "assert a.shape == (%d, %d), a.shape\n"
                             "t, v = a[0], a[1]\n"
                             "assert np.array_equal(np.diff(v), np.full(len(v) - 1, %r)), 'a column is missing'\n"
                             "assert np.allclose(t, v / %r * %r), (t[:3], v[:3])\n"
                             "print('MAT OK')\n" % (rows, cols, GAIN, GAIN, STEP))
                    p = subprocess.run(["/usr/bin/python3", "-c", check, path], capture_output=True, text=True,
                                       timeout=60)
                    self.assertIn("MAT OK", p.stdout, p.stdout + p.stderr)
                    octave = ("s = load('%s'); a = s.ramp;\n"
                              "if ~isequal(size(a), [%d %d]) || any(diff(a(2,:)) ~= %r)\n"
                              "  disp('values differ'); exit(1);\nend\ndisp('MAT OK');\n"
                              % (path, rows, cols, GAIN))
                    p = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", octave],
                                       capture_output=True, text=True, timeout=120)
                    self.assertIn("MAT OK", p.stdout, p.stdout + p.stderr)
                    print("figures: a 1 MiB disk kept %d columns of %d rows (%d bytes)"
                          % (cols, rows, os.path.getsize(path)), flush=True)
            finally:
                subprocess.run(["umount", "-l", disk], check=False)
        finally:
            os.rmdir(disk)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: test_e2e_acquisition.py PROGRAM WATCHDOG")
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)  # then test names, if any
