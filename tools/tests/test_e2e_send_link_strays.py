"""End to end: a silent connection to the send port from the host's own
address (every local program has it), right behind the host's own frame link
or just before it, never takes the host's frame link for its session.

One target program of the test model, started by the loader stand-in with the
controller stand-in, serves 40 hosts in turn. Each host connects both links as
the host stand-in does; a stray from 127.0.0.1 that sends nothing and stays
open while the host's session lasts connects 0, 1 or 5 ms after the host's
frame link, or 100 ms before it (10 hosts each, in turn). Every host must get
the working directory's notification (29) and the feedback and notification
of a pause and of a run, and leave in order; and the target's system log may
show, for each host, at most one frame that a connection taken for the host's
frame link did not acknowledge (the stray's trial): such a frame is sent
again on the host's own link, and no frame is lost while the host's link is
up. A stray that comes while the host's frame link is up is logged once, with
its address, as a connection that waits.

Usage: test_e2e_send_link_strays.py PROGRAM WATCHDOG [TEST ...]
"""
import os
import socket
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import host_standin  # noqa: E402
import e2e_support  # noqa: E402
from e2e_support import log_text, wait_log  # noqa: E402

PROGRAM = WATCHDOG = None

CASES = [("0 ms after", 0.0), ("1 ms after", 0.001), ("5 ms after", 0.005), ("100 ms before", -0.1)]
HOSTS_PER_CASE = 10
MAX_FAILURES = 4  # a rule that blinds hosts is shown by a few; the rest would only take time

NO_ACK = ("no acknowledgement from host within", "did not acknowledge a frame within")
LOST_WHILE_UP = "frames to the host are lost until it is back"


class Stray:
    """A silent connection from 127.0.0.1 to the send port, made `delay` s after
    the host's frame link (0: at once, before the host stand-in reads a frame)."""

    def __init__(self, port):
        self.port = port
        self.sock = None
        self.error = None
        self._thread = None

    def connect(self):
        try:
            self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError as e:
            self.error = e

    def connect_after(self, delay):
        if delay <= 0:
            self.connect()
            return

        def later():
            time.sleep(delay)
            self.connect()
        self._thread = threading.Thread(target=later, daemon=True)
        self._thread.start()

    def close(self):
        if self._thread is not None:
            self._thread.join(5)
        if self.sock is not None:
            self.sock.close()


def connect_with_stray(link, ports, delay):
    """Connects the host's links as HostLink.connect does, with the stray made
    right behind its frame link; the stray."""
    stray = Stray(ports[1])
    plain = host_standin._connect_tcp

    def connect_tcp(host, port, timeout):
        s = plain(host, port, timeout)
        if port == ports[1]:
            stray.connect_after(delay)
        return s
    host_standin._connect_tcp = connect_tcp
    try:
        link.connect(*ports, timeout=10)
    finally:
        host_standin._connect_tcp = plain
    return stray


def session(link):
    """The host's session on its connected links: None, or what failed."""
    if link.wait_notification(29, timeout=10) is None:
        return "no notification 29 (the working directory)"
    for method, code, notification in (("pause", host_standin.SYS_PAUSE, 7),
                                       ("run", host_standin.SYS_EXECUTE, 9)):
        mark = link.mark()
        rv = getattr(link, method)(*((0.1,) if method == "run" else ()))
        if link.wait_feedback(code, rv, timeout=10, since=mark) is None:
            return "no feedback for '%s'" % method
        if link.wait_notification(notification, timeout=10, since=mark) is None:
            return "no notification %d after '%s'" % (notification, method)
    if not link.leave():
        return "the session did not end in order"
    return None


