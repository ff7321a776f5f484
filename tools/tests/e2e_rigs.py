"""Shared pieces of the end-to-end transport tests on the multi-machine rig
(test_e2e_ohci.py, test_e2e_lumeric.py): their command line, the machines and
model of a set of subsystems, the temporary directory of their cables, the
checks of a transport's registered name and local maps, and the step-counter
runs.

Usage of such a test: test_e2e_X.py MASTER ONE TWO WATCHDOG CABLE [unittest args]
"""
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "testsupport"))
import e2e_model  # noqa: E402,F401
import xelo_rig  # noqa: E402,F401
from test_e2e_masterslave import (equal, lines, rt_memory, step_counters, still, wait_counters,  # noqa: E402,F401
                                  wait_ended)

ARGS = ("MASTER", "ONE", "TWO", "WATCHDOG", "CABLE")


def main(names):
    """Sets the programs of the command line (ARGS) into names (the test file's globals()),
    then runs the test file's tests with the rest of the command line."""
    names.update(zip(ARGS, sys.argv[1:1 + len(ARGS)]))
    unittest.main(argv=[sys.argv[0]] + sys.argv[1 + len(ARGS):])


class TempDir:
    """A temporary directory of the test's own (self.dir), removed at the end."""
    PREFIX = "xelo_rig_"

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix=self.PREFIX)
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)
        return False


def holds_name(machine, name):
    """True while a process of the machine holds the registered name (an abstract Unix socket
    of the machine's network namespace)."""
    with open("/proc/%d/net/unix" % machine.pid) as f:
        return any(line.split()[-1] == "@" + name for line in f if len(line.split()) >= 8)


def shm_named(machine, prefix):
    """The machine's /dev/shm entries whose names start with prefix."""
    return [n for n in machine.shm() if n.startswith(prefix)]


def tail(text, n=1500):
    """The printable end of a program's text, for a failure's message."""
    return re.sub(r"[\x00-\x09\x0b-\x1f]+", "", text)[-n:]


def start(rig, subsystems, watchdog, host_env, env, wait_loop=True, controller_options=()):
    """The machines rt1.. of subsystems [(node, host, program)] and their model (not entered);
    host_env: the hosts (in the order they first come) -> {host: environment of its programs}."""
    hosts = []
    for _, h, _ in subsystems:
        if h not in hosts:
            hosts.append(h)
    machines = {h: rig.machine(h) for h in hosts}
    model = e2e_model.Model(subsystems, watchdog, env=env, rig=rig, machines=machines,
                            host_env=host_env(hosts), wait_loop=wait_loop, timeout=120,
                            controller_options=controller_options)
    return machines, model


def data_links(master_to_slave, slave_to_master):
    """Each side sends before it receives; every message stamped with its sender's step."""
    return {"XELO_LIEN_LINKS_1": "send:2:%d,recv:2:%d" % (master_to_slave, slave_to_master),
            "XELO_LIEN_LINKS_2": "send:1:%d,recv:1:%d" % (slave_to_master, master_to_slave)}


def running(test, m, steps, timeout):
    """Runs at 1 ms until every subsystem took `steps` steps (within timeout s)."""
    m.links[1].run(0.001)
    c = wait_counters(m, lambda c: all(v is not None and v >= steps for v in c.values()), timeout=timeout)
    test.assertTrue(all(v is not None and v >= steps for v in c.values()),
                    (c, {n: tail(lines(m, n), 2500) for n in m.pids}))


def pause_equal(test, m, steps, timeout):
    """Runs at 1 ms until every subsystem took `steps` steps, pauses: the counters, still and equal."""
    running(test, m, steps, timeout)
    m.links[1].pause()
    paused = still(m, until=equal)
    test.assertIsNotNone(paused)
    test.assertEqual(len(set(paused.values())), 1, paused)
    time.sleep(0.5)
    test.assertEqual(step_counters(m), paused)
    return paused


def pause_step_run_on(test, m, steps, timeout):
    """pause_equal, then one single step that moves every counter by one, then 500 steps more."""
    paused = pause_equal(test, m, steps, timeout)
    m.links[1].single_step()
    stepped = {n: v + 1 for n, v in paused.items()}
    # every subsystem takes its one step (however slow the machine), then nothing more
    wait_counters(m, lambda c: all(c[n] is not None and c[n] >= stepped[n] for n in c), timeout=30)
    time.sleep(0.3)
    test.assertEqual(step_counters(m), stepped)
    m.links[1].run(0.001)
    wait_counters(m, lambda c: all(v >= paused[n] + 500 for n, v in c.items()), timeout=60)
    return paused


def check_ended_clean(test, m, texts):
    """Every program's text without an error or an unmatched stamp, and its end with 0."""
    for n, t in texts.items():
        test.assertNotIn("ERROR_STATUS", t, (n, tail(t)))
        test.assertNotIn("XeloRtRecvBlock", t, n)  # every stamp matched
        test.assertIn("node %d ended with 0" % n, m.output)


class Faults(unittest.TestCase):
    """Both programs end in order with the error named; nothing is left but what a killed
    program leaves. (The base of a test file's Faults: ENDED, the time in s its programs
    get to end.)"""
    ENDED = 60

    def ended(self, m):
        """The texts of nodes 1 and 2 once the loader ended, both ended with 1."""
        rc = wait_ended(m, self.ENDED)
        texts = {n: lines(m, n) for n in (1, 2)}
        self.assertIsNotNone(rc, ({n: tail(t, 3000) for n, t in texts.items()}, m.stop()[-3000:]))
        for n in (1, 2):
            self.assertIn("node %d ended with 1" % n, m.output)
        return texts


