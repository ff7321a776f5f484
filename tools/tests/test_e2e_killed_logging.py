"""End to end: a program killed with SIGKILL while it logs a group to a MAT-file leaves a file
that loads.

The MPC test model's program on the simulated rig, started by the loader stand-in in auto-run
at 10 ms steps (TimeFactor 0.1), acquisition group 1 (the time and 18 signals) logged to a
MAT-file that a host asks for and then leaves. The program counts each frame's columns in the
file's header once the frame is written, so:
- 20 programs, frames of 20 samples (3040 bytes, written in one pass), each killed at a random
  moment after its first frame, every other one writing its files from the step loop
  (SEND_TO_FILE=main_thread) instead of the send thread: every file loads in scipy and in Octave as it is, one column a
  step from the first step logged, a whole number of frames (a kill that fell within a frame's
  write, which is far shorter than the time between frames, is counted, and its file must load
  once tools/matfile_trim.py has cut it back; at most a few of the 20 may be such);
- one program, frames of 100 samples (15200 bytes: the engine hands over the last piece one
  pass after the first ten), stopped (SIGSTOP) at random moments until the file holds more than
  its counted columns, i.e. inside a frame's write, then killed: scipy and Octave refuse the
  file, tools/matfile_trim.py cuts it back to its counted columns (less than a frame cut), and
  then it loads in both, one column a step from the first step.
It prints its figures (the columns of each file, the kills that fell within a frame's write,
the stops it took to catch one).

    python3 test_e2e_killed_logging.py PROGRAM WATCHDOG [TEST...]
"""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402
import host_standin as hs  # noqa: E402
from test_e2e_acquisition import wait_message  # noqa: E402

PROGRAM = WATCHDOG = None
MODEL_STEP = 0.1  # the model's own step: the time row's unit
ROWS = 19         # the time and the console send block's 18 signals
NAME = "kill"
DATA_AT = 20 + len(NAME) + 1
COLUMN = 8 * ROWS
KILLS = 20


class Program:
    """The program started by the loader stand-in in auto-run at 10 ms steps, with frames of
    `samples` samples for group 1, in a directory of its own under `tmp`."""

    def __init__(self, tmp, index, samples, file_thread="send"):
        self.dir = os.path.join(tmp, "run%d" % index)
        os.makedirs(self.dir)
        root = e2e_support.install_root(self.dir, WATCHDOG)
        env = {"XELO_SIM_RIG": "1", "XeLoAuToRuN": "RECONNECT", "TimeFactor": "0.1",
               "AcquisitionMemory": "0,%d" % samples, "WATCHDOG": "5000"}
        if file_thread == "main_thread":
            env["SEND_TO_FILE"] = "main_thread"
        cmd = [sys.executable, os.path.join(TOOLS, "loader_standin.py"), "--model", "tessikmpcna1",
               "--controller", "127.0.0.1:9",  # auto-run reports to no controller
               "--subsystem", "1:rt1:" + PROGRAM, "--step", str(MODEL_STEP), "--mode", "2",
               "--workdir", self.dir, "--timeout", "120", "--env", "QNXNTO_XELORT_ROOT=" + root + "/"]
        for k, v in env.items():
            cmd += ["--env", "%s=%s" % (k, v)]
        self.samples = samples
        self.mat = os.path.join(self.dir, "kill.mat")
        self.loader = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.pid = e2e_support.loader_child(self.loader)
        self.ports = hs.find_registry_ports(pid=self.pid, timeout=30)

    def log_group(self):
        """A host asks for group 1 to be logged to the file and leaves; then the wait for the
        file's first counted frame. The text of what went wrong, or None."""
        link = hs.HostLink()
        try:
            link.connect(*self.ports, timeout=20)
            since = link.mark()
            link.probe(0, [hs.probe_record(hs.PROBE_SAMPLES, self.samples),
                           hs.probe_record(hs.PROBE_FILE, 1, self.mat, NAME)])
            if wait_message(link, since, "Open file done", timeout=30) is None:
                return "no \"Open file done\": " + " | ".join(e2e_support.messages_since(link, since))
            if not link.leave():
                return "the host's session did not end in order"
        finally:
            link.close()
        deadline = time.monotonic() + 20
        while counted_on_disk(self.mat)[0] < self.samples:
            if time.monotonic() > deadline:
                return "no frame counted in the file within 20 s: %s" % (counted_on_disk(self.mat),)
            time.sleep(0.01)
        return None

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)
        output = e2e_support.finish_loader(self.loader, 30)
        # what the killed program left in the machine's shared memories
        for name in os.listdir("/dev/shm"):
            if name.endswith("_%d" % self.pid):
                os.unlink(os.path.join("/dev/shm", name))
        return output


