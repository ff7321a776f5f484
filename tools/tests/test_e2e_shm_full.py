"""End to end: the test model's target program started in auto-run while its
machine's /dev/shm (a tmpfs of 4 MiB) has little room left. A program makes
about 240 KiB there (the system-control memory VE_TR_SYS_... 128 KiB, the
registry XELORT 84 KiB, its real-time memory RT_... 8 KiB, then the
multi-rate region MRATE_... 19 KiB). A memory that cannot be had is never
touched (no SIGBUS): a line on standard output names it and the cause (the
multi-rate region's too, made after the program's own standard output went
to /dev/null), it is removed and those
made before it stay. Without the system-control memory the start-up goes on
with its prints dropped (until the send side, which needs it, refuses); the
registry and the real-time memory end the start-up (status 1) and, with the
system-control memory there, the dump file gives the cause too. Then a limit
on open files that the start-up meets at the real-time memory's open: the
quoted line stays as it is and the next one gives the cause.

Usage: test_e2e_shm_full.py PROGRAM   (in a machine whose /dev/shm is a tmpfs of 4 MiB)
"""
import glob
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
MODEL = "xelotest_1_sm_master"
SHM = "/dev/shm"
BOUND_S = 30  # each start-up here ends on its own within about a second
NO_SPACE = "No space left on device"


def free_bytes():
    st = os.statvfs(SHM)
    return st.f_bavail * st.f_frsize


def clear_shm():
    for name in os.listdir(SHM):
        os.unlink(os.path.join(SHM, name))


def leave_free(kib):
    """Fills /dev/shm with a file so that exactly kib KiB stay free."""
    fd = os.open(os.path.join(SHM, "filler"), os.O_CREAT | os.O_WRONLY, 0o600)
    try:
        n = free_bytes() - kib * 1024
        if n > 0:
            os.posix_fallocate(fd, 0, n)
    finally:
        os.close(fd)
    assert free_bytes() == kib * 1024, free_bytes()


class ProgramRun:
    """One run of the program in auto-run in a fresh working directory, to its end."""

    def __init__(self, work, nofile=None):
        env = dict(os.environ)
        for k in ("DISPLAY_PRINTF", "PRINT_LOG_LEVEL", "TimeFactor"):
            env.pop(k, None)
        env.update({"OriginalModelName": "xelotest", "OriginalModelPath": work, "WATCHDOG": "OFF",
                    "XeLoAuToRuN": "RECONNECT"})

        def limit():
            if nofile is not None:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))

        p = subprocess.Popen([PROGRAM, "0.1", "1", "1", "1", "2", "127.0.0.1:9"], env=env, cwd=work,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=limit)
        try:
            self.stdout, self.stderr = p.communicate(timeout=BOUND_S)
        except subprocess.TimeoutExpired:
            p.kill()
            self.stdout, self.stderr = p.communicate()
        self.status = p.returncode
        self.timed_out = self.status == -signal.SIGKILL
        self.work = work

    def log(self):
        text = ""
        for name in sorted(glob.glob(os.path.join(self.work, MODEL + "*.log"))):
            with open(name, errors="replace") as f:
                text += f.read()
        return text

    def dump(self):
        path = os.path.join(self.work, MODEL + ".dump")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def describe(self):
        return "status %s\n--- stdout ---\n%s--- stderr ---\n%s--- log ---\n%s--- dump ---\n%s" % (
            self.status, self.stdout, self.stderr, self.log(), self.dump())


def reserve_line(prefix, size):
    """The standard-output line for a memory named prefix... of size bytes that has no room."""
    return re.compile(r"^XeloCommUtil\.cpp: Could not reserve %d bytes for shared memory named /%s\S*, error %s$"
                      % (size, re.escape(prefix), NO_SPACE), re.M)


SYS, REG, RT, MRATE = ("VE_TR_SYS_", 130806), ("XELORT", 83936), ("RT_", 7528), ("MRATE_", 19080)


