"""End to end: the test model's program started by the loader and controller
stand-ins as a user without the privilege of real-time scheduling (setpriv to
an unprivileged user, no real-time priority allowed), in a machine of its own.
The host receive thread's round-robin scheduling is refused, so no thread is
started under another policy than the one asked for: the start-up fails with
"Error starting Recv Thread", after a line that says why, and the program ends by itself with status 1,
without a host ever connecting; no line tells of a thread started under the
default policy instead.

The program and the watchdog stand-in are copied into the test's directory
so that the unprivileged user reaches them wherever the build tree lies.

    python3 test_e2e_unprivileged.py PROGRAM WATCHDOG [TEST ...]
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_support  # noqa: E402

PROGRAM = WATCHDOG = None
USER = "65534"  # nobody


def unprivileged(*cmd):
    return ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--clear-groups", "--"] + list(cmd)


class Unprivileged(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to start a program as another user")
        self.tmp = tempfile.mkdtemp(prefix="xelo_unprivileged_e2e_")
        os.chmod(self.tmp, 0o755)
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        os.chmod(self.work, 0o777)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        self.program = os.path.join(bin_dir, os.path.basename(PROGRAM))
        watchdog = os.path.join(bin_dir, "watchdog")
        shutil.copy(PROGRAM, self.program)
        shutil.copy(WATCHDOG, watchdog)
        # the loader starts the program through this, as the unprivileged user
        self.wrapper = os.path.join(bin_dir, "run-unprivileged")
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(unprivileged(self.program)))
        os.chmod(self.wrapper, 0o755)
        self.root = e2e_support.install_root(self.tmp, watchdog)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_a_refused_scheduling_fails_the_start_up(self):
        # the unprivileged user really is refused a real-time priority
        probe = subprocess.run(unprivileged("chrt", "-r", "1", "true"), capture_output=True, text=True)
        self.assertNotEqual(probe.returncode, 0, "the unprivileged user may use real-time priorities here")
        record = os.path.join(self.tmp, "controller.jsonl")
        cmd = e2e_support.loader_command("xelotest", record, self.root, 0.1, 2, self.work, 40, {"WATCHDOG": "5000"})
        cmd += ["--subsystem", "1:rt1:" + self.wrapper, "--instance", "1"]
        loader = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        output = e2e_support.finish_loader(loader, 60)  # ends by itself: no host comes
        log = output
        for name in os.listdir(self.work):
            if name.endswith(".log") or name.endswith(".dump"):
                with open(os.path.join(self.work, name), errors="replace") as f:
                    log += f.read()
        self.assertIn("node 1 ended with 1", output)
        self.assertNotIn("time-out", output)  # never stopped by the loader
        self.assertIn("Error starting Recv Thread", log)
        # and why, so that the user knows what to give it
        self.assertIn("Recv Thread: round-robin scheduling at priority", log)
        self.assertIn("Operation not permitted (real-time scheduling needs root or CAP_SYS_NICE)", log)
        self.assertNotIn("refused, thread started under the default policy", log)
        self.assertNotIn("RECV: connection to host established", log)
        # the program ran as the unprivileged user: the dump of its failed start-up is that user's
        dumps = [n for n in os.listdir(self.work) if n.endswith(".dump")]
        self.assertEqual(len(dumps), 1, os.listdir(self.work))
        self.assertEqual(os.stat(os.path.join(self.work, dumps[0]))[stat.ST_UID], int(USER))


if __name__ == "__main__":
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
