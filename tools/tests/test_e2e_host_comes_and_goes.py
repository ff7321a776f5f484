"""End to end: a connection that comes and goes is a disconnect, at any
moment: a host that connects and closes again while the target program
starts up never fails the start-up, and a stray connection while it runs
never blinds the next host. The test model's program, started by the loader
stand-in with the controller stand-in, goes on to its step loop, and the
next host is served like the first (it gets the feedback of its commands and
the notifications on a send link accepted for it).

- A host-stand-in session of "sleep 0.1" as soon as the ports appear, then a
  second session that runs and pauses the model (three times).
- A host that connects both links at a random moment after the ports appear
  and closes them again after a random time (both drawn so that the close
  falls anywhere from the wait for the host to the first passes of the step
  loop), then a later host that runs the model (20 moments, a few targets at
  a time, each its own instance); the same with a host that connects only its
  receive link (12 moments).
- While the model runs, is paused and has made a single step: stray
  connections to the receive port (closing again without a byte, after 2
  bytes, after 4 KiB of random bytes, after a header of length 0x7fffffff)
  and to the send port, each followed by a host that must get the feedback
  of its commands and their notifications.
- While the model runs, strays on the send port before the next host comes:
  1 byte or 16 bytes and closing, or silent and staying while the host's
  session lasts, from the host's address or from 127.0.0.2; after each a
  host must get the feedback of its commands and their notifications.

Usage: test_e2e_host_comes_and_goes.py PROGRAM WATCHDOG [SEED] [TEST ...]
"""
import concurrent.futures
import glob
import os
import random
import socket
import struct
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


def log_count(workdir, text):
    """How often text stands in the target's system log."""
    n = 0
    for name in glob.glob(os.path.join(workdir, "*.log")):
        with open(name, errors="replace") as f:
            n += f.read().count(text)
    return n


def wait_log_count(workdir, text, count, timeout=10.0):
    """True once text stands count times in the system log, within timeout s."""
    deadline = time.monotonic() + timeout
    while log_count(workdir, text) < count:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


STRAYS = {  # what a stray connection sends before it closes, and to which port (0 receive, 1 send)
    "no bytes": (0, b""),
    "2 bytes": (0, b"\x00\x00"),
    "4 KiB of random bytes": (0, random.Random(32).randbytes(4096)),
    "a header of length 0x7fffffff": (0, struct.pack("<ii", 0, 0x7FFFFFFF)),
    "to the send port": (1, b""),
}


SEND_STRAYS = {  # strays on the send port: (source address, bytes sent, stays open through the next session)
    "1 byte, closing": ("127.0.0.1", b"\x01", False),
    "16 bytes, closing": ("127.0.0.1", bytes(range(16)), False),
    "16 bytes from 127.0.0.2, closing": ("127.0.0.2", bytes(range(16)), False),
    "16 bytes, staying": ("127.0.0.1", bytes(range(16)), True),  # its bytes would pass for acknowledgements
    "silent, staying": ("127.0.0.1", b"", True),
    "silent from 127.0.0.2, staying": ("127.0.0.2", b"", True),
}


def send_stray(port, kind):
    """A stray connection to the send port of the given kind; the socket when it stays, else None."""
    source, data, stays = SEND_STRAYS[kind]
    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
    try:
        if data:
            s.sendall(data)
    except OSError:
        pass  # the target refused it and closed first
    if stays:
        return s
    s.close()
    return None


