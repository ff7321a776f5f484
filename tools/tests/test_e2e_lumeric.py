"""End to end, the Lumeric transport between machines of the test rig
(COMM_RT=LUMERIC): the test model's programs (xelolien) on rig machines of
their own, each machine with its simulated boards (XELO_SIM_LUMERIC, one
machine's boards shared by its programs), port 0 of one machine's board
cabled to port 0 of the other's through a file in the test's temporary
directory (outside every machine's /dev/shm), port 1 on a chain of I/O
modules, through the loader, controller and host stand-ins. Two machines:
stamped data of 4084 and 1002 bytes exact in lock step for thousands of 1 ms
steps, one assignment on both bosses, no local map once set up, boards closed
and the name released at SIGTERM. A third program on A, not its boss, on A's
second board cabled to B's second. Faults: no board on B, a cable pulled
while running, a cable glitch, B's program killed.

Usage: test_e2e_lumeric.py MASTER ONE TWO WATCHDOG CABLE [unittest args]
(CABLE: the xelo_lumeric_cable helper)"""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_rigs  # noqa: E402
from e2e_rigs import data_links, rt_memory, tail, xelo_rig  # noqa: E402

MASTER = ONE = TWO = WATCHDOG = CABLE = None
BOSS_NAME = "xelo-name:Xelo/CommRtLumeric"
DEVICE = "1b"  # a board with the port-0 DMA ring
# The rig's machines share the test's CPUs (four of its own), and every machine's first program
# would put its step thread on their CPU 1: each subsystem here gets a CPU of its own, and CPU 0
# is left to the stand-ins.
CPUS = "sm_1 1 ss_2 3 ss_3 2"


class Cables(e2e_rigs.TempDir):
    """Cable files in a temporary directory of the test's own, removed at the end."""
    PREFIX = "xelo_lumeric_cables_"

    def path(self, name):
        return os.path.join(self.dir, name)

    def pull(self, name):
        subprocess.run([CABLE, self.path(name), "pull"], check=True, timeout=10)

    def plug(self, name):
        subprocess.run([CABLE, self.path(name), "plug"], check=True, timeout=10)


def holds_boss_name(machine):
    return e2e_rigs.holds_name(machine, BOSS_NAME)


def local_maps(machine):
    return e2e_rigs.shm_named(machine, "LUMERIC_LOCAL_MAP")


def boards(machine):
    return e2e_rigs.shm_named(machine, "plat_lumeric_")


def board(index, *ports):
    """One board's XELO_SIM_LUMERIC text: its index and its ports' cables."""
    return ",".join([DEVICE, str(index)] + list(ports))


def start(rig, subsystems, boards_of, env=None, wait_loop=True, controller_options=()):
    """The machines rt1.. of subsystems [(node, host, program)] and their model (not entered);
    boards_of: host -> [board texts] (a host without any gets no boards)."""
    env = dict({"COMM_RT": "LUMERIC", "CPU_ASSIGNMENT": CPUS}, **(env or {}))
    return e2e_rigs.start(rig, subsystems, WATCHDOG,
                          lambda hosts: {h: {"XELO_SIM_LUMERIC": ";".join(boards_of[h])}
                                         for h in hosts if boards_of.get(h)},
                          env, wait_loop, controller_options)


