"""The CPU pool of the test machines (tools/testsupport/xelo_machine --cpus):
two machines started at once get CPUs no other machine holds, and their
programs run only on them; a machine that asks for CPUs another holds waits,
and gets them when the holder dies (killed, it gives them back, and its own
machine ends with it).

Usage: test_cpu_pool.py XELO_MACHINE [unittest args]"""
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

MACHINE = None
# what each machine's program says: the CPUs it was given, then the ones it may run on; it
# stays until its standard input closes
REPORT = 'echo "$XELO_MACHINE_CPU_SET"; grep Cpus_allowed_list /proc/self/status | cut -f2; read x || :'


class Machine:
    """xelo_machine --cpus N running REPORT; its output lines read as they come."""

    def __init__(self, cpus, env=None, on=None):
        self.p = subprocess.Popen([MACHINE, "--cpus", str(cpus), "--", "sh", "-c", REPORT], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                  preexec_fn=(lambda: os.sched_setaffinity(0, on)) if on else None)
        self.out, self.err = queue.Queue(), queue.Queue()
        for stream, q in ((self.p.stdout, self.out), (self.p.stderr, self.err)):
            threading.Thread(target=lambda s=stream, q=q: [q.put(line) for line in s] + [q.put(None)],
                             daemon=True).start()

    def line(self, q=None, timeout=30):
        """The next line (None at the end of the output); fails after timeout s."""
        return (q or self.out).get(timeout=timeout)

    def cpus(self):
        """(the list it was given, the list it may run on)."""
        return self.line().strip(), self.line().strip()

    def close(self):
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus |= set(range(int(a), int(b or a) + 1))
    return cpus


class Pool(unittest.TestCase):
    def test_two_machines_started_at_once_get_disjoint_cpus(self):
        a, b = Machine(2), Machine(2)
        try:
            (given_a, runs_a), (given_b, runs_b) = a.cpus(), b.cpus()
        finally:
            a.close()
            b.close()
        self.assertEqual(given_a, runs_a)
        self.assertEqual(given_b, runs_b)
        self.assertEqual(len(cpu_list(given_a)), 2, given_a)
        self.assertEqual(len(cpu_list(given_b)), 2, given_b)
        self.assertEqual(cpu_list(given_a) & cpu_list(given_b), set(), (given_a, given_b))
        self.assertEqual((a.p.returncode, b.p.returncode), (0, 0))

    def test_a_machine_waits_for_held_cpus_and_gets_them_when_the_holder_dies(self):
        # a pool of its own, on two of the test's CPUs, so that only these two machines take them
        two = set(sorted(os.sched_getaffinity(0))[:2])
        self.assertEqual(len(two), 2, "the test needs two CPUs")
        with tempfile.TemporaryDirectory(prefix="xelo_cpu_pool_") as pool:
            env = dict(os.environ, XELO_CPU_POOL_DIR=pool)
            holder = Machine(2, env, two)
            waiter = None
            try:
                self.assertEqual(cpu_list(holder.cpus()[0]), two)
                waiter = Machine(1, env, two)
                self.assertIn("waiting for 1 CPUs", waiter.line(waiter.err))
                self.assertTrue(waiter.out.empty(), "its program started while the CPUs were held")
                holder.p.send_signal(signal.SIGKILL)
                self.assertIsNone(holder.line(), "the holder's machine outlived it")  # its output ends
                given, runs = waiter.cpus()
                self.assertEqual(given, runs)
                self.assertEqual(len(cpu_list(given)), 1)
                self.assertLessEqual(cpu_list(given), two)
            finally:
                holder.close()
                if waiter:
                    waiter.close()
            self.assertEqual(waiter.p.returncode, 0)


if __name__ == "__main__":
    MACHINE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