def counted_on_disk(path):
    """(the columns the file's header counts, the whole columns on disk, the bytes past the
    counted columns)."""
    try:
        with open(path, "rb") as f:
            head = f.read(12)
            size = os.fstat(f.fileno()).st_size
    except FileNotFoundError:
        return 0, 0, 0
    if len(head) < 12:
        return 0, 0, 0
    counted = struct.unpack_from("<i", head, 8)[0]
    return counted, max(0, size - DATA_AT) // COLUMN, size - DATA_AT - counted * COLUMN


def wait_stopped(pid, timeout=10):
    """True once every thread of process pid has stopped (SIGSTOP takes effect on each thread
    only when it next leaves the kernel: a write under way is finished first)."""
    deadline = time.monotonic() + timeout
    while True:
        states = []
        try:
            for task in os.listdir("/proc/%d/task" % pid):
                with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                    states.append(f.read().rsplit(")", 1)[1].split()[0])
        except OSError:
            return False
        if states and all(s in ("T", "t") for s in states):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.001)


def load_all(paths):
    """{path: (scipy's text, Octave's text)}; a file that loads, one column a step with no gap,
    has "loaded N columns, steps A to B" from each."""
    check = ("import sys, numpy as np, scipy.io\n"
             "for p in sys.argv[1:]:\n"
             "    try:\n"
             "        a = scipy.io.loadmat(p)['%s']\n"
             "        steps = np.round(a[0] / %r).astype(int)\n"
             "        ok = a.shape[0] == %d and a.shape[1] > 0 and np.all(np.diff(steps) == 1)\n"
             "        print(p, ('loaded %%d columns, steps %%d to %%d' %% (a.shape[1], steps[0], steps[-1]))\n"
             "              if ok else 'not one column a step: %%s' %% (a.shape,))\n"
             "    except Exception as e:\n"
             "        print(p, 'refused: %%s' %% str(e).replace(chr(10), ' '))\n" % (NAME, MODEL_STEP, ROWS))
    scipy = subprocess.run(["/usr/bin/python3", "-c", check] + paths, capture_output=True, text=True, timeout=120)
    octave = "".join(
        "try\n s = load('%s'); a = s.%s; steps = round(a(1,:) / %r);\n"
        " if size(a, 1) == %d && size(a, 2) > 0 && all(diff(steps) == 1)\n"
        "  printf('%%s loaded %%d columns, steps %%d to %%d\\n', '%s', size(a, 2), steps(1), steps(end));\n"
        " else\n  printf('%%s not one column a step\\n', '%s');\n end\n"
        "catch e\n printf('%%s refused: %%s\\n', '%s', e.message);\nend\n" % (p, NAME, MODEL_STEP, ROWS, p, p, p)
        for p in paths)
    octave = subprocess.run(["octave-cli", "--no-gui", "--norc", "--quiet", "--eval", octave],
                            capture_output=True, text=True, timeout=120)
    said = {}
    for out in (scipy.stdout, octave.stdout):
        lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
        for p in paths:
            said.setdefault(p, []).append(lines.get(p, "nothing said"))
    return {p: tuple(t) for p, t in said.items()}, scipy.stderr + octave.stderr


def trim(path):
    return subprocess.run([sys.executable, os.path.join(TOOLS, "matfile_trim.py"), path],
                          capture_output=True, text=True, timeout=30)


