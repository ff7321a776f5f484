"""End to end: the test model's program, started by the loader stand-in with
the controller stand-in, is killed with SIGKILL and started again at once.
The restart recognises the dead program's memories at once: as the machine's
boss it makes the multi-rate region anew, it frees the dead program's
registry entry, it removes the dead program's system-control and real-time
memories (and says so in its log), and it reaches its step loop. At its close
nothing of either run is left in /dev/shm.

The kill falls in the step loop, and in the start-up while it waits for the
host (the region is not made yet then).

Usage: test_e2e_restart_after_kill.py PROGRAM WATCHDOG
"""
import os
import signal
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import e2e_support  # noqa: E402

PROGRAM = WATCHDOG = None
MODEL = "xelotest_1_sm_master"


def prints(link):
    return "\n".join(d["text"] for d in (m.decoded() for m in link.frames()) if d.get("kind") == "print")


class RestartAfterKill(unittest.TestCase):
    def restart_after_kill(self, in_loop, instance):
        env = {"PRINT_LOG_LEVEL": "DEBUG_INIT"}
        region = "MRATE_xelotest_%d" % instance
        first = e2e_support.Target(PROGRAM, WATCHDOG, env=env, attach=in_loop, instance=instance)
        with first:
            old = first.pid
            self.assertEqual([region] if in_loop else [], e2e_support.shm_entries("MRATE_"))
            os.kill(old, signal.SIGKILL)
            first.loader.wait(timeout=30)
        left = sorted(e2e_support.shm_entries("_%d" % old))
        self.assertEqual(sorted(["VE_TR_SYS_%s_%d" % (MODEL, old), "RT_%s_%d" % (MODEL, old)]), left,
                         "the killed program left its memories")
        self.assertEqual(["XELORT"], e2e_support.shm_entries("XELORT"), "and its registry entry")

        # at once: the loader, controller and program of the second run start now
        with e2e_support.Target(PROGRAM, WATCHDOG, env=env, instance=instance) as second:
            texts = prints(second.link)
            self.assertTrue("Shared memory MRate created" in texts, "the region is made anew")
            self.assertTrue("has been deleted." in texts, "the dead program's registry entry is freed")
            for name in left:
                line = "Removed shared memory %s left by process %d, which no longer runs" % (name, old)
                self.assertTrue(line in texts, line)
            self.assertEqual([], e2e_support.shm_entries("_%d" % old))
            new = second.pid
        self.assertIn("node 1 ended with 0", second.output)
        self.assertEqual([], e2e_support.shm_entries("_%d" % new), "nothing of the second run is left")
        self.assertEqual([], e2e_support.shm_entries("MRATE_"))
        self.assertEqual([], e2e_support.shm_entries("XELORT"))

    def test_killed_in_the_step_loop(self):
        self.restart_after_kill(in_loop=True, instance=1)

    def test_killed_while_waiting_for_the_host(self):
        self.restart_after_kill(in_loop=False, instance=2)


if __name__ == "__main__":
    PROGRAM, WATCHDOG = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)