def accepted(port, peer_port):
    """True once the target has accepted the connection from peer_port to its
    port: the connection has an inode (one still in the listener's queue has
    none)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, inode = fields[1], fields[2], fields[9]
            if int(local.split(":")[1], 16) == port and int(remote.split(":")[1], 16) == peer_port:
                return inode != "0"
    return False


def stray(ports, kind):
    """A connection of the given kind that comes and goes: to the receive port
    it stays until the target has accepted it (and asked for the send link)."""
    which, data = STRAYS[kind]
    s = socket.create_connection(("127.0.0.1", ports[which]), timeout=5)
    try:
        deadline = time.monotonic() + 10
        while which == 0 and not accepted(ports[0], s.getsockname()[1]) and time.monotonic() < deadline:
            time.sleep(0.01)
        if data:
            s.sendall(data)
    except OSError:
        pass  # the target refused it and closed first
    finally:
        s.close()


# Commands of a host session: (HostLink method, feedback code, notification that follows or None).
RUN = ("run", host_standin.SYS_EXECUTE, 9)
PAUSE = ("pause", host_standin.SYS_PAUSE, 7)
STEP = ("single_step", host_standin.SYS_SINGLE_STEP, 7)


def session(ports, commands):
    """A host that connects both links, waits for each command's feedback and
    notification, and leaves. None, or what failed."""
    link = host_standin.HostLink()
    try:
        link.connect(*ports, timeout=10)
        for method, code, notification in commands:
            mark = link.mark()
            rv = getattr(link, method)(*((0.1,) if method == "run" else ()))
            if link.wait_feedback(code, rv, timeout=10, since=mark) is None:
                return "no feedback for '%s'" % method
            if notification is not None and link.wait_notification(notification, timeout=10, since=mark) is None:
                return "no notification %d after '%s'" % (notification, method)
        link.leave()
        return None
    except host_standin.LinkError as e:
        return "link: %s" % e
    finally:
        link.close()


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

    def hosts_come_and_go(self, links, count, first_instance):
        """count hosts, each connecting the first `links` of the two links at a
        random moment of the start-up and closing them after a random time,
        each followed by a later host that runs the model."""
        rng = random.Random(SEED + links)
        moments = [(i, rng.uniform(0.0, 0.3), rng.uniform(0.0, 1.6)) for i in range(count)]

        def trial(moment):
            i, delay, hold = moment
            with e2e_support.Target(PROGRAM, WATCHDOG, env={"SNAPSHOT": "OFF"}, attach=False,
                                    timeout=60, instance=first_instance + i) as t:
                time.sleep(delay)
                come_and_go(t.ports[:links], hold)
                failed = later_host_runs(t)
                if failed is None and t.loader.poll() is not None:
                    failed = "the program ended"
                t.stop()
                logs = e2e_support.log_tails(t.workdir) if failed else ""
            if failed is None and "node 1 ended with 0" not in t.output:
                failed = "the program did not close normally"
            return i, delay, hold, failed, t.output + logs

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(trial, moments))
        failures = ["moment %d (host after %.2f s, gone %.2f s later): %s" % (i, d, h, f)
                    for i, d, h, f, _ in results if f is not None]
        for i, _, _, f, out in results:
            if f is not None:
                sys.stderr.write("--- moment %d, the loader's output:\n%s" % (i, out))
        self.assertEqual([], failures, "seed %d" % SEED)

    def test_a_host_that_comes_and_goes_at_random_moments_of_the_start_up(self):
        self.hosts_come_and_go(2, 20, 10)

    def test_a_host_that_connects_only_its_receive_link_during_the_start_up(self):
        self.hosts_come_and_go(1, 12, 40)


class StrayConnections(unittest.TestCase):
    def test_a_stray_connection_while_the_model_runs_pauses_or_steps_never_blinds_the_next_host(self):
        # each moment on a target of its own: the first host puts the model
        # there, and each host after a stray leaves it there again
        moments = [("running", [RUN], [PAUSE, RUN]), ("paused", [], [RUN, PAUSE]),
                   ("single step", [STEP], [STEP])]
        closed = "RECV: connection to host closed"

        def trial(i):
            moment, into, commands = moments[i]
            with e2e_support.Target(PROGRAM, WATCHDOG, env={"SNAPSHOT": "OFF"}, attach=False, timeout=120,
                                    instance=60 + i) as t:
                failed = session(t.ports, into)
                if failed is not None:
                    return ["%s: the first host: %s" % (moment, failed)]
                for kind, (which, _) in STRAYS.items():
                    before = log_count(t.workdir, closed)
                    stray(t.ports, kind)
                    failed = session(t.ports, commands)
                    if failed is None and not wait_log_count(t.workdir, closed, before + 2 - which):
                        failed = "the system log does not show the stray's and the host's going"
                    if failed is not None:  # a blinded host leaves the model where it was
                        return ["%s, after a stray %s: %s" % (moment, kind, failed)]
                if t.loader.poll() is not None:
                    return ["%s: the program ended" % moment]
            return [] if "node 1 ended with 0" in t.output else ["%s: the program did not close normally" % moment]

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(moments)) as pool:
            failures = [f for found in pool.map(trial, range(len(moments))) for f in found]
        self.assertEqual([], failures)

    def test_a_stray_on_the_send_port_never_blinds_the_next_host(self):
        failures = []
        with e2e_support.Target(PROGRAM, WATCHDOG, env={"SNAPSHOT": "OFF"}, attach=False, timeout=120,
                                instance=70) as t:
            failed = session(t.ports, [RUN])
            self.assertIsNone(failed, "the first host: %s" % failed)
            for kind in SEND_STRAYS:
                s = send_stray(t.ports[1], kind)
                try:
                    failed = session(t.ports, [PAUSE, RUN])
                finally:
                    if s:
                        s.close()
                if failed is not None:
                    failures.append("after a stray on the send port, %s: %s" % (kind, failed))
            self.assertIsNone(t.loader.poll(), "the program ended")
        self.assertEqual([], failures)
        self.assertIn("node 1 ended with 0", t.output)


if __name__ == "__main__":
    PROGRAM, WATCHDOG = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rest = sys.argv[3:]
    SEED = int(rest.pop(0)) if rest and rest[0].isdigit() else random.randrange(1 << 30)
    print("seed", SEED)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
