"""No page fault in the loop: a short main-job session (tools/mpc_session.py)
of each rig model's program, with the minor faults of the program's
real-time threads (SCHED_FIFO or SCHED_RR at the pause) read from
/proc/<pid>/task/<tid>/stat just before the run is asked for and just after
the pause is acknowledged: none in between. A thread that was not there
before the run counts every fault it took. The session's own stages must
work too (its acquisition to the MAT-file, the console vectors and the mode
change are what first touch the buffers).

    python3 test_session_page_faults.py BUILD_DIR
"""
import contextlib
import io
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import mpc_session  # noqa: E402
BUILD = None
MODELS = ("tessikmpcna1_1_sm_master", "tessik_mpc_u_1_sm_master", "quorrel_1_sm_master")
REAL_TIME = (1, 2)  # SCHED_FIFO, SCHED_RR


def threads(pid):
    """{tid: (minor faults, scheduling policy)} of the process's threads now."""
    out = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            with open(os.path.join(task, tid, "stat")) as f:
                text = f.read()
        except OSError:  # the thread ended meanwhile
            continue
        fields = text[text.rfind(")") + 2:].split()  # from field 3 (state) on
        out[int(tid)] = (int(fields[10 - 3]), int(fields[41 - 3]))
    return out


class CountedSession(mpc_session.Session):
    """The session, with its program's threads read before the run and after the pause."""
    before = after = None

    def command(self, name, send, notification):
        if name == "run":
            self.before = threads(self.pid)
        ok = super().command(name, send, notification)
        if name == "pause":
            self.after = threads(self.pid)
        return ok

    def faults_in_run(self):
        """{tid: faults from the run to the pause} of the threads real-time at the pause."""
        return {tid: faults - self.before.get(tid, (0, 0))[0]
                for tid, (faults, policy) in self.after.items() if policy in REAL_TIME}


def sanitized(program):
    """Whether the program carries the address sanitizer's run-time, which faults its shadow
    memory in as the program touches memory: those faults are not the loop's."""
    with open(program, "rb") as f:
        return b"__asan_init" in f.read()


class NoPageFaultInTheLoop(unittest.TestCase):
    def test_each_rig_models_session(self):
        for model in MODELS:
            with self.subTest(model):
                if sanitized(os.path.join(BUILD, "models", model, model)):
                    self.skipTest("a sanitized build: its run-time's shadow memory takes faults in every step")
                work = tempfile.mkdtemp(prefix="xelo_page_faults_test.")
                try:
                    s = CountedSession(BUILD, 4, work, model)
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        s.run()
                    text = out.getvalue()
                    # every stage but the two that hold the wall clock against the steps: a
                    # hypervisor that stops the program's CPU for a step's time loses a step
                    # (the session says so), which says nothing of a page fault
                    self.assertEqual([], [f for f in s.failed if f not in ("steps on time", "overruns")], text)
                    self.assertIsNotNone(s.after, text)
                    faults = s.faults_in_run()
                    # the step thread at least (and the tick source's) runs at a real-time priority
                    self.assertTrue(faults, "no real-time thread at the pause: %r" % s.after)
                    self.assertEqual({tid: 0 for tid in faults}, faults, "minor faults by thread, from the run "
                                     "to the pause (before: %r, after: %r)" % (s.before, s.after))
                finally:
                    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BUILD = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]], verbosity=2)
