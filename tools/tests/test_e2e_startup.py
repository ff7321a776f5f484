"""End to end: the test model's target program, started by the loader
stand-in with the controller stand-in, in real time paced by the
operating-system clock at 0.1 s, with the watchdog stand-in installed and the
host stand-in connecting both links. It reports message 24 (its pid, the
registry entry's words and its host-link ports), sends its status (25) and
gets the node table (26), after the connection layer's three empty set-up rounds (27, 28); it
passes the barrier, reaches its step loop (the host is told, and its prints arrive), and
at SIGTERM closes in order: the loader sees exit status 0, the watchdog has
exited, and nothing of the program is left in /dev/shm, not even the registry. A second run kills
the watchdog (started with the memory's name and WATCHDOG=2000, raised to
priority 40 where priorities can be set): the target warns that it is gone,
stops, and its close reports the unexpected state and notification 15.

Usage: test_e2e_startup.py PROGRAM WATCHDOG
"""
import json
import os
import signal
import struct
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


def entry_words(pid):
    """(word at byte 8, word at byte 12, UDP port at 20) of the program's registry entry."""
    with open(host_standin.REGISTRY_PATH, "rb") as f:
        raw = f.read(host_standin.REGISTRY_SIZE)
    for e in host_standin.read_registry():
        if e.pid == pid:
            at = host_standin.REGISTRY_ENTRY_BASE + host_standin.REGISTRY_ENTRY_SIZE * e.index
            return struct.unpack_from("<II", raw, at + 8) + struct.unpack_from("<H", raw, at + 20)
    raise AssertionError("no registry entry of pid %d" % pid)


def exchange(record):
    """The controller's record: (direction, code, bytes) in order."""
    with open(record) as f:
        return [(m["dir"], m["code"], bytes.fromhex(m["hex"])) for m in map(json.loads, f)]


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
                    words = entry_words(pid)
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
                self.assertFalse(os.path.exists(host_standin.REGISTRY_PATH), "the last to leave removes XELORT")
                self.check_exchange(exchange(record), pid, recv, send, words)
            finally:
                if loader.poll() is None:
                    loader.kill()
                    loader.wait()

    def check_exchange(self, msgs, pid, recv, send, words):
        """A lone subsystem: message 24; the connection layer's two stage-0 exchanges and its
        stage-1 barrier (27, each an empty block of node 1, answered by 28); then its status
        (25) and the node table (26)."""
        rounds = [("in", 27), ("out", 28)] * 3
        self.assertEqual([("in", 24)] + rounds + [("in", 25), ("out", 26)], [(d, c) for d, c, _ in msgs])
        setup = [b for _, c, b in msgs if c == 27]
        self.assertEqual([(11, 27, 0, 1, 0), (11, 27, 0, 1, 0), (11, 27, 0, 1, 1)],
                         [struct.unpack_from("<HBxxHHH", b) for b in setup])
        m24, m25, m26 = (b for _, c, b in msgs if c in (24, 25, 26))
        # 24: length 23, node 1, its pid, the entry's words at 12 and 8, the host-link ports
        self.assertEqual((23, 24), struct.unpack_from("<HB", m24))
        self.assertEqual((1, pid, words[1], words[0], recv, send), struct.unpack_from("<HIIIHH", m24, 5))
        # 25: length 39, node 1, the entry's UDP port, 6 zero bytes, the master's status:
        # pause (2) with a status ratio of 1; of the acquisition words, only the active bit of
        # group 1 (the test model's console send block)
        self.assertEqual((39, 25), struct.unpack_from("<HB", m25))
        node, udp = struct.unpack_from("<HH", m25, 5)
        self.assertEqual((1, words[2]), (node, udp))
        self.assertEqual(bytes(6), m25[9:15])
        status = struct.unpack_from("<6I", m25, 15)
        self.assertEqual(2, status[0] & 7, "paused")
        self.assertEqual(1, status[0] >> 16, "status ratio")
        self.assertEqual((1, 0, 0, 0, 0), status[1:])
        # 26: length 17, one entry: node 1, its UDP port and the 6 bytes of its 25
        self.assertEqual((17, 26, 1), struct.unpack_from("<HBxxH", m26))
        self.assertEqual((1, udp), struct.unpack_from("<HH", m26, 7))
        self.assertEqual(m25[9:15], m26[11:17])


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
