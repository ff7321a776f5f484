"""End to end: the test model's target program, started by the loader
stand-in with the controller stand-in, in real time paced by the
operating-system clock at 0.1 s, with the watchdog stand-in installed and the
host stand-in connecting both links. It reports message 24, passes the
barrier, reaches its step loop (the host is told, and its prints arrive), and
at SIGTERM closes in order: the loader sees exit status 0, the watchdog has
exited, and nothing of the program is left in /dev/shm. A second run kills
the watchdog (started with the memory's name and WATCHDOG=2000, raised to
priority 40 where priorities can be set): the target warns that it is gone,
stops, and its close reports the unexpected state and notification 15.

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
import e2e_support  # noqa: E402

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


def prints(link):
    return [d["text"] for d in (m.decoded() for m in link.frames()) if d.get("kind") == "print"]


class WatchdogDeath(unittest.TestCase):
    def test_killing_the_watchdog_stops_the_target_with_notification_15(self):
        with e2e_support.Target(PROGRAM, WATCHDOG, env={"WATCHDOG": "2000", "PRINT_LOG_LEVEL": "DEBUG_INIT"}) as t:
            wd = subprocess.run(["pgrep", "-f", t.root + "/common/bin/watchdog"], capture_output=True,
                                text=True).stdout.split()
            self.assertEqual(1, len(wd))
            wd = int(wd[0])
            # (the warning of its death is printed at level 3)
            # the watchdog got the memory's name and the delay
            with open("/proc/%d/cmdline" % wd, "rb") as f:
                args = [a.decode() for a in f.read().split(b"\0") if a]
            self.assertIn("RT_xelotest_1_sm_master_%d" % t.pid, " ".join(args))
            self.assertIn("2000", args)
            # raised to 40 where priorities can be set; else the warning says why not
            if os.sched_getscheduler(wd) == os.SCHED_OTHER:
                self.assertTrue(any("priority" in p.lower() for p in prints(t.link)), prints(t.link))
            else:
                self.assertEqual(40, os.sched_getparam(wd).sched_priority)
            os.kill(wd, signal.SIGKILL)
            self.assertIsNotNone(t.link.wait_notification(15, timeout=15), "the close reports 15")
            texts = prints(t.link)
            self.assertIn("WATCHDOG (%d) is gone. Stopping!" % wd, "\n".join(texts))
            self.assertTrue(any("WARNING" in x and "Model state (1) not expected" in x for x in texts), texts)
            # the run was stopped by neither its host, its stop block nor a signal
            self.assertEqual(1, t.loader.wait(timeout=30), "the program's exit status, through the loader")
        self.assertEqual([], shm_entries("_%d" % t.pid), "nothing of the program is left")


if __name__ == "__main__":
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
