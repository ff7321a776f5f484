"""End to end, the IEEE 1394 transport between machines of the test rig (the
default connection kind: COMM_RT unset): the test model's programs (xelolien)
on rig machines of their own, each with its simulated card on one bus file in
the test's temporary directory (outside every machine's /dev/shm), through the
loader, controller and host stand-ins. Two machines: stamped data and status
in lock step for thousands of 1 ms steps, broadcast and addressed, messages
that wrap the driver's receive buffer; paused, equal step counters; no local
map once set up, nothing left after a reset or SIGTERM. Three machines on one
bus: the map exchange in order, both slaves notified. Faults: a cable pulled
while running, a slave killed, a cable glitch, no cable at the start, a
receive above the cards' max_rec.

Usage: test_e2e_ohci.py MASTER ONE TWO WATCHDOG CABLE [unittest args]
(CABLE: the xelo_ohci_cable helper)"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_rigs  # noqa: E402
from e2e_rigs import data_links, lines, rt_memory, tail, wait_ended, xelo_rig  # noqa: E402

MASTER = ONE = TWO = WATCHDOG = CABLE = None
GUIDS = {"rt1": "a0a0a0a0000000a1", "rt2": "b0b0b0b0000000b2", "rt3": "c0c0c0c0000000c3"}
BOSS_NAME = "xelo-name:Xelo/CommRtOhci"
# The rig's machines share the test's CPUs (four of its own), and every machine's first program
# would put its step thread on their CPU 1: each subsystem here gets a CPU of its own, and CPU 0
# is left to the stand-ins.
CPUS = "sm_1 1 ss_2 3 ss_3 2"


class Bus(e2e_rigs.TempDir):
    """A bus file in a temporary directory of the test's own, removed at the end."""
    PREFIX = "xelo_ohci_bus_"

    def __enter__(self):
        super().__enter__()
        self.path = os.path.join(self.dir, "bus")
        return self

    def cable(self, host, state):
        subprocess.run([CABLE, self.path, GUIDS[host], state], check=True, timeout=10)


def holds_boss_name(machine):
    return e2e_rigs.holds_name(machine, BOSS_NAME)


def local_maps(machine):
    return e2e_rigs.shm_named(machine, "OHCI_LOCAL_MAP")


def start(rig, bus, subsystems, env=None, wait_loop=True, cards=None, controller_options=()):
    """The machines rt1.. of subsystems [(node, host, program)] and their model (not entered);
    each machine's programs get their own cards (cards: host -> GUIDs, default one of GUIDS)."""
    cards = cards or {}
    return e2e_rigs.start(rig, subsystems, WATCHDOG,
                          lambda hosts: {h: {"XELO_SIM_OHCI": ",".join([bus.path] + cards.get(h, [GUIDS[h]]))}
                                         for h in hosts},
                          dict({"CPU_ASSIGNMENT": CPUS}, **(env or {})), wait_loop, controller_options)


# The subsystems' steps are waited for up to this long (in s).
STEPS_TIMEOUT = 60


def ordered(test, text, phases):
    """Each phase's patterns (regular expressions, or one) found in text, in any order among
    themselves, all after every match of the phase before."""
    pos = 0
    for phase in phases:
        ends = []
        for p in [phase] if isinstance(phase, str) else phase:
            found = re.compile(p).search(text, pos)
            test.assertIsNotNone(found, (p, tail(text[pos:pos + 3000])))
            ends.append(found.end())
        pos = max(ends)


TWO_ON_TWO = lambda: [(1, "rt1", MASTER), (2, "rt2", ONE)]  # noqa: E731


class TwoMachines(unittest.TestCase):
    """The master on machine A, a slave on B, one card each on one cable."""

    # name, bytes master -> slave, slave -> master, environment, ending. The driver's receive
    # buffers are two of 32000 bytes: 1000 and 1459 bytes (with the status block and the packet's
    # header) wrap them every few dozen steps, at a different place each time.
    CASES = [
        ("broadcast", 24, 64, {}, "reset"),
        ("addressed, wrapping the receive buffer", 1000, 1459, {"OHCI_NO_BROADCAST": "ON"}, "SIGTERM"),
    ]

    def test_stamped_data_and_status_in_lock_step(self):
        for name, there, back, extra, ending in self.CASES:
            with self.subTest(name), xelo_rig.Rig() as rig, Bus() as bus:
                env = dict(data_links(there, back), PRINT_LOG_LEVEL="DEBUG_ALL", **extra)
                machines, model = start(rig, bus, TWO_ON_TWO(), env)
                a, b = machines["rt1"], machines["rt2"]
                with model as m:
                    # set up: each machine's boss holds the name, the local maps are gone
                    self.assertEqual((local_maps(a), local_maps(b)), ([], []))
                    self.assertTrue(holds_boss_name(a) and holds_boss_name(b))
                    self.assertTrue(all(rt_memory(m, n) for n in (1, 2)))
                    e2e_rigs.pause_step_run_on(self, m, 3000, STEPS_TIMEOUT)
                    if ending == "reset":
                        m.links[1].reset()
                        self.assertEqual(wait_ended(m, 30), 0, m.output[-1500:])
                    else:
                        m.stop()
                        self.assertEqual(m.loader.returncode, 0, m.output[-1500:])
                    texts = {n: lines(m, n) for n in (1, 2)}
                e2e_rigs.check_ended_clean(self, m, texts)
                for n, t in texts.items():
                    self.assertNotIn("Error from OhciWaitRecvReqAvail", t, n)  # a stop is no failed wait
                    broadcast = "using broadcast to send to logical node %d" % (3 - n)
                    self.assertEqual(broadcast in t, not extra, (n, name))
                e2e_rigs.check_nothing_left(self, a, b, holds_boss_name)