def host_with_stray(t, delay):
    """One host with its stray: None, or what failed."""
    link = host_standin.HostLink()
    stray = None
    try:
        if delay < 0:
            stray = Stray(t.ports[1])
            stray.connect()
            time.sleep(-delay)
            link.connect(*t.ports, timeout=10)
        else:
            stray = connect_with_stray(link, t.ports, delay)
        if stray.error is not None:
            return "the stray could not connect: %s" % stray.error
        return session(link)
    except host_standin.LinkError as e:
        return "link: %s" % e
    finally:
        link.close()
        if stray is not None:
            stray.close()


class SendLinkStrays(unittest.TestCase):
    def test_a_silent_stray_from_the_hosts_address_costs_the_host_at_most_one_frame(self):
        failures = []
        unacknowledged = {name: 0 for name, _ in CASES}
        with e2e_support.Target(PROGRAM, WATCHDOG, env={"SNAPSHOT": "OFF"}, attach=False, timeout=600) as t:
            link = host_standin.HostLink()
            try:
                link.connect(*t.ports, timeout=10)
                rv = link.run(0.1)
                self.assertIsNotNone(link.wait_feedback(host_standin.SYS_EXECUTE, rv, timeout=10), "the first host")
                self.assertTrue(link.leave(), "the first host leaves")
            finally:
                link.close()
            for i in range(HOSTS_PER_CASE * len(CASES)):
                if len(failures) >= MAX_FAILURES:
                    break
                name, delay = CASES[i % len(CASES)]
                since = len(log_text(t.workdir))
                failed = host_with_stray(t, delay)
                # the host's going is in the log before the next comes
                if not wait_log(t.workdir, since, "RECV: connection to host closed") and failed is None:
                    failed = "the system log does not show the host's going"
                logged = log_text(t.workdir)[since:]
                trials = sum(logged.count(text) for text in NO_ACK)
                unacknowledged[name] += trials
                if failed is None and trials > 1:
                    failed = "%d frames were not acknowledged on links taken for the host's" % trials
                up = logged.find("SEND: connection to host established")
                if failed is None and LOST_WHILE_UP in logged[up:logged.find("RECV: connection to host closed", up)]:
                    failed = "frames were lost while the host's link was up"
                if failed is not None:
                    failures.append("host %d, stray %s its frame link: %s" % (i, name, failed))
                    sys.stderr.write("--- host %d, the log meanwhile:\n%s\n" % (i, logged))
            self.assertIsNone(t.loader.poll(), "the program ended")
        print("frames a stray's trial took, by case:", unacknowledged)
        self.assertEqual([], failures)
        self.assertIn("node 1 ended with 0", t.output)

    def test_a_connection_that_waits_while_the_hosts_link_is_up_is_logged_once(self):
        """A stray that comes once the host's frame link has acknowledged frames waits behind
        it for the whole session: the log says so once, with its address."""
        waits = "SEND: a connection from 127.0.0.1 waits: the host's send link is up"
        with e2e_support.Target(PROGRAM, WATCHDOG, env={"SNAPSHOT": "OFF"}, attach=False, timeout=120) as t:
            link = host_standin.HostLink()
            stray = Stray(t.ports[1])
            try:
                link.connect(*t.ports, timeout=10)
                self.assertIsNotNone(link.wait_notification(29, timeout=10), "the host's first frame")
                rv = link.run(0.1)
                self.assertIsNotNone(link.wait_feedback(host_standin.SYS_EXECUTE, rv, timeout=10), "the run")
                since = len(log_text(t.workdir))
                stray.connect()
                self.assertIsNone(stray.error)
                self.assertTrue(wait_log(t.workdir, since, waits), "the waiting connection is not logged:\n" +
                                log_text(t.workdir)[since:])
                self.assertIsNone(session(link), "the host's session beside it")  # frames on, then it leaves
                self.assertTrue(wait_log(t.workdir, since, "RECV: connection to host closed"))
            finally:
                link.close()
                stray.close()
            logged = log_text(t.workdir)[since:]
            self.assertEqual(1, logged.count(waits), logged)
        self.assertIn("node 1 ended with 0", t.output)


if __name__ == "__main__":
    PROGRAM, WATCHDOG = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
