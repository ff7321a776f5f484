"""End to end: SIGTERM or SIGINT while the test model's target program waits
during its start-up ends the program, within a second of the signal where
the wait leaves the room to tell it (the registry's lock wait by its line).
The waits: the connection to a controller that does not answer (nothing listens
on its port), the registry whose lock another live process holds (a
subsystem that is not its machine's boss, so it first waits its turn), and
the synchronisation with a model's other subsystem that never comes (the
controller stand-in for two subsystems, the host stand-in connected): the
multi-rate region's meeting on one machine, the controller's exchange of
set-up blocks across two.

Usage: test_e2e_startup_stops.py PROGRAM
"""
import mmap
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

PROGRAM = None
MODEL = "xelotest_1_sm_master"
# Gone within about 1 s of the signal (the synchronisation cases drain two host links for about
# 0.4 s each). The real clock, which a stalled machine moves by any amount, is held only to tell
# the stop from a wait that ignored it, with as wide a margin as that wait leaves: the controller
# connection's 14 s, the synchronisation's 30 s or more. The registry's lock wait (5 s) leaves too
# little for that on a busy machine: its stop is told by the lock wait's own line, which a wait that
# never looked at the stop would not print (it would fail on the held lock; one that looked only at
# its end is not told apart), and its bound only says that the program ended. Each case ends as
# soon as the program does.
BOUND_S = {"registry": 30.0, "controller": 10.0, "synchronisation": 10.0}
REGISTRY = "/dev/shm/XELORT"
REGISTRY_SIZE = 16 + 20 * 4196


def closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there any more: every connection is refused
    return port


def node_map(nodes):
    """nodes: (node, host, subsystem name) in the order of the map, the master first."""
    hosts = sorted({h for _, h, _ in nodes})
    return {
        "nODE_mAP_lOG_nAME": " ".join("%d %s" % (n, h) for n, h, _ in nodes),
        "nODE_mAP_lOG_sUBsYSnAME": " ".join("%d %s" % (n, s) for n, _, s in nodes),
        "nODE_mAP_lOG_eXEnAME": " ".join("%d %s" % (n, MODEL) for n, _, _ in nodes),
        "nODE_mAP_nAME_iPaDDR": " ".join("%s 127.0.0.1" % h for h in hosts),
    }


def hold_registry():
    """A registry whose lock is held, with one entry of this (live) process."""
    fd = os.open(REGISTRY, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o666)
    os.ftruncate(fd, REGISTRY_SIZE)
    m = mmap.mmap(fd, REGISTRY_SIZE)
    os.close(fd)
    m[0:16] = struct.pack("<Ii II", 2, 1, 0, 0)  # version 2, count 1, lock value 0 (held), no waiters
    m[16] = 1                                    # entry 0 in use ...
    m[20:24] = struct.pack("<i", os.getpid())    # ... by this process
    m.close()


class StopDuringStartupWaits(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="xelo_stops_")
        self.procs = []

    def tearDown(self):
        self.cleanup()
        subprocess.run(["rm", "-rf", self.work])

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            if p.stderr:
                p.stderr.close()
        # a start-up that ended on the stop leaves its memories (as every failed start-up does)
        for name in os.listdir("/dev/shm"):
            if name == "XELORT" or name.startswith(("VE_TR_SYS_", "RT_", "MRATE_")):
                os.unlink(os.path.join("/dev/shm", name))
        self.procs = []

    def start(self, node, master, controller, env):
        e = dict(os.environ)
        for k in ("XeLoAuToRuN", "DISPLAY_PRINTF", "PRINT_LOG_LEVEL", "TimeFactor"):
            e.pop(k, None)
        e.update({"OriginalModelName": "xelotest", "OriginalModelPath": self.work, "WATCHDOG": "0"})
        e.update(env)
        p = subprocess.Popen([PROGRAM, "0.1", str(node), "1", str(master), "2", controller], env=e, cwd=self.work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def wait_handlers(self, p, timeout=30):
        """Waits until the program has its stop handlers: it installs them before it makes its
        system-control memory (a signal before them would end it without a word)."""
        name = "VE_TR_SYS_%s_%d" % (MODEL, p.pid)
        deadline = time.monotonic() + timeout
        while not os.path.exists(os.path.join("/dev/shm", name)):
            if p.poll() is not None:
                self.fail("the program ended during its start-up: " + p.stderr.read())
            if time.monotonic() > deadline:
                self.fail("no %s within %d s" % (name, timeout))
            time.sleep(0.01)

    def signal_and_time(self, p, sig):
        if p.poll() is not None:
            self.fail("the program ended before the signal: " + p.stderr.read())
        t0 = time.monotonic()
        p.send_signal(sig)
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("still running 30 s after signal %d" % sig)
        return time.monotonic() - t0

    def test_controller_connection(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                self.cleanup()
                p = self.start(1, 1, "127.0.0.1:%d" % closed_port(), {})
                self.wait_handlers(p)
                time.sleep(1.0)  # its 15 s of connection attempts have begun
                self.assertLess(self.signal_and_time(p, sig), BOUND_S["controller"])
                self.assertIn("stop requested while connecting to", p.stderr.read())

    def test_registry(self):
        nodes = node_map([(1, "rt1", "sm_master"), (2, "rt1", "ss_slave")])
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                self.cleanup()
                hold_registry()
                p = self.start(2, 0, "127.0.0.1:9", dict(nodes, XeLoAuToRuN="RECONNECT"))
                self.wait_handlers(p)
                time.sleep(1.0)  # within its 2.5 s turn; the held lock comes next
                self.assertLess(self.signal_and_time(p, sig), BOUND_S["registry"])
                self.assertIn("stop requested while waiting for XELORT Shared Memory to be unlocked", p.stderr.read())

    def test_synchronisation(self):
        cases = [("region meeting on one machine", "rt1", signal.SIGTERM),
                 ("controller exchange across machines", "rt2", signal.SIGINT)]
        for what, other_host, sig in cases:
            with self.subTest(wait=what):
                self.cleanup()
                port_file = os.path.join(self.work, "controller.port")
                if os.path.exists(port_file):
                    os.unlink(port_file)
                ctrl = subprocess.Popen([sys.executable, os.path.join(TOOLS, "controller_standin.py"),
                                         "--subsystems", "2", "--port-file", port_file, "--timeout", "60"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.procs.append(ctrl)
                deadline = time.monotonic() + 10
                port = ""
                while not port:
                    self.assertLess(time.monotonic(), deadline, "the controller stand-in did not start")
                    time.sleep(0.02)
                    if os.path.exists(port_file):
                        with open(port_file) as f:
                            port = f.read().strip()
                address = "127.0.0.1:" + port
                nodes = node_map([(1, "rt1", "sm_master"), (2, other_host, "ss_slave")])
                p = self.start(1, 1, address, nodes)
                recv, send = host_standin.find_registry_ports(pid=p.pid, timeout=20)
                with host_standin.HostLink() as link:
                    link.connect(recv, send, timeout=20)
                    time.sleep(1.5)  # past the host wait: waiting for node 2
                    self.assertLess(self.signal_and_time(p, sig), BOUND_S["synchronisation"], what)


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