class Faults(e2e_rigs.Faults):
    ENDED = 60

    def test_a_pulled_cable_or_a_killed_slave_ends_the_master_with_31(self):
        for fault in ("cable", "kill"):
            with self.subTest(fault), xelo_rig.Rig() as rig, Bus() as bus:
                machines, model = start(rig, bus, TWO_ON_TWO(), data_links(24, 64))
                e2e_rigs.pulled_or_killed(
                    self, fault, machines, model, lambda: bus.cable("rt2", "out"), self.ended,
                    "the card of logical node 2 has left the IEEE 1394 bus", holds_boss_name, local_maps)

    def test_a_cable_glitch_stalls_both_until_the_watchdog_and_each_names_its_peer(self):
        with xelo_rig.Rig() as rig, Bus() as bus:
            _, model = start(rig, bus, TWO_ON_TWO(), data_links(24, 64))
            e2e_rigs.glitched(self, model, lambda: bus.cable("rt2", "out"), lambda: bus.cable("rt2", "in"),
                              self.ended)

    def test_no_cable_at_the_start_fails_the_masters_set_up(self):
        with xelo_rig.Rig() as rig, Bus() as bus:
            bus.cable("rt2", "out")  # before B's card is even installed
            machines, model = start(rig, bus, TWO_ON_TWO(), data_links(24, 64), wait_loop=False)
            with model as m:
                texts = self.ended(m)
            self.assertIn("Couldn't find OHCI card connected to machine with IP address %s"
                          % machines["rt2"].address, texts[1])
            self.assertIn("Error code 32", texts[1], tail(texts[1]))
            e2e_rigs.check_set_up_failed(self, texts, machines, holds_boss_name)

    def test_a_receive_above_the_cards_max_rec_fails_its_set_up_while_sends_pass(self):
        with xelo_rig.Rig() as rig, Bus() as bus:
            # the master receives 3000 data bytes, above the cards' 2048; the slave 24. The
            # master gives up its set-up before the last barrier, where the slave waits for it
            # until the controller's time-out (the stand-in's own, shortened here) ends both.
            machines, model = start(rig, bus, TWO_ON_TWO(), data_links(24, 3000), wait_loop=False,
                                    controller_options=["--timeout=15"])
            with model as m:
                texts = self.ended(m)
            size = re.search(r"CommRtInitOhci: data size \((\d+)\) from logical node 2 is bigger than "
                             r"OHCI card's max transfer size \(2048\)", texts[1])
            self.assertIsNotNone(size, tail(texts[1]))
            self.assertGreater(int(size.group(1)), 3000)  # the data and the status
            self.assertIn("Error code 2 ", texts[1], tail(texts[1]))
            self.assertNotIn("data size", texts[2])  # the slave's receive is within the limit
            for machine in machines.values():
                self.assertEqual(machine.shm(), [])


class ThreeMachines(unittest.TestCase):
    """The master on A reaching the slaves on B and C through one card of one bus."""

    def test_the_maps_are_exchanged_in_order_and_both_slaves_notified(self):
        subsystems = [(1, "rt1", MASTER), (2, "rt2", ONE), (3, "rt3", TWO)]
        links = {"XELO_LIEN_LINKS_1": "send:2:100,send:3:200,recv:2:300,recv:3:400",
                 "XELO_LIEN_LINKS_2": "send:1:300,recv:1:100",
                 "XELO_LIEN_LINKS_3": "send:1:400,recv:1:200"}
        with xelo_rig.Rig() as rig, Bus() as bus:
            machines, model = start(rig, bus, subsystems, dict(links, PRINT_LOG_LEVEL="DEBUG_RUN"))
            ips = {h: re.escape(machines[h].address) for h in machines}
            with model as m:
                texts = {n: lines(m, n) for n in (1, 2, 3)}
                e2e_rigs.pause_equal(self, m, 1000, STEPS_TIMEOUT)
                m.links[1].reset()
                self.assertEqual(wait_ended(m, 30), 0, m.output[-1500:])
                texts = {n: lines(m, n) for n in (1, 2, 3)}
            # the requests, the maps (in the order they come), the results, then the announcement
            ordered(self, texts[1], [
                [r"GetAllLocalMaps: sending request through local card # 0 to remote ip %s" % ips[h]
                 for h in ("rt2", "rt3")],
                [r"GetAllLocalMaps: \(card # 0 \) got map from remote IP %s" % ips[h] for h in ("rt2", "rt3")],
                [r"SendOneLocalMap: \(local card # 0\) sending local map to remote IP %s" % ips[h]
                 for h in ("rt2", "rt3")],
                r"SendAllLocalMaps done",
                r"CommRtInitOhci: going to close OHCI cards",
            ])
            for n in (2, 3):
                ordered(self, texts[n], [
                    r"ExchangeLocalMap: \(card # 0\) got map request from master",
                    r"ExchangeLocalMap: \(card # 0\) got map from master",
                    r"ExchangeLocalMap: received notification that all Local Maps are done",
                    r"CommRtInitOhci: going to close OHCI cards",
                ])
            for n, t in texts.items():
                self.assertNotIn("ERROR_STATUS", t, n)
                opened = re.findall(r"CommRtInitOhci: OpenOneOhciCard done for card # (\d+)", t)
                self.assertEqual(opened, ["0"], n)  # only its own card, once
            for machine in machines.values():
                self.assertEqual(machine.shm(), [])


if __name__ == "__main__":
    e2e_rigs.main(globals())