def assignment(text):
    """What a boss's trace shows of its assignment: the connections of every machine as it
    dumped them after assigning the boards (each boss dumps them twice: as published by the
    machines' bosses, then as assigned), and how many dumps there were of each machine."""
    found = re.findall(r"(LumericExtraInitFunc:  logicalNode \d+ has the following connections"
                       r"|Logical node \d+,  has \d+ connections|  Connected to logical node .*"
                       r"|    localSendCardId .*)$", text, re.M)
    dumps = [x for x in found if x.startswith("LumericExtraInitFunc")]
    count = {d: dumps.count(d) for d in dumps}
    return found[len(found) // 2:], count


TWO_ON_TWO = lambda: [(1, "rt1", MASTER), (2, "rt2", ONE)]  # noqa: E731


def cabled_pair(cables, chain=3):
    """One board on each of A and B: port 0 to port 0, port 1 on a chain of I/O modules."""
    return {"rt1": [board(0, cables.path("ab0"), "chain:%d" % chain)],
            "rt2": [board(0, cables.path("ab0"), "chain:%d" % chain)]}


# The subsystems' steps are waited for up to this long (in s).
STEPS_TIMEOUT = 90


def clean_end(test, m, nodes):
    """The programs' texts after a SIGTERM that ended every one with 0, none with an error."""
    m.stop()
    test.assertEqual(m.loader.returncode, 0, m.output[-1500:])
    texts = {n: e2e_rigs.lines(m, n) for n in nodes}
    e2e_rigs.check_ended_clean(test, m, texts)
    return texts


# What the layer adds to a data block in the message of its connection: the largest message a
# board takes is 4084 bytes; one of 1002 bytes is sent as 1004 (whole words).
STATUS_BYTES = 24


def two_machines(rig, cables):
    """The master on A, a slave on B, one board each: 4084 bytes from the master, 1002 back."""
    env = dict(data_links(4084 - STATUS_BYTES, 1002 - STATUS_BYTES), PRINT_LOG_LEVEL="DEBUG_ALL",
               LUMERIC_VERBOSE_INIT="ON")
    return start(rig, TWO_ON_TWO(), cabled_pair(cables), env)


class TwoMachines(unittest.TestCase):
    """The master on machine A, a slave on B, one board each."""

    def test_stamped_data_in_lock_step_one_assignment_nothing_left(self):
        with xelo_rig.Rig() as rig, Cables() as cables:
            machines, model = two_machines(rig, cables)
            a, b = machines["rt1"], machines["rt2"]
            with model as m:
                # set up: each machine's boss holds the name, the local maps are gone, the boards open
                self.assertEqual((local_maps(a), local_maps(b)), ([], []))
                self.assertTrue(holds_boss_name(a) and holds_boss_name(b))
                self.assertTrue(boards(a) and boards(b))
                self.assertTrue(all(rt_memory(m, n) for n in (1, 2)))
                e2e_rigs.running(self, m, 4000, STEPS_TIMEOUT)
                texts = clean_end(self, m, (1, 2))
            for n, t in texts.items():
                self.assertNotIn("data size", t, n)
                self.assertIn("CommRtInitLumeric: BossOfLumeric", t, n)
            seen = {n: assignment(texts[n]) for n in (1, 2)}
            for n in (1, 2):  # both machines dumped twice: one assignment
                self.assertEqual(list(seen[n][1].values()), [2, 2], (n, tail(texts[n], 4000)))
            self.assertIn("    localSendCardId 0, localRecvCardId 0, remSendCardId 0, remRecvCardId 0", seen[1][0])
            self.assertEqual(seen[1][0], seen[2][0])
            # at SIGTERM: boards closed (the last driver removes a board's memory), name released
            e2e_rigs.check_nothing_left(self, a, b, holds_boss_name)


class PauseStepRun(unittest.TestCase):
    """Paused, single-stepped and run again, the two machines stay in step with exact data."""

    def test_paused_counters_equal_one_step_then_running_on(self):
        with xelo_rig.Rig() as rig, Cables() as cables:
            machines, model = two_machines(rig, cables)
            with model as m:
                e2e_rigs.pause_step_run_on(self, m, 3000, STEPS_TIMEOUT)
                clean_end(self, m, (1, 2))
            self.assertEqual([mm.shm() for mm in machines.values()], [[], []])


class ThreeOnTwo(unittest.TestCase):
    """A third program on A, not its machine's boss, whose data goes to B over A's second
    board, cabled to B's second."""

    def test_the_third_program_is_assigned_its_board_and_runs(self):
        subsystems = [(1, "rt1", MASTER), (2, "rt2", ONE), (3, "rt1", TWO)]
        links = {"XELO_LIEN_LINKS_1": "send:2:500,recv:2:300",
                 "XELO_LIEN_LINKS_2": "send:1:300,send:3:700,recv:1:500,recv:3:200",
                 "XELO_LIEN_LINKS_3": "send:2:200,recv:2:700"}
        with xelo_rig.Rig() as rig, Cables() as cables:
            boards_of = {"rt1": [board(0, cables.path("ab0"), "chain:2"), board(1, cables.path("ab1"))],
                         "rt2": [board(0, cables.path("ab0"), "chain:2"), board(1, cables.path("ab1"))]}
            env = dict(links, PRINT_LOG_LEVEL="DEBUG_ALL", LUMERIC_VERBOSE_INIT="ON")
            machines, model = start(rig, subsystems, boards_of, env)
            a, b = machines["rt1"], machines["rt2"]
            with model as m:
                self.assertEqual((local_maps(a), local_maps(b)), ([], []))
                e2e_rigs.pause_equal(self, m, 2000, STEPS_TIMEOUT)
                texts = clean_end(self, m, (1, 2, 3))
            self.assertNotIn("BossOfLumeric", texts[3])
            self.assertIn("BossOfLumeric", texts[1])
            seen = {n: assignment(texts[n]) for n in (1, 2)}
            self.assertEqual(seen[1][0], seen[2][0])
            # node 3 sends to and receives from node 2 on board 1 of A, and B's board 1 answers
            three = "\n".join(seen[1][0])
            self.assertRegex(three, r"Logical node 3,  has \d+ connections\n(  Connected to logical node (?!2 ).*\n"
                             r".*\n)*  Connected to logical node 2 .*\n    localSendCardId 1, localRecvCardId 1, "
                             r"remSendCardId 1, remRecvCardId 1")
            e2e_rigs.check_nothing_left(self, a, b, holds_boss_name)


class Faults(e2e_rigs.Faults):
    ENDED = 90

    def test_no_board_on_b_fails_its_set_up(self):
        with xelo_rig.Rig() as rig, Cables() as cables:
            boards_of = {"rt1": cabled_pair(cables)["rt1"]}
            machines, model = start(rig, TWO_ON_TWO(), boards_of, data_links(24, 64), wait_loop=False)
            with model as m:
                texts = self.ended(m)
            self.assertIn("OpenAllLumericCards: no local Lumeric card, or only cards unconnected to any Lumeric "
                          "network, found", texts[2])
            self.assertIn("Error code 44", texts[2], tail(texts[2]))
            e2e_rigs.check_set_up_failed(self, texts, machines, holds_boss_name)

    def test_a_cable_glitch_stalls_both_until_the_watchdog_and_each_names_its_peer(self):
        with xelo_rig.Rig() as rig, Cables() as cables:
            _, model = start(rig, TWO_ON_TWO(), cabled_pair(cables), data_links(24, 64))
            e2e_rigs.glitched(self, model, lambda: cables.pull("ab0"), lambda: cables.plug("ab0"), self.ended)

    def test_a_pulled_cable_or_a_killed_slave_ends_the_master_with_31(self):
        for fault in ("cable", "kill"):
            with self.subTest(fault), xelo_rig.Rig() as rig, Cables() as cables:
                machines, model = start(rig, TWO_ON_TWO(), cabled_pair(cables), data_links(24, 64))
                e2e_rigs.pulled_or_killed(
                    self, fault, machines, model, lambda: cables.pull("ab0"), self.ended,
                    "CommRtRecvLumeric: the link of card ID 0, local port 0 to logical node 2 is down",
                    holds_boss_name, local_maps)


if __name__ == "__main__":
    e2e_rigs.main(globals())
