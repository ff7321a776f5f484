"""End to end, two subsystems of the test model xelolien on one machine at
different rates (the master and the model at 1 ms, the slave at 5 ms) through
the loader, controller and host stand-ins: the clocking plan as the rate
region shows it (the master the model's clock; the slave triggered by it every
fifth step when it has synchronised I/O, else following the data), the slave's
step counter advancing once per five of the master's, and data links at the
slave's rate whose stamps the receivers check.

Usage: test_e2e_rates.py MASTER ONE WATCHDOG [unittest args]"""
import os
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_model  # noqa: E402
from test_e2e_masterslave import data_sends, lines, rt_memory, still, wait_counters, wait_ended  # noqa: E402

MASTER = ONE = WATCHDOG = None

# the rate region "MRATE_<model>_<instance>": one 828-byte record per logical node
SLOT, SLOTS_AT = 828, 28


def cstr(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def rate_region(m, nodes=(1, 2)):
    """(NeedSync, StatusST, {node: fields of its record}) of the machine's rate region."""
    names = [n for n in os.listdir(m.shm_dir("rt1")) if n.startswith("MRATE_")]
    if len(names) != 1:
        return None
    with open(os.path.join(m.shm_dir("rt1"), names[0]), "rb") as f:
        b = f.read()
    slots = {}
    for node in nodes:
        at = SLOTS_AT + SLOT * node
        slots[node] = {
            "node": struct.unpack_from("<I", b, at + 4)[0],
            "io": b[at + 17],
            "sampleTime": struct.unpack_from("<d", b, at + 20)[0],
            "type": struct.unpack_from("<I", b, at + 604)[0],
            "factor": struct.unpack_from("<I", b, at + 608)[0],
            "clock": cstr(b[at + 616:at + 716]),
            "name": cstr(b[at + 716:at + 816]),
            "tokens": struct.unpack_from("<I", b, at + 816)[0],  # the slot's semaphore
        }
    return struct.unpack_from("<I", b, 16)[0], struct.unpack_from("<d", b, 20)[0], slots


TWO = lambda: [(1, "rt1", MASTER), (2, "rt1", ONE)]  # noqa: E731


class Rates(unittest.TestCase):
    """The master at the model's 1 ms, the slave at 5 ms (XELO_LIEN_STEP_2), in mode 2."""

    # data links at the slave's rate both ways, sends before receives on each side: the master's
    # blocks run on every fifth of its steps, the slave's on each of its own
    LINKS = {"XELO_LIEN_LINKS_1": "send:2:64:0.005,recv:2:1459:0.005",
             "XELO_LIEN_LINKS_2": "send:1:1459,recv:1:64"}

    CASES = [
        # synchronised I/O on the slave, data links, slave's type, NeedSync
        (True, False, 2, 1),
        (True, True, 2, 1),
        (False, False, 1, 0),
        (False, True, 1, 0),
    ]

    def test_the_master_clocks_the_slower_slave_every_fifth_step(self):
        for io, data, slave_type, need_sync in self.CASES:
            env = {"XELO_LIEN_STEP_2": "0.005", "PRINT_LOG_LEVEL": "DEBUG_INIT"}
            if io:
                env["XELO_LIEN_EXECUTE_IO_2"] = "1"
            if data:
                env.update(self.LINKS)
            with self.subTest(io=io, data=data), e2e_model.Model(TWO(), WATCHDOG, env=env, timeout=90) as m:
                need, status_st, slots = rate_region(m)
                master, slave = slots[1], slots[2]
                self.assertEqual((master["type"], master["factor"], master["io"]), (3, 1, 0), master)
                self.assertEqual((slave["type"], slave["factor"], slave["io"]), (slave_type, 5, 1 if io else 0),
                                 slave)
                self.assertEqual((master["sampleTime"], slave["sampleTime"]), (0.001, 0.005))
                self.assertEqual(slave["clock"], master["name"])
                self.assertEqual(need, need_sync)
                self.assertEqual(status_st, 0.005)
                clocked = "%s internally Clocked by %s at every 5 step" % (slave["name"], master["name"])
                self.assertEqual(clocked in lines(m, 2), io, lines(m, 2)[-3000:])
                self.assertIn("Status updated at every 5 local step.", lines(m, 1))
                self.assertIn("Status updated at every 1 local step.", lines(m, 2))
                self.assertEqual({n: data_sends(rt_memory(m, n)) for n in (1, 2)},
                                 {1: [2], 2: [1]} if data else {1: [], 2: []})

                # each running stretch: the slave's steps are the master's releases, one at its
                # first step and one every fifth after it
                run = m.links[1]
                target = 0
                for stretch in range(2):
                    target += 1500
                    run.run(0.001)
                    wait_counters(m, lambda c: c[1] is not None and c[1] >= target, timeout=60)
                    run.pause()
                    # the slave's last release is taken (the relation below) however late it runs
                    c = still(m, until=lambda c: None not in c.values() and c[2] == (c[1] + 4) // 5)
                    self.assertIsNotNone(c)
                    self.assertGreaterEqual(c[1], target, (stretch, c, lines(m, 1)[-1500:], lines(m, 2)[-1500:]))
                    self.assertEqual(c[2], (c[1] + 4) // 5, (stretch, c))
                    # a release is consumed by the slave's step (at most one waits)
                    self.assertLessEqual(rate_region(m)[2][2]["tokens"], 1, stretch)
                    target = c[1]
                run.reset()
                self.assertEqual(wait_ended(m, 30), 0, m.output)
                for n in (1, 2):
                    self.assertNotIn("ERROR_STATUS", lines(m, n), n)
                    self.assertNotIn("XeloRtRecvBlock", lines(m, n), n)  # every stamp as expected
            self.assertEqual(os.listdir("/dev/shm"), [])


if __name__ == "__main__":
    MASTER, ONE, WATCHDOG = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
