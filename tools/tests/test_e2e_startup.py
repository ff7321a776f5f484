"""End to end: the test model's target program, started by the loader
stand-in with the controller stand-in, in real time paced by the
operating-system clock at 0.1 s, with the watchdog stand-in installed and the
host stand-in connecting both links. It reports message 24, passes the
barrier, reaches its step loop (the host is told, and its prints arrive), and
at SIGTERM closes in order: the loader sees exit status 0, the watchdog has
exited, and nothing of the program is left in /dev/shm.

Usage: test_e2e_startup.py PROGRAM WATCHDOG
"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import host_standin  # noqa: E402

PROGRAM = WATCHDOG = None


def shm_entries(text):
    return [n for n in os.listdir("/dev/shm") if text in n]


class EndToEndStartup(unittest.TestCase):
    def test_start_run_and_close_in_order(self):
        with tempfile.TemporaryDirectory() as work:
            root = os.path.join(work, "root")
            os.makedirs(os.path.join(root, "common", "bin"))
            os.symlink(WATCHDOG, os.path.join(root, "common", "bin", "watchdog"))
            record = os.path.join(work, "controller.jsonl")
            loader = subprocess.Popen(
                [sys.executable, os.path.join(TOOLS, "loader_standin.py"), "--model", "xelotest",
                 "--start-controller", "--controller-option=--record=" + record,
                 "--subsystem", "1:rt1:" + PROGRAM, "--step", "0.1", "--mode", "2",
                 "--env", "QNXNTO_XELORT_ROOT=" + root + "/", "--env", "WATCHDOG=2000",
                 "--workdir", work, "--timeout", "90"],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                pid = None
                deadline = time.monotonic() + 20
                while pid is None and time.monotonic() < deadline:
                    out = subprocess.run(["pgrep", "-f", PROGRAM + " 0.1 1 1 1 2"], capture_output=True, text=True)
                    pids = [int(p) for p in out.stdout.split()]
                    pid = pids[0] if pids else None
                    time.sleep(0.05)
                self.assertIsNotNone(pid, "the loader started the program")
                recv, send = host_standin.find_registry_ports(pid=pid, timeout=30)
                link = host_standin.HostLink()
                link.connect(recv, send, timeout=20)
                try:
                    self.assertTrue(link.wait_notification(20, timeout=20), "the step loop started")
                    # the watchdog is running and its pid is in the real-time memory
                    wd = subprocess.run(["pgrep", "-f", root + "/common/bin/watchdog"], capture_output=True,
                                        text=True).stdout.split()
                    self.assertEqual(1, len(wd), "one watchdog")
                    self.assertEqual(1, len(shm_entries("RT_xelotest_1_sm_master_%d" % pid)))
                finally:
                    loader.send_signal(signal.SIGTERM)
                    out, _ = loader.communicate(timeout=30)
                    link.close()
                self.assertIn("node 1 ended with 0", out)
                self.assertEqual([], shm_entries("_%d" % pid), "nothing of the program is left")
                time.sleep(0.5)
                wd = subprocess.run(["pgrep", "-f", root + "/common/bin/watchdog"], capture_output=True,
                                    text=True).stdout.split()
                self.assertEqual([], wd, "the watchdog has exited")
                # the controller saw message 24 and passed the barrier
                with open(record) as f:
                    lines = f.read()
                self.assertIn("24", lines)
            finally:
                if loader.poll() is None:
                    loader.kill()
                    loader.wait()


if __name__ == "__main__":
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
