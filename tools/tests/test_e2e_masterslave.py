"""End to end, models of several subsystems (the test model xelolien: a
master and two slaves as separate programs) through the loader, controller
and host stand-ins: the link records of the status links as the controller
sees them, on one machine and on two machines of the test rig; three
subsystems at 1 ms kept in step by their status links alone on one machine
(shared memory), also with data links between them whose stamps the
receivers check, and on two (UDP between them, the remote slaves' status
forwarded by the lower of them): run, pause, single step and reset reach all,
exact also under loss, duplication and reordering; a killed subsystem ends the
others; a partition of the UDP link ends both sides in its time-out; broken
controller replies with two
programs, each ending in an error status with a clear line and nothing left
in the machine's /dev/shm.

Usage: test_e2e_masterslave.py MASTER ONE TWO WATCHDOG [unittest args]"""
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "testsupport"))
import e2e_model  # noqa: E402
import xelo_rig  # noqa: E402

MASTER = ONE = TWO = WATCHDOG = None
LINK_RECORD = struct.Struct("<4I23I")  # machine's subsystems, node, forward request, forwarder, 23 words


def link_records(m):
    """{node: (subsystems on its machine, forward request, forwarder, sent-before-any-receive words)}
    of the 108-byte blocks the subsystems sent the controller (message 27), and the nodes of the
    blocks of each reply (message 28) that carried them."""
    sent, replies = {}, []
    for r in m.records():
        b = r["bytes"]
        if r["code"] == 27 and r["dir"] == "in" and struct.unpack_from("<H", b, 5)[0] == 108:
            w = LINK_RECORD.unpack_from(b, 11)
            sent[w[1]] = (w[0], w[2], w[3], list(w[4:]))
        if r["code"] == 28 and r["dir"] == "out":
            count, pos, nodes = struct.unpack_from("<H", b, 5)[0], 7, []
            for _ in range(count):
                length, node, _stage = struct.unpack_from("<HHH", b, pos)
                if length == 108:
                    nodes.append(node)
                pos += 6 + length
            if nodes:
                replies.append(sorted(nodes))
    return sent, replies


def lines(m, node):
    return m.texts(node).replace("\0", "\n")


def wait_line(m, node, text, timeout=30):
    """node's printed lines once they hold text (information lines reach the host with the
    step loop's passes), or as they are after timeout s."""
    deadline = time.monotonic() + timeout
    while text not in lines(m, node) and time.monotonic() < deadline:
        time.sleep(0.05)
    return lines(m, node)


def wait_records(m, timeout=30):
    """Waits until every subsystem's link record went out to all (the run may go on)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        sent, replies = link_records(m)
        if len(sent) == 3 and len(replies) == 3:
            return
        time.sleep(0.1)


def wait_ended(m, timeout=60):
    """The loader's exit status once it ended (its output then in m.output); None after timeout s."""
    deadline = time.monotonic() + timeout
    while m.loader.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
    if m.loader.poll() is None:
        return None
    m.wait()
    return m.loader.returncode


class LinkRecords(unittest.TestCase):
    def check(self, m, requests, on_machine):
        sent, replies = link_records(m)
        self.assertEqual(sorted(sent), [1, 2, 3])
        for node, (n, request, forwarder, before) in sent.items():
            self.assertEqual(n, on_machine[node], node)
            self.assertEqual(request, requests[node], node)
            self.assertEqual(forwarder, 0, node)  # filled in by each receiver, not sent
            self.assertEqual(before, [0] * 23, node)  # status only: no data link
        self.assertEqual(replies, [[1, 2, 3]] * 3)  # one reply to each, of every record

    def test_one_machine_asks_no_forwarding(self):
        with e2e_model.Model([(1, "rt1", MASTER), (2, "rt1", ONE), (3, "rt1", TWO)], WATCHDOG,
                             wait_loop=False) as m:
            wait_records(m)
            self.check(m, {1: 0, 2: 0, 3: 0}, {1: 3, 2: 3, 3: 3})
        self.assertEqual(os.listdir("/dev/shm"), [])

    def test_slaves_on_a_remote_machine_ask_forwarding_unless_disabled(self):
        for disabled in (False, True):
            with self.subTest(disabled=disabled), xelo_rig.Rig() as rig:
                a, b = rig.machine("rt1"), rig.machine("rt2")
                env = {"DISABLE_FORWARD_STATUS": "ON"} if disabled else {}
                with e2e_model.Model([(1, "rt1", MASTER), (2, "rt2", ONE), (3, "rt2", TWO)], WATCHDOG, env=env,
                                     rig=rig, machines={"rt1": a, "rt2": b}, wait_loop=False) as m:
                    wait_records(m)
                    want = 0 if disabled else 1
                    self.check(m, {1: 0, 2: want, 3: want}, {1: 1, 2: 2, 3: 2})
                    if disabled:
                        for node in (1, 2, 3):
                            self.assertIn("Forward status option Disabled.",
                                          wait_line(m, node, "Forward status option Disabled."))
                self.assertEqual(a.shm(), [])
                self.assertEqual(b.shm(), [])