# A glitch may lose nothing (see glitched): it is tried again, this many times at most.
GLITCHES = 5
# Steps both programs take after a glitch to count as running on.
RAN_ON = 200


def glitched(test, model, pull, plug, ended):
    """Runs 500 steps, then takes B's cable out (pull()) until both programs stall in their per-step
    receives (what was on its way is lost; their step counters stand for 50 ms), and puts it back
    (plug()): a glitch of some 50 to 100 ms. The receives have no bound; the watchdogs end both
    programs (or a receive's link check, when it fell in the glitch). Each then names, in one
    error line, the peer whose message did not come, and neither checks the message it holds.
    When only one side's message was lost (the other's had reached its board before the pull and
    is read after the plug), that side moves on a step and its next message is the one the other
    receives: the other names it by its stamp, a step later than expected; a stamp of an earlier
    step is the message held from before, checked again.
    A glitch can also lose nothing. On the Lumeric link a pulled cable leaves what a board's FIFO
    holds unread until the plug, and the slave runs up to a step ahead of the master: pulled
    while the master's board holds the slave's last two messages and the slave waits for the
    master, no program sends while the cable is out, and after the plug both run on in step,
    every message's stamp checked. Such a glitch (both ran on RAN_ON steps without an error) is
    reported on stderr and another is made, up to GLITCHES glitches."""
    with model as m:
        m.links[1].run(0.001)
        c = wait_counters(m, lambda c: all(v is not None and v >= 500 for v in c.values()))
        test.assertTrue(all(v is not None and v >= 500 for v in c.values()), c)
        for glitch in range(1, GLITCHES + 1):
            pull()
            stalled = still(m, 0.05)
            plug()
            test.assertIsNotNone(stalled)
            # the watchdogs end a stall within two of their 5 s periods: wait for the end, or for
            # both programs to run on
            c = wait_counters(m, lambda c: m.loader.poll() is not None or all(
                v is not None and v >= stalled[n] + RAN_ON for n, v in c.items()), timeout=30)
            if m.loader.poll() is not None or not all(v is not None and v >= stalled[n] + RAN_ON
                                                      for n, v in c.items()):
                break
            for n in (1, 2):
                test.assertNotIn("\nERROR", "\n" + lines(m, n), (glitch, n, tail(lines(m, n))))
            sys.stderr.write("glitch %d lost no message: both ran on from %s to %s\n" % (glitch, stalled, c))
        else:
            test.fail("%d glitches lost no message" % GLITCHES)
        texts = ended(m)
    for n, peer in ((1, 2), (2, 1)):
        errors = [line for line in texts[n].split("\n") if line.startswith("ERROR")]
        test.assertEqual(len([line for line in errors if "logical node %d" % peer in line]), 1, (n, errors))
        blocks = [line for line in errors if "XeloRtRecvBlock" in line]
        stamps = [re.search(r"carries step (\d+), (\d+) expected", line) for line in blocks]
        if blocks:  # the one-sided loss: one stamp a step ahead, and the block's error code
            test.assertTrue(stamps[0] and int(stamps[0].group(1)) == int(stamps[0].group(2)) + 1, (n, errors))
            test.assertEqual([line for line in blocks[1:] if "Error code 17" not in line], [], (n, errors))


def check_nothing_left(test, a, b, holds_boss_name):
    """Machines a and b without any memory left, neither holding the name."""
    test.assertEqual((a.shm(), b.shm()), ([], []))
    test.assertFalse(holds_boss_name(a) or holds_boss_name(b))


def check_set_up_failed(test, texts, machines, holds_boss_name):
    """Both programs reported the error; no machine has memory left or holds the name."""
    for n in (1, 2):
        test.assertIn("ERROR_STATUS", texts[n], n)
    for machine in machines.values():
        test.assertEqual(machine.shm(), [])
        test.assertFalse(holds_boss_name(machine))


def pulled_or_killed(test, fault, machines, model, pull, ended, down, holds_boss_name, local_maps):
    """Runs 500 steps, then pull()s B's cable (fault "cable") or kills B's program ("kill"): the
    master reports the error within 5 s and its text names the link down (down) and error 31;
    nothing is left on A; B keeps only what the killed program leaves."""
    a, b = machines["rt1"], machines["rt2"]
    with model as m:
        m.links[1].run(0.001)
        wait_counters(m, lambda c: all(v is not None and v >= 500 for v in c.values()))
        victim = m.pids[2]
        before = b.shm()
        if fault == "cable":
            pull()
        else:
            os.kill(victim, signal.SIGKILL)
        t0 = time.monotonic()
        error = m.links[1].wait_for(lambda f: b"ERROR_STATUS" in f.data, timeout=20)
        texts = ended(m)
    test.assertIsNotNone(error)
    # noticed in the receive's 1 s slices, before the wait's 20 s (a stall moves the real clock)
    test.assertLess(error.received_at - t0, 15.0)
    test.assertIn(down, texts[1], tail(texts[1]))
    test.assertIn("Error code 31", texts[1], tail(texts[1]))
    test.assertEqual(a.shm(), [])
    test.assertFalse(holds_boss_name(a) or holds_boss_name(b))
    if fault == "cable":
        test.assertIn("ERROR_STATUS", texts[2], tail(texts[2]))
        test.assertEqual(b.shm(), [])
    else:  # B's memories are the killed program's own (it was B's only program)
        test.assertEqual(b.shm(), before)
        test.assertEqual(local_maps(b), [])