class KilledWhileLogging(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="xelo_e2e_killed_logging_")
        self.addCleanup(lambda: os.environ.get("XELO_KEEP_E2E") or shutil.rmtree(self.tmp, ignore_errors=True))
        self.rand = random.Random()
        seed = self.rand.randrange(1 << 30)
        self.rand.seed(seed)
        print("figures: random seed %d" % seed, flush=True)

    def start(self, index, samples, file_thread="send"):
        p = Program(self.tmp, index, samples, file_thread)
        why = p.log_group()
        if why:
            p.kill()
            self.fail("program %d: %s\n%s" % (index, why, e2e_support.log_tails(p.dir)))
        return p

    def test_killed_at_random_moments_each_file_loads(self):
        samples = 20
        files, within = [], []
        for i in range(KILLS):
            thread = "the step loop" if i % 2 else "the send thread"
            p = self.start(i, samples, "main_thread" if i % 2 else "send")
            time.sleep(self.rand.uniform(0.0, 4 * samples * 0.01))  # the kill's random moment: up to 4 frames on
            p.kill()
            counted, whole, past = counted_on_disk(p.mat)
            self.assertGreaterEqual(past, 0, "%s: shorter than its count (%d counted, %d on disk)" % (
                p.mat, counted, whole))
            self.assertEqual(0, counted % samples, "%s: %d columns counted, not whole frames" % (p.mat, counted))
            if past:
                within.append((p.mat, counted, past))
                self.assertLess(past, samples * COLUMN, "%s: more than a frame past its count" % p.mat)
                r = trim(p.mat)
                self.assertEqual(0, r.returncode, r.stdout + r.stderr)
            files.append((p.mat, counted, thread))
        said, errors = load_all([f for f, _, _ in files])
        print("figures: %d kills, %d within a frame's write (cut back by the tool): %s" % (
            KILLS, len(within), [(os.path.basename(os.path.dirname(f)), c, b) for f, c, b in within]), flush=True)
        for path, counted, thread in files:
            print("figures: %s (written by %s): %d columns counted; scipy: %s; octave: %s"
                  % (os.path.basename(os.path.dirname(path)), thread, counted, *said[path]), flush=True)
        bad = [(path, said[path]) for path, counted, _ in files
               if not all(t.startswith("loaded %d columns" % counted) for t in said[path])]
        self.assertEqual([], bad, errors)
        self.assertLessEqual(len(within), KILLS // 4, "kills within a frame's write should be rare: the count "
                             "lags the frames written")

    def test_killed_inside_a_frames_write_loads_once_cut_back(self):
        samples = 100  # 15200 bytes: 11 pieces, the last handed over a pass after the first ten
        p = self.start(0, samples)
        stops, caught = 0, None
        deadline = time.monotonic() + 60
        try:
            while caught is None and time.monotonic() < deadline:
                time.sleep(self.rand.uniform(0.0, 0.012))
                os.kill(p.pid, signal.SIGSTOP)
                stops += 1
                if not wait_stopped(p.pid):
                    self.fail("the program did not stop within 10 s of SIGSTOP")
                counted, whole, past = counted_on_disk(p.mat)
                if past > 0:
                    caught = (counted, whole, past)
                    break
                os.kill(p.pid, signal.SIGCONT)
        finally:
            p.kill()
        print("figures: %d stops to catch a frame's write: %s" % (stops, caught), flush=True)
        self.assertIsNotNone(caught, "no stop within 60 s fell inside a frame's write (%d stops)" % stops)
        counted, whole, past = caught
        self.assertEqual(counted_on_disk(p.mat), caught, "the file changed after the stop")
        self.assertLess(past, samples * COLUMN, "more than a frame past its count")
        said, _ = load_all([p.mat])
        self.assertTrue(all(t.startswith("refused") for t in said[p.mat]), said[p.mat])
        r = trim(p.mat)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr)
        self.assertIn("cut %d bytes behind its %d counted columns" % (past, counted), r.stdout)
        self.assertEqual(counted_on_disk(p.mat), (counted, counted, 0))
        said, errors = load_all([p.mat])
        print("figures: cut back to %d columns; scipy: %s; octave: %s" % (counted, *said[p.mat]), flush=True)
        self.assertTrue(all(t.startswith("loaded %d columns" % counted) for t in said[p.mat]), errors)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, WATCHDOG = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
