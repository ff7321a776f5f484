"""End to end: a host that connects and closes again while the target program
starts up is a disconnect, never a failed start-up. The test model's program,
started by the loader stand-in with the controller stand-in, goes on to its
step loop, and the next host is served like the first (it gets the feedback
of its commands on a send link accepted for it).

- A host-stand-in session of "sleep 0.1" as soon as the ports appear, then a
  second session that runs and pauses the model (three times).
- A host that connects both links at a random moment after the ports appear
  and closes them again after a random time (both drawn so that the close
  falls anywhere from the wait for the host to the first passes of the step
  loop), then a later host that runs the model (20 moments, a few targets at
  a time, each its own instance).

Usage: test_e2e_host_comes_and_goes.py PROGRAM WATCHDOG [SEED]
"""
import concurrent.futures
import os
import random
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import host_standin  # noqa: E402
import e2e_support  # noqa: E402

PROGRAM = WATCHDOG = None
SEED = None


def console(target, script):
    """A host-stand-in session against the target's registry entry; (exit status, output)."""
    out = subprocess.run([sys.executable, os.path.join(TOOLS, "host_standin.py"), "--registry",
                          "--pid", str(target.pid), "--connect-timeout", "10", "--script", script],
                         capture_output=True, text=True, timeout=60)
    return out.returncode, out.stdout + out.stderr


def come_and_go(ports, hold):
    """Connects both links as a host does (receive link first) and closes them after `hold` s."""
    links = []
    try:
        for port in ports:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            links.append(s)
        time.sleep(hold)
    finally:
        for s in links:
            s.close()


def later_host_runs(target):
    """A later host: connects both links, runs the model and pauses it. None, or what failed."""
    link = host_standin.HostLink()
    try:
        link.connect(*target.ports, timeout=10)
        mark = link.mark()
        rv = link.run(0.1)
        if link.wait_feedback(host_standin.SYS_EXECUTE, rv, timeout=10, since=mark) is None:
            return "no feedback for 'execute'"
        if link.wait_notification(9, timeout=10, since=mark) is None:
            return "the run did not start"
        rv = link.pause()
        if link.wait_feedback(host_standin.SYS_PAUSE, rv, timeout=10, since=mark) is None:
            return "no feedback for 'pause'"
        return None
    except host_standin.LinkError as e:
        return "link: %s" % e
    finally:
        link.close()


class HostComesAndGoes(unittest.TestCase):
    maxDiff = None

    def test_a_short_session_then_a_second_one_is_served(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                with e2e_support.Target(PROGRAM, WATCHDOG, env={"SNAPSHOT": "OFF"}, attach=False,
                                        timeout=60) as t:
                    rc, out = console(t, "sleep 0.1")
                    self.assertEqual(0, rc, out)
                    rc, out = console(t, "run;pause")
                    self.assertEqual(0, rc, out)
                    self.assertIn("feedback: execute (9)", out)
                    self.assertIn("feedback: pause (7)", out)
                    self.assertIsNone(t.loader.poll(), "the program still runs")
                output = t.output
                self.assertNotIn("XeloInit error", output)
                self.assertIn("node 1 ended with 0", output)

    def test_a_host_that_comes_and_goes_at_random_moments_of_the_start_up(self):
        rng = random.Random(SEED)
        moments = [(i, rng.uniform(0.0, 0.3), rng.uniform(0.0, 1.6)) for i in range(20)]

        def trial(moment):
            i, delay, hold = moment
            with e2e_support.Target(PROGRAM, WATCHDOG, env={"SNAPSHOT": "OFF"}, attach=False,
                                    timeout=60, instance=10 + i) as t:
                time.sleep(delay)
                come_and_go(t.ports, hold)
                failed = later_host_runs(t)
                if failed is None and t.loader.poll() is not None:
                    failed = "the program ended"
            if failed is None and "node 1 ended with 0" not in t.output:
                failed = "the program did not close normally"
            return i, delay, hold, failed, t.output

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(trial, moments))
        failures = ["moment %d (host after %.2f s, gone %.2f s later): %s" % (i, d, h, f)
                    for i, d, h, f, _ in results if f is not None]
        for i, _, _, f, out in results:
            if f is not None:
                sys.stderr.write("--- moment %d, the loader's output:\n%s" % (i, out))
        self.assertEqual([], failures, "seed %d" % SEED)


if __name__ == "__main__":
    PROGRAM, WATCHDOG = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    SEED = int(sys.argv[3]) if len(sys.argv) > 3 else random.randrange(1 << 30)
    print("seed", SEED)
    del sys.argv[1:]
    unittest.main(verbosity=2)
