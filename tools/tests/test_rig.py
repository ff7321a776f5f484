"""The multi-machine rig: machines of their own namespaces on one bridge,
plain UDP between two of them, its loss by nftables and its duplication and
reordering by wirefilter, and nothing left after the rig on any path."""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "testsupport"))
import xelo_rig  # noqa: E402

PORT = 47000
RECEIVER = r"""
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", %d))
print("bound", flush=True)
s.settimeout(30.0)  # the sender's start (a process in its machine) takes what a loaded computer gives it
got = []
try:
    while True:
        got.append(int(s.recv(64)))
        s.settimeout(float(sys.argv[1]))  # from the first datagram on, silence ends the transfer
except socket.timeout:
    pass
print(json.dumps(got))
""" % PORT
SENDER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(int(sys.argv[2])):
    s.sendto(b"%%d" %% i, (sys.argv[1], %d))
    time.sleep(0.001)
""" % PORT


def transfer(sender, receiver, count, silence=1.5):
    """The sequence numbers `receiver` got of `count` datagrams from `sender`, in arrival order."""
    r = receiver.popen([sys.executable, "-c", RECEIVER, str(silence)], stdout=subprocess.PIPE, text=True)
    try:
        assert r.stdout.readline().strip() == "bound"
        out = sender.run([sys.executable, "-c", SENDER, receiver.address, str(count)])
        assert out.returncode == 0, out.stderr
        got = json.loads(r.stdout.readline())
    finally:
        if r.poll() is None:
            r.wait(timeout=30)
        r.stdout.close()
    return got


def rig_processes():
    names = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/comm" % pid) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
    return [n for n in names if n in ("vde_switch", "wirefilter")]


class RigTest(unittest.TestCase):
    def assertClean(self):
        self.assertEqual(xelo_rig.interfaces(), ["lo"])
        self.assertEqual(rig_processes(), [])
        self.assertEqual(subprocess.run(["nft", "list", "ruleset"], capture_output=True, text=True).stdout.strip(), "")

    def test_machines_have_their_own_memories_and_reach_each_other(self):
        with xelo_rig.Rig() as rig:
            a, b = rig.machine("rt1"), rig.machine("rt2")
            self.assertNotEqual(os.readlink("/proc/%d/ns/net" % a.pid), os.readlink("/proc/%d/ns/net" % b.pid))
            self.assertNotEqual(os.readlink("/proc/self/ns/net"), os.readlink("/proc/%d/ns/net" % a.pid))
            a.run(["sh", "-c", "echo x > /dev/shm/XELORT"])
            self.assertEqual(a.shm(), ["XELORT"])
            self.assertEqual(b.shm(), [])
            self.assertFalse(os.path.exists("/dev/shm/XELORT"))
            self.assertIn("UP", a.run(["ip", "-o", "link", "show", "lo"]).stdout)
            self.assertEqual(sorted(transfer(a, b, 50)), list(range(50)))
            self.assertEqual(sorted(transfer(b, a, 50)), list(range(50)))
            # the rig's own namespace, where the controller listens, is on the bridge
            import socket
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind((rig.bridge_address, PORT))
                s.settimeout(10)
                a.run([sys.executable, "-c", SENDER, rig.bridge_address, "1"])
                self.assertEqual(s.recv(64), b"0")
        self.assertClean()

    def test_loss_by_nftables(self):
        with xelo_rig.Rig() as rig:
            a, b = rig.machine("rt1"), rig.machine("rt2")
            rig.loss(a, 40)
            got = transfer(a, b, 500)
            self.assertEqual(len(got), len(set(got)))
            self.assertTrue(150 < len(got) < 450, len(got))
            self.assertEqual(sorted(transfer(b, a, 100)), list(range(100)))  # only a's sending loses
        self.assertClean()

    def test_duplication_and_reordering_by_wirefilter(self):
        with xelo_rig.Rig() as rig:
            a, b = rig.machine("rt1"), rig.machine("rt2")
            rig.impair(b, dup=40, delay="3+3", nofifo=True)
            self.assertEqual(len(rig_processes()), 2)
            got = transfer(a, b, 400, silence=3)
            self.assertTrue(set(got) <= set(range(400)))
            self.assertGreater(len(got), len(set(got)) + 40)  # duplicates
            self.assertGreater(len(set(got)), 350)
            overtaken = sum(1 for x, y in zip(got, got[1:]) if y < x)
            self.assertGreater(overtaken, 10)
        self.assertClean()

    def test_nothing_is_left_when_the_test_fails_inside(self):
        with self.assertRaises(ZeroDivisionError):
            with xelo_rig.Rig() as rig:
                a = rig.machine("rt1")
                rig.machine("rt2")
                rig.impair(a, dup=10)
                holder = a.pid
                1 / 0
        self.assertClean()
        self.assertFalse(os.path.exists("/proc/%d" % holder))

    def test_the_loader_starts_each_hosts_programs_in_its_machine(self):
        import tempfile
        with tempfile.TemporaryDirectory() as tmp, xelo_rig.Rig() as rig:
            a, b = rig.machine("rt1"), rig.machine("rt2")
            prog = os.path.join(tmp, "prog.sh")
            with open(prog, "w") as f:
                f.write("#!/bin/sh\n{ readlink /proc/self/ns/net; echo $$; echo \"$6\"; } > %s/node$2\n" % tmp)
            os.chmod(prog, 0o755)
            loader = os.path.join(os.path.dirname(HERE), "loader_standin.py")
            out = subprocess.run([sys.executable, loader, "--model", "m", "--controller", "10.231.0.254:1",
                                  "--subsystem", "1:rt1:" + prog, "--subsystem", "2:rt2:" + prog,
                                  "--subsystem", "3:rt2:" + prog, "--netns", "rt1=%d" % a.pid,
                                  "--netns", "rt2=%d" % b.pid, "--timeout", "30"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            for node, m in ((1, a), (2, b), (3, b)):
                with open(os.path.join(tmp, "node%d" % node)) as f:
                    netns, _, address = f.read().split()
                self.assertEqual(netns, os.readlink("/proc/%d/ns/net" % m.pid), node)
                self.assertEqual(address, "10.231.0.254:1")
            bad = subprocess.run([sys.executable, loader, "--model", "m", "--controller", "x:1",
                                  "--subsystem", "1:rt1:" + prog, "--netns", "rt1=abc"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(bad.returncode, 2)
            self.assertIn("--netns HOST=PID expected", bad.stderr)
        self.assertClean()

    def test_refuses_a_namespace_shared_with_others(self):
        with xelo_rig.Rig():
            with self.assertRaises(RuntimeError):
                xelo_rig.Rig().__enter__()
        self.assertClean()


if __name__ == "__main__":
    unittest.main()