class FullSharedMemory(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xelo_shm_full_")
        clear_shm()

    def tearDown(self):
        clear_shm()
        shutil.rmtree(self.work, ignore_errors=True)

    def run_program(self, **kw):
        work = tempfile.mkdtemp(dir=self.work)
        return ProgramRun(work, **kw)

    def test_little_room_in_dev_shm(self):
        self.assertEqual(4 << 20, os.statvfs(SHM).f_blocks * os.statvfs(SHM).f_frsize, "a /dev/shm of 4 MiB")
        # free KiB: the memories with no room, those left after, the first error on stderr,
        # the cause in the dump (which only a start-up with its system-control memory writes)
        cases = [
            (0, [SYS, REG], [], "INIT: cannot create XELORT Shared Memory: " + NO_SPACE, None),
            (120, [SYS], ["XELORT", "RT_"], "XeloTargetRequest_Init: no system-control memory", None),
            (200, [REG], ["VE_TR_SYS_"], "INIT: cannot create XELORT Shared Memory: " + NO_SPACE,
             "INIT: cannot create XELORT Shared Memory: "),
            (216, [RT], ["VE_TR_SYS_", "XELORT"], "RT_Init: Cannot create shared memory RT",
             "RT_Init: shared memory RT_%s_" % MODEL),
            # past XeloInit: the program's close removes every memory it made
            (224, [MRATE], [], "XeloSubSysRateInit: Cannot create shared memory MRate", None),
        ]
        for kib, refused, left, first_error, in_dump in cases:
            with self.subTest(free_kib=kib):
                clear_shm()
                leave_free(kib)
                r = self.run_program()
                why = r.describe()
                self.assertFalse(r.timed_out, "still running after %d s\n%s" % (BOUND_S, why))
                self.assertNotEqual(-signal.SIGBUS, r.status, "killed by SIGBUS\n" + why)
                self.assertEqual(1, r.status, why)
                for prefix, size in refused:
                    self.assertRegex(r.stdout, reserve_line(prefix, size), why)
                if MRATE not in refused:  # the multi-rate region is made after XeloInit, before the run
                    self.assertIn("XeloInit error", r.stderr, why)
                self.assertIn(first_error, r.stderr, why)
                if in_dump:
                    self.assertRegex(r.dump(), re.escape(in_dump) + ".*" + NO_SPACE, why)
                # the refused memory is gone, those made before it stay (when the start-up failed)
                names = sorted(n for n in os.listdir(SHM) if n != "filler")
                self.assertEqual(sorted(left), sorted(re.sub(r"_%s_\d+$" % MODEL, "_", n) for n in names), why)

    def test_open_file_limit_at_the_real_time_memory(self):
        """The lowest limits end the start-up earlier (its log, its host links); one ends it at
        the real-time memory's open by the multi-rate set-up."""
        quoted = "XeloSubSysRateInit: Cannot open shared memory RT"
        tried = []
        for nofile in range(8, 40):
            clear_shm()
            r = self.run_program(nofile=nofile)
            tried.append("limit %d: status %s" % (nofile, r.status))
            self.assertNotEqual(-signal.SIGBUS, r.status, r.describe())
            lines = r.log().splitlines()
            at = [i for i, line in enumerate(lines) if quoted in line]
            if not at:
                self.assertFalse(r.timed_out, "the start-up went past the multi-rate set-up below the limit that "
                                 "ends it there\n%s\n%s" % ("\n".join(tried), r.describe()))
                continue
            i = at[0]
            self.assertEqual("ERROR:    " + quoted, lines[i], r.describe())
            self.assertRegex(lines[i + 1], r"^ERROR: +XeloSubSysRateInit: shared memory RT_%s_\d+: Too many open "
                             r"files$" % MODEL, r.describe())
            self.assertFalse(r.timed_out, r.describe())
            return
        self.fail("no limit ended the start-up at the real-time memory\n" + "\n".join(tried))


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
