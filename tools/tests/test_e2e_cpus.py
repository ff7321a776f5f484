"""End to end, where a machine's programs run: the test model xelolien's
programs through the loader, controller and host stand-ins, on the CPUs the
test's machine was given. Two subsystems of a machine of three CPUs put their
step threads on its second and third CPU; on a machine of one CPU both stay on
it; a CPU_ASSIGNMENT CPU the machine lacks is refused with its warning and the
subsystem runs on. Programs started on the last three of the test machine's
four CPUs (a set that does not begin at the computer's CPU 0, as `taskset -c
8-10` gives one) place a subsystem's step thread on the second of the three
and a multi-rate subsystem's base-rate thread among them (the task threads'
test of rt_main_tasking_test, run on those CPUs).

Usage: test_e2e_cpus.py MASTER ONE WATCHDOG TASKING_TEST [unittest args]"""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import e2e_model  # noqa: E402
from test_e2e_masterslave import lines, wait_ended  # noqa: E402

MASTER = ONE = WATCHDOG = TASKING_TEST = None


def cpus_of(pid, tid=None):
    """The computer's CPUs thread tid (the main thread by default) of process pid may run on."""
    with open("/proc/%d/task/%d/status" % (pid, tid or pid)) as f:
        text = next(line for line in f if line.startswith("Cpus_allowed_list:")).split(":")[1].strip()
    cpus = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus += range(int(a), int(b or a) + 1)
    return cpus


def machine_cpus(test, count):
    """The test machine's CPUs (the ones the test was started on), which must be count."""
    cpus = sorted(os.sched_getaffinity(0))
    test.assertEqual(len(cpus), count, "the test's machine needs %d CPUs of its own, it has %s" % (count, cpus))
    return cpus


class Subsystems(unittest.TestCase):
    """Two subsystems on one machine (rt1) at 1 ms."""

    TWO = lambda self: [(1, "rt1", MASTER), (2, "rt1", ONE)]  # noqa: E731

    def test_on_three_cpus_they_run_on_the_second_and_the_third(self):
        cpus = machine_cpus(self, 3)
        with e2e_model.Model(self.TWO(), WATCHDOG, env={"PRINT_LOG_LEVEL": "DEBUG_ALL"}) as m:
            self.assertEqual(cpus_of(m.pids[1]), [cpus[1]])
            self.assertEqual(cpus_of(m.pids[2]), [cpus[2]])
            for node, cpu in ((1, 1), (2, 2)):
                self.assertIn("Assigned main thread to CPU %d (mask 0x%x)" % (cpu, 1 << cpu), lines(m, node))
            m.links[1].reset()
            self.assertEqual(wait_ended(m, 30), 0, m.output)

    def test_on_one_cpu_both_run_on_it(self):
        cpus = machine_cpus(self, 3)
        os.sched_setaffinity(0, {cpus[0]})  # the loader and its programs start on that one only
        try:
            with e2e_model.Model(self.TWO(), WATCHDOG) as m:
                for node in (1, 2):
                    self.assertEqual(cpus_of(m.pids[node]), [cpus[0]], node)
                    self.assertNotIn("Could not assign main thread", lines(m, node), node)
                m.links[1].reset()
                self.assertEqual(wait_ended(m, 30), 0, m.output)
        finally:
            os.sched_setaffinity(0, cpus)

    def test_a_cpu_the_machine_lacks_is_refused_with_a_warning(self):
        cpus = machine_cpus(self, 3)
        env = {"CPU_ASSIGNMENT": "ss_2 5"}  # the machine's CPUs are 0 to 2
        with e2e_model.Model(self.TWO(), WATCHDOG, env=env) as m:
            self.assertIn("Could not assign main thread to CPU 5 (mask 0x20, error 22 Invalid argument)",
                          lines(m, 2))
            self.assertEqual(cpus_of(m.pids[2]), cpus)  # left where it started
            self.assertEqual(cpus_of(m.pids[1]), [cpus[1]])
            m.links[1].reset()
            self.assertEqual(wait_ended(m, 30), 0, m.output)


class StartedOnThreeCpusOfTheComputer(unittest.TestCase):
    """The programs started on the last three of the test machine's four CPUs (whichever the pool
    gave it: the three never hold the lowest of them, so never the computer's CPU 0)."""

    def setUp(self):
        self.machine = sorted(os.sched_getaffinity(0))
        if len(self.machine) < 2:
            self.skipTest("the test needs at least 2 CPUs")
        self.cpus = self.machine[-3:] if len(self.machine) >= 4 else self.machine[1:]
        self.assertNotEqual(self.cpus[0], 0)
        os.sched_setaffinity(0, self.cpus)  # the loader, its programs and the tasking test start there

    def tearDown(self):
        os.sched_setaffinity(0, self.machine)

    def test_a_subsystems_step_thread_goes_to_the_second_of_them(self):
        with e2e_model.Model([(1, "rt1", MASTER)], WATCHDOG) as m:
            self.assertEqual(cpus_of(m.pids[1]), [self.cpus[1 % len(self.cpus)]])
            m.links[1].reset()
            self.assertEqual(wait_ended(m, 30), 0, m.output)

    def test_a_base_rate_thread_stays_among_them(self):
        r = subprocess.run([TASKING_TEST, "--gtest_filter=Tasking.TaskThreadsGoToTheMachinesCpusCountedFromTheSubsystemsOwn"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-2000:])
        self.assertIn("[  PASSED  ] 1 test", r.stdout)


if __name__ == "__main__":
    MASTER, ONE, WATCHDOG, TASKING_TEST = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:])