def rt_memory(m, node):
    """The bytes of node's real-time memory "RT_<model>_<pid>" on its machine; None when gone."""
    host = {n: h for n, h, _ in m.subsystems}[node]
    names = [n for n in os.listdir(m.shm_dir(host)) if n.startswith("RT_") and n.endswith("_%d" % m.pids[node])]
    if not names:
        return None
    try:
        with open(os.path.join(m.shm_dir(host), names[0]), "rb") as f:
            return f.read()
    except FileNotFoundError:  # removed since the listing: the program is closing
        return None


def step_counters(m):
    """{node: the step counter of its real-time memory} (None: no memory)."""
    out = {}
    for node in m.pids:
        b = rt_memory(m, node)
        out[node] = struct.unpack_from("<d", b, 2876)[0] if b else None
    return out


def wait_counters(m, predicate, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        c = step_counters(m)
        if predicate(c):
            return c
        time.sleep(0.05)
    return step_counters(m)


def still(m, settle=0.3, until=None):
    """The counters once they stopped moving: two readings `settle` s apart that agree (and that
    satisfy `until`, when given: a subsystem stalled after the others stopped takes its last step
    late, so a still reading that does not is read on). After 50 readings the last still one, or
    None when they never agreed."""
    a, last = step_counters(m), None
    for _ in range(50):
        time.sleep(settle)
        b = step_counters(m)
        if a == b:
            if until is None or until(b):
                return b
            last = b
        a = b
    return last


def equal(c):
    return len(set(c.values())) == 1


THREE = lambda: [(1, "rt1", MASTER), (2, "rt1", ONE), (3, "rt1", TWO)]  # noqa: E731


class OneMachine(unittest.TestCase):
    """Three subsystems on one machine, paced by the master's OS clock at 1 ms (mode 2), kept in
    step by the status word over shared memory, blocking and polling (the test's machine has four
    CPUs of its own: the polling runs spin on CPUs 1 to 3, CPU 0 is the stand-ins')."""

    def test_run_pause_step_reset_reach_every_subsystem(self):
        for env in ({}, {"POLLING_COMMRT": "ON"}):
            with self.subTest(env=env), e2e_model.Model(THREE(), WATCHDOG, env=env, timeout=90) as m:
                exercise(self, m, 3000)
            self.assertEqual(os.listdir("/dev/shm"), [])

    # data links master<->1 and 1<->2 beside the status links, each subsystem's sends before
    # its receives; every message carries its sender's step, which the receiver checks
    LINKS = {"XELO_LIEN_LINKS_1": "send:2:64,recv:2:1459",
             "XELO_LIEN_LINKS_2": "send:1:1459,send:3:24,recv:1:64,recv:3:200",
             "XELO_LIEN_LINKS_3": "send:2:200,recv:2:24"}

    def test_data_links_carry_checked_stamps_every_step(self):
        for env in ({}, {"POLLING_COMMRT": "ON"}):
            with self.subTest(env=env), e2e_model.Model(THREE(), WATCHDOG, env=dict(self.LINKS, **env),
                                                        timeout=90) as m:
                sends = {n: data_sends(rt_memory(m, n)) for n in (1, 2, 3)}
                self.assertEqual(sends, {1: [2], 2: [1, 3], 3: [2]})
                exercise(self, m, 3000)  # no error status anywhere, paused counters equal
                for n in (1, 2, 3):
                    self.assertNotIn("XeloRtRecvBlock", lines(m, n), n)
            self.assertEqual(os.listdir("/dev/shm"), [])

    def test_a_killed_slave_stops_the_others(self):
        with e2e_model.Model(THREE(), WATCHDOG, timeout=90) as m:
            m.links[1].run(0.001)
            wait_counters(m, lambda c: all(v is not None and v >= 500 for v in c.values()))
            victim = m.pids[3]
            before = os.listdir("/dev/shm")
            os.kill(victim, signal.SIGKILL)
            t0 = time.monotonic()
            self.assertEqual(wait_ended(m, 60), 1)
            errors = {n: m.links[n].wait_for(lambda f: b"ERROR_STATUS" in f.data, timeout=1) for n in (1, 2)}
            texts = {n: lines(m, n) for n in (1, 2)}
        for n in (1, 2):
            self.assertIsNotNone(errors[n], n)
            # stopped on noticing the dead peer, before the link's 15 s bound (a stall moves the real clock)
            self.assertLess(errors[n].received_at - t0, 12.0, n)
            # 31 is reported by the stop messages, or, when the master ended before
            # its stop status reached this slave, by the transport's own line
            self.assertTrue("Error code 31" in texts[n] or "stopped running (" in texts[n],
                            (n, texts[n][-1500:]))
            self.assertIn("node %d ended with 1" % n, m.output)
        # the others closed in order; only the killed program's own memories are left
        left = sorted(os.listdir("/dev/shm"))
        self.assertEqual(left, sorted(n for n in before if n.endswith("_%d" % victim)
                                      and (n.startswith("RT_") or n.startswith("VE_TR_SYS_"))), before)
        self.assertEqual(len(left), 2)

    def test_each_connection_traces_its_mode_at_print_level_1(self):
        # the master's status links go to both slaves, each slave's to the master alone
        peers = {1: [2, 3], 2: [1], 3: [1]}
        for env, flag in (({}, 0), ({"POLLING_COMMRT": "ON"}, 1)):
            with self.subTest(env=env), e2e_model.Model(THREE(), WATCHDOG, env=dict(env, PRINT_LOG_LEVEL="DEBUG_ALL"),
                                                        timeout=90) as m:
                m.links[1].run(0.001)
                wait_counters(m, lambda c: all(v is not None and v >= 300 for v in c.values()))
                texts = {n: lines(m, n) for n in (1, 2, 3)}
                m.links[1].reset()
                self.assertEqual(wait_ended(m, 30), 0, m.output)
            for n, t in texts.items():
                want = sorted(["useFlag %d to send to logical node %d" % (flag, p) for p in peers[n]]
                              + ["useFlag %d to recv from logical node %d" % (flag, p) for p in peers[n]])
                got = sorted(line.split(": ")[-1].strip() for line in t.split("\n") if "useFlag" in line)
                self.assertEqual(got, want, (n, t[-3000:]))
            self.assertEqual(os.listdir("/dev/shm"), [])


def data_sends(memory):
    """The nodes of a real-time memory's data send list, as the send blocks registered them."""
    count = struct.unpack_from("<i", memory, 2892)[0]
    return list(struct.unpack_from("<%di" % count, memory, 2896))


def in_use(memory, send, node):
    """The in-use word of the node's receive (or send) record of a real-time memory."""
    return struct.unpack_from("<I", memory, (1380 if send else 0) + 60 * node)[0]


def exercise(test, m, steps, rounds=1, settle=0.3, before_reset=None):
    """Run, pause (all equal and still), single step (+1 each), run again (`rounds` times), reset
    (all end with 0). Under loss a stall lasts up to the transport's 1 s repeat time-out: `settle`
    then exceeds it, so that only a pause reads as still."""
    master = m.links[1]
    master.run(0.001)
    c = wait_counters(m, lambda c: all(v is not None and v >= steps for v in c.values()), timeout=60)
    test.assertTrue(all(v is not None and v >= steps for v in c.values()), (c, m.output[-2000:]))
    for r in range(rounds):
        master.pause()
        paused = still(m, settle, until=equal)
        test.assertIsNotNone(paused)
        test.assertEqual(len(set(paused.values())), 1, (r, paused))
        time.sleep(0.5)
        test.assertEqual(step_counters(m), paused, r)
        master.single_step()
        stepped = {n: v + 1 for n, v in paused.items()}
        # every subsystem takes its one step (however slow the machine), then nothing more
        wait_counters(m, lambda c: all(c[n] is not None and c[n] >= stepped[n] for n in c), timeout=10)
        time.sleep(settle)
        test.assertEqual(step_counters(m), stepped, r)
        master.run(0.001)
        wait_counters(m, lambda c: all(v >= paused[n] + 200 for n, v in c.items()), timeout=60)
        test.assertTrue(all(v >= paused[n] + 200 for n, v in step_counters(m).items()), r)
    if before_reset:
        before_reset()
    master.reset()
    test.assertEqual(wait_ended(m, 30), 0, m.output)
    for node in m.pids:
        test.assertNotIn("ERROR_STATUS", lines(m, node), node)


def exercise_impaired(test, rig, a, b, model, check):
    """`exercise` with 1 % of the datagrams lost both ways between machines a and b, and 1 %
    duplicated and reordered on b's link; `check(m)` before the model closes."""
    rig.loss(a, 1)
    rig.loss(b, 1)
    rig.impair(b, dup=1, delay="1+1", nofifo=True)
    with model as m:
        # the reset without loss: a departed master cannot repeat its last status
        exercise(test, m, 300, rounds=4, settle=1.5,
                 before_reset=lambda: subprocess.run(["nft", "flush", "ruleset"], check=True))
        check(m)


class TwoMachines(unittest.TestCase):
    """The master alone on one machine, two slaves on the other (UDP between the machines,
    shared memory between the slaves): the slaves' status reaches the master through the lower
    slave, which forwards the master's status to the other."""

    def model(self, rig):
        a, b = rig.machine("rt1"), rig.machine("rt2")
        return a, b, e2e_model.Model(THREE_ON_TWO(), WATCHDOG, rig=rig, machines={"rt1": a, "rt2": b},
                                     env={"COMM_RT": "UDP/IP"}, timeout=120)

    def test_status_reaches_every_subsystem_through_the_forwarder(self):
        for impaired in (False, True):
            with self.subTest(impaired=impaired), xelo_rig.Rig() as rig:
                a, b, model = self.model(rig)
                if impaired:  # delay and reordering both ways between the machines
                    rig.impair(b, delay="1+1", nofifo=True)
                with model as m:
                    master = rt_memory(m, 1)
                    self.assertTrue(in_use(master, True, 2) and in_use(master, False, 2))
                    self.assertFalse(in_use(master, True, 3) or in_use(master, False, 3))  # forwarded
                    self.assertEqual([n for n in b.shm() if n.endswith("_mem")], ["S2_R3_1_mem", "S3_R2_1_mem"])
                    exercise(self, m, 1000)
                self.assertEqual(a.shm(), [])
                self.assertEqual(b.shm(), [])

    def test_in_step_under_loss_duplication_and_reordering(self):
        # 1 % of the datagrams lost both ways, 1 % duplicated and reordered on the slaves' link
        with xelo_rig.Rig() as rig:
            a, b, model = self.model(rig)
            texts = {}
            exercise_impaired(self, rig, a, b, model,
                              lambda m: texts.update({n: lines(m, n) for n in (1, 2, 3)}))
            for n, t in texts.items():
                self.assertNotIn("expired, Stopping", t, n)
            self.assertEqual(a.shm(), [])
            self.assertEqual(b.shm(), [])

    def test_a_partition_ends_both_sides_with_the_time_out(self):
        # The link cut both ways between a master and a slave with data links: each side's receive
        # asks eleven times in vain, then gives up with the time-out line and error status 31. Both
        # watchdogs (the default 5 s) end meanwhile, and that end interrupts the waits, which
        # neither fail nor check a stale message for it.
        links = {"XELO_LIEN_LINKS_1": "send:2:64,recv:2:64", "XELO_LIEN_LINKS_2": "send:1:64,recv:1:64"}
        with xelo_rig.Rig() as rig:
            a, b = rig.machine("rt1"), rig.machine("rt2")
            with e2e_model.Model([(1, "rt1", MASTER), (2, "rt2", ONE)], WATCHDOG, rig=rig,
                                 machines={"rt1": a, "rt2": b}, env=dict(links, COMM_RT="UDP/IP")) as m:
                m.links[1].run(0.001)
                c = wait_counters(m, lambda c: all(v is not None and v >= 1000 for v in c.values()))
                self.assertTrue(all(v is not None and v >= 1000 for v in c.values()), c)
                rig.loss(a, 100)
                rig.loss(b, 100)
                self.assertEqual(wait_ended(m, 60), 1, m.output[-2000:])
                texts = {n: lines(m, n) for n in (1, 2)}
        for n, peer in ((1, 2), (2, 1)):
            errors = [line for line in texts[n].split("\n") if line.startswith("ERROR")]
            first = next((i for i, line in enumerate(errors) if "ERROR_STATUS" in line), 0)
            # the error status is the one the time-out set, on its line
            self.assertGreater(first, 0, (n, errors))
            self.assertIn("CommRtRecvUdp: timeout waiting for packet from logical node %d expired, Stopping." % peer,
                          errors[first - 1], (n, errors))
            self.assertFalse([line for line in errors if "error waiting for packet" in line or "XeloRtRecvBlock" in line],
                             (n, errors))
            self.assertIn("node %d ended with 1" % n, m.output)

    def test_killing_the_forwarder_ends_the_rest(self):
        with xelo_rig.Rig() as rig:
            a, b, model = self.model(rig)
            with model as m:
                m.links[1].run(0.001)
                wait_counters(m, lambda c: all(v is not None and v >= 300 for v in c.values()))
                os.kill(m.pids[2], signal.SIGKILL)
                self.assertEqual(wait_ended(m, 60), 1)
                for n in (1, 3):
                    self.assertIn("ERROR_STATUS", lines(m, n), n)
                    self.assertIn("node %d ended with 1" % n, m.output)


THREE_ON_TWO = lambda: [(1, "rt1", MASTER), (2, "rt2", ONE), (3, "rt2", TWO)]  # noqa: E731


class MalformedReplies(unittest.TestCase):
    """Each broken reply of the controller, to a master and a slave: both end with an error
    status and a clear line, and leave nothing in /dev/shm."""

    CASES = [
        # kind, options, line
        ("short-header", ["--malformed-round=2"], "reply of 6 bytes has no block count"),
        ("count-past-end", ["--malformed-round=2"], "starts past the end of the"),
        ("block-past-end", ["--malformed-round=2"], "runs past the end of the"),
        ("node-0", ["--malformed-round=2"], "names logical node 0"),
        ("node-23", ["--malformed-round=2"], "names logical node 23"),
        ("code-27", ["--malformed-round=2"], "reply of code 27 (28 expected)"),
        ("wrong-record-size", ["--malformed-round=2"], "holds 104 bytes (108 expected)"),
        ("node-0@26", [], "node table entry 1 names logical node 0"),
        ("short-table@26", [], "node table of 17 bytes and code 26 (27 bytes, code 26 expected)"),
        ("node-23@23", [], "status of logical node 23, which is not a slave"),
        # only the slave's is broken: the master stops on the slave's error without one of its own
        ("node-23@23", ["--malformed-node=2"],
         "message of code 23 from logical node 23 (code 23 from the master 1 expected)",
         (2,)),
    ]

    def test_each_ends_in_an_error_status(self):
        for kind, options, line, *own in self.CASES:
            failing = own[0] if own else (1, 2)
            with self.subTest(kind=kind, options=options):
                opts = ["--malformed=" + kind] + options
                with e2e_model.Model([(1, "rt1", MASTER), (2, "rt1", ONE)], WATCHDOG, wait_loop=False,
                                     controller_options=opts, timeout=60) as m:
                    rc = wait_ended(m, 40)
                    texts = {n: lines(m, n) for n in (1, 2)}
                self.assertNotEqual(rc, None, ("the programs ended", kind, options,
                                               {n: t[-2000:] for n, t in texts.items()}, m.output[-3000:]))
                for n in failing:
                    self.assertIn("ERROR_STATUS", texts[n], (kind, n, texts[n][-2000:]))
                    self.assertIn("Error code", texts[n], (kind, n))
                self.assertTrue(any(line in t for t in texts.values()), (kind, line, texts))
                self.assertIn("node 1 ended with 1", m.output)
                self.assertIn("node 2 ended with 1", m.output)
                self.assertEqual(os.listdir("/dev/shm"), [], kind)


# The fourth program (a third slave) of the four-subsystem layout; its path comes with the test's
# environment, so that the command line stays the one of the other classes.
THIRD_SLAVE = os.environ.get("XELO_LIEN_THREE")
FOUR_ON_TWO = lambda: [(1, "rt1", MASTER), (2, "rt2", ONE), (3, "rt2", TWO), (4, "rt2", THIRD_SLAVE)]  # noqa: E731


def rt_node(memory, send, node):
    """(in use, sent before any receive, status send, status receive, peer, commType) of the node's
    send (or receive) record of a real-time memory."""
    base = (1380 if send else 0) + 60 * node
    in_use, before, _order, status_send, status_recv = struct.unpack_from("<5I", memory, base)
    peer = struct.unpack_from("<H", memory, base + 20)[0]
    kind = struct.unpack_from("<H", memory, base + 44)[0]
    return in_use, before, status_send, status_recv, peer, kind


def node_list(memory, offset):
    count = struct.unpack_from("<i", memory, offset)[0]
    return list(struct.unpack_from("<%di" % count, memory, offset + 4))


class FourSubsystems(unittest.TestCase):
    """The master alone on one machine; slaves 2, 3 and 4 together on another. Node 4 exchanges
    data with the master and sends data to node 2 before any receive; nodes 2 and 3 have no link
    with the master, so their status reaches it through node 4 (the lowest of that machine that
    asks no forwarding). The master's status goes on from node 4 to node 3 over node 3's own
    status link, and to node 2 over a second link (record 2 + logNodeMax, here 6; on node 2 the
    record 4 + logNodeMax, 8), because node 4's data link to node 2 leaves before the master's
    status has come. 1-4 over UDP, 2-3-4 over shared memory."""

    LOG_NODE_MAX = 4  # 2 plus the listed nodes after the first that are not 2 (3 and 4)
    LINKS = {"XELO_LIEN_LINKS_1": "send:4:24,recv:4:200",
             "XELO_LIEN_LINKS_2": "recv:4:64",
             "XELO_LIEN_LINKS_4": "send:2:64,send:1:200,recv:1:24"}

    def setUp(self):
        if not THIRD_SLAVE:
            self.skipTest("XELO_LIEN_THREE names no fourth program")

    def model(self, rig, **env):
        a, b = rig.machine("rt1"), rig.machine("rt2")
        env = dict(self.LINKS, COMM_RT="UDP/IP", **env)
        return a, b, e2e_model.Model(FOUR_ON_TWO(), WATCHDOG, rig=rig, machines={"rt1": a, "rt2": b}, env=env,
                                     timeout=150)

    def check_no_errors(self, m):
        for n in (1, 2, 3, 4):
            t = lines(m, n)
            self.assertNotIn("XeloRtRecvBlock", t, n)  # every stamp as expected
            self.assertNotIn("expired, Stopping", t, n)

    def test_status_forwarded_by_node_4_through_its_second_link_reaches_every_subsystem(self):
        with xelo_rig.Rig() as rig:
            a, b, model = self.model(rig)
            with model as m:
                # the link records as the controller saw them
                sent, replies = link_records(m)
                self.assertEqual(sorted(sent), [1, 2, 3, 4])
                before = lambda *nodes: [1 if n in nodes else 0 for n in range(23)]  # noqa: E731
                self.assertEqual(sent[1], (1, 0, 0, before(4)))
                self.assertEqual(sent[2], (3, 1, 0, before()))
                self.assertEqual(sent[3], (3, 1, 0, before()))
                self.assertEqual(sent[4], (3, 0, 0, before(1, 2)))  # data to 2 and 1 before any receive
                self.assertEqual(replies, [[1, 2, 3, 4]] * 4)

                mem = {n: rt_memory(m, n) for n in (1, 2, 3, 4)}
                # the master: one link each way, with node 4, over UDP; none with 2 or 3
                for n in (2, 3):
                    self.assertEqual(rt_node(mem[1], True, n)[0] + rt_node(mem[1], False, n)[0], 0, n)
                self.assertEqual(rt_node(mem[1], True, 4)[5], 5)
                self.assertEqual(rt_node(mem[1], False, 4)[5], 5)
                # node 4 forwards the master's status to 2 through record 6, to 3 through 3's own
                slot2, slot4 = 2 + self.LOG_NODE_MAX, 4 + self.LOG_NODE_MAX
                self.assertEqual(node_list(mem[4], 3268), [slot2, 3])
                self.assertEqual(rt_node(mem[4], True, slot2), (1, 0, 1, 0, slot2, 4))
                self.assertEqual(rt_node(mem[4], True, 3), (1, 0, 1, 0, 3, 4))
                self.assertEqual(rt_node(mem[4], True, 1)[5], 5)
                for n in (2, 3):  # their status comes to node 4 over shared memory
                    self.assertEqual(rt_node(mem[4], False, n), (1, 0, 0, 1, n, 4), n)
                # node 2 takes it on record 8, named for node 4's second link; node 3 on record 4
                self.assertEqual(rt_node(mem[2], False, slot4), (1, 0, 0, 1, slot4, 4))
                self.assertEqual(rt_node(mem[2], False, 4), (1, 0, 0, 0, 4, 4))  # data only
                self.assertEqual(rt_node(mem[3], False, 4), (1, 0, 0, 1, 4, 4))
                for n in (2, 3):
                    self.assertEqual(node_list(mem[n], 3268), [], n)
                # one region per link among 2, 3 and 4 (the second link's named alike on both sides);
                # nothing of shared memory on the master's machine
                self.assertEqual([n for n in b.shm() if n.endswith("_mem")],
                                 ["S2_R4_1_mem", "S3_R4_1_mem", "S4_R2_1_mem", "S4_R3_1_mem",
                                  "S4_R%d_1_mem" % slot2])
                self.assertEqual([n for n in a.shm() if n.endswith("_mem")], [])

                exercise(self, m, 1000, rounds=2)
                self.check_no_errors(m)
            self.assertEqual(a.shm(), [])
            self.assertEqual(b.shm(), [])

    def test_in_step_and_exact_under_loss_duplication_and_reordering(self):
        # 1 % of the datagrams lost both ways, 1 % duplicated and reordered on machine B's link
        with xelo_rig.Rig() as rig:
            a, b, model = self.model(rig)
            exercise_impaired(self, rig, a, b, model, self.check_no_errors)
            self.assertEqual(a.shm(), [])
            self.assertEqual(b.shm(), [])

    def test_killing_the_forwarder_ends_the_rest(self):
        # Nodes 2 and 3 see their shared-memory peer gone within a second; the master, over UDP,
        # once its eleven repeat requests to node 4 went unanswered (about 12 s: its watchdog's
        # delay is longer here, so that the watchdog does not end it first).
        with xelo_rig.Rig() as rig:
            a, b, model = self.model(rig, WATCHDOG="30000")
            with model as m:
                m.links[1].run(0.001)
                c = wait_counters(m, lambda c: all(v is not None and v >= 300 for v in c.values()))
                self.assertTrue(all(v is not None and v >= 300 for v in c.values()), c)
                victim = m.pids[4]
                before = b.shm()
                os.kill(victim, signal.SIGKILL)
                self.assertEqual(wait_ended(m, 90), 1, m.output[-2000:])
                texts = {n: lines(m, n) for n in (1, 2, 3)}
            self.assertIn("CommRtRecvUdp: timeout waiting for packet from logical node 4 expired", texts[1])
            self.assertIn("Error code 31", texts[1], texts[1][-1500:])
            for n in (2, 3):  # their own waits on node 4's regions end with 31 on this line
                self.assertIn("logical node 4 stopped running (process %d)" % victim, texts[n], n)
            for n in (1, 2, 3):
                self.assertIn("node %d ended with 1" % n, m.output)
            # the others closed in order: only the killed program's own memories are left
            self.assertEqual(a.shm(), [])
            self.assertEqual(b.shm(), sorted(n for n in before if n.endswith("_%d" % victim)
                                             and (n.startswith("RT_") or n.startswith("VE_TR_SYS_"))), before)
            self.assertEqual(len(b.shm()), 2)


if __name__ == "__main__":
    MASTER, ONE, TWO, WATCHDOG = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
