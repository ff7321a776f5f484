"""The CPU pool of the test machines (tools/testsupport/xelo_machine --cpus,
--cpu-list): two machines started at once get CPUs no other machine holds,
and their programs run only on them; a machine that asks for CPUs another
holds waits, and gets them when the holder dies (killed, it gives them back,
and its own machine ends with it); requests of every mix are met in the order
they came, none waiting while the CPUs it asks for are free, and a waiter that
dies drops out; a machine's time limit counts from the moment it holds its
CPUs, and a wait for CPUs past its bound fails and says so; a long wait says
so again; a number above the CPUs it may run on is refused at once, and so
is an ask that names no CPUs (an empty one too). The scripts that start a
session (console.sh, mpc-session.sh, demo-session.sh) make its directory
only once their machine holds its CPUs: one ended while it waits leaves none.

The machines take CPUs from a pool of their own (XELO_CPU_POOL_DIR in a
temporary directory) over the CPUs of the test's machine, which holds them in
the computer's pool: nothing else of the computer holds or waits for them.

Usage: test_cpu_pool.py XELO_MACHINE [unittest args]"""
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

MACHINE = None
# what each machine's program says: the CPUs it was given, then the ones it may run on; it
# stays until its standard input closes
REPORT = 'echo "$XELO_MACHINE_CPU_SET"; grep Cpus_allowed_list /proc/self/status | cut -f2; read x || :'
WAIT = 30  # s, the bound of every wait for a machine's line or end


class Machine:
    """xelo_machine ASK -- sh -c PROGRAM (ASK: "--cpus N" or "--cpu-list LIST"), started on the
    CPUs `on`; its output lines read as they come."""

    def __init__(self, ask, env, on=None, program=REPORT):
        self.p = subprocess.Popen([MACHINE] + ask.split() + ["--", "sh", "-c", program], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                  preexec_fn=(lambda: os.sched_setaffinity(0, on)) if on else None)
        self.out, self.err = queue.Queue(), queue.Queue()
        self.started = False  # its program said its CPUs
        self.readers = [threading.Thread(target=lambda s=stream, q=q: [q.put(line) for line in s] + [q.put(None)],
                                         daemon=True) for stream, q in ((self.p.stdout, self.out),
                                                                         (self.p.stderr, self.err))]
        for r in self.readers:
            r.start()

    def line(self, q=None):
        """The next line (None at the end of the output); fails after WAIT s."""
        try:
            return (q or self.out).get(timeout=WAIT)
        except queue.Empty:
            raise AssertionError("no line from %s within %d s" % (self.p.args, WAIT)) from None

    def cpus(self):
        """(the list it was given, the list it may run on)."""
        given = self.line()
        self.started = given is not None
        return (given or "").strip(), (self.line() or "").strip()

    def waits(self):
        """Its line that it waits for CPUs."""
        line = self.line(self.err)
        assert line and "waiting for" in line, line
        return line

    def end(self):
        """Its exit status, once its program ended by itself."""
        try:
            return self.p.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            raise AssertionError("%s did not end within %d s" % (self.p.args, WAIT)) from None

    def close(self):
        if self.p.poll() is None and not self.started:
            self.p.kill()  # still waiting for its CPUs (a case that failed): nothing to end in order
        if self.p.poll() is None:
            self.p.stdin.close()
            try:
                self.p.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        for r in self.readers:
            r.join(timeout=WAIT)
        for stream in (self.p.stdin, self.p.stdout, self.p.stderr):
            stream.close()


def cpu_list(text):
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus |= set(range(int(a), int(b or a) + 1))
    return cpus


def text(cpus):
    return ",".join(str(c) for c in sorted(cpus))


class Pool(unittest.TestCase):
    def setUp(self):
        self.mine = sorted(os.sched_getaffinity(0))
        self.dir = tempfile.TemporaryDirectory(prefix="xelo_cpu_pool_")
        # the machines take from the test's own pool: the outer machine's hold of these CPUs in
        # the computer's pool does not stop them
        self.env = dict(os.environ, XELO_CPU_POOL_DIR=self.dir.name)
        self.env.pop("XELO_MACHINE_CPU_SET", None)
        self.machines = []

    def tearDown(self):
        self.close_all()
        self.dir.cleanup()

    def close_all(self):
        while self.machines:
            self.machines.pop().close()

    def machine(self, ask, on=None, program=REPORT, **env):
        m = Machine(ask, dict(self.env, **env), on, program)
        self.machines.append(m)
        return m

    def need(self, n):
        if len(self.mine) < n:
            self.skipTest("the test needs %d CPUs" % n)
        return self.mine[:n]

    def kill(self, m):
        m.p.send_signal(signal.SIGKILL)
        self.assertIsNone(m.line(), "the killed helper's machine outlived it")  # its output ends

    def test_two_machines_started_at_once_get_disjoint_cpus(self):
        half = len(self.need(2)) // 2
        a, b = self.machine("--cpus %d" % half), self.machine("--cpus %d" % half)
        (given_a, runs_a), (given_b, runs_b) = a.cpus(), b.cpus()
        a.close()
        b.close()
        self.assertEqual(given_a, runs_a)
        self.assertEqual(given_b, runs_b)
        self.assertEqual(len(cpu_list(given_a)), half, given_a)
        self.assertEqual(len(cpu_list(given_b)), half, given_b)
        self.assertEqual(cpu_list(given_a) & cpu_list(given_b), set(), (given_a, given_b))
        self.assertEqual((a.p.returncode, b.p.returncode), (0, 0))

    def test_a_machine_waits_for_held_cpus_and_gets_them_when_the_holder_dies(self):
        two = set(self.need(2))
        holder = self.machine("--cpus 2", two)
        self.assertEqual(cpu_list(holder.cpus()[0]), two)
        waiter = self.machine("--cpus 1", two)
        self.assertIn("waiting for 1 CPUs", waiter.waits())
        self.assertTrue(waiter.out.empty(), "its program started while the CPUs were held")
        self.kill(holder)
        given, runs = waiter.cpus()
        self.assertEqual(given, runs)
        self.assertEqual(len(cpu_list(given)), 1)
        self.assertLessEqual(cpu_list(given), two)
        waiter.close()
        self.assertEqual(waiter.p.returncode, 0)

    def test_a_number_and_given_cpus_asked_behind_a_holder_are_met_in_turn(self):
        # a machine holds A; a request for 2 of {A, B} waits and keeps the free B; a request for
        # B waits behind it; once the holder dies the first gets both, and the second gets B when
        # the first ends
        a, b = self.need(2)
        holder = self.machine("--cpu-list %d" % a)
        holder.cpus()
        first = self.machine("--cpus 2", {a, b})
        first.waits()
        second = self.machine("--cpu-list %d" % b)
        second.waits()
        self.kill(holder)
        self.assertEqual(cpu_list(first.cpus()[0]), {a, b})
        self.assertTrue(second.out.empty(), "the later request took a CPU the earlier one waits for")
        first.close()
        self.assertEqual(second.cpus(), (str(b), str(b)))

    def test_a_request_whose_cpus_are_free_does_not_wait_behind_one_that_waits(self):
        # a machine holds A; a request that waits for it (and keeps what it names or can use of
        # the free ones) comes first, then one that gets its CPUs at once: (the waiter's ask and
        # CPUs to start on, the later one's, the CPU the later one gets). A request for a number
        # takes the highest CPUs first: B is the highest, so only what the waiter keeps makes C
        # the later one's.
        a, c, b = self.need(3)
        cases = [
            ("--cpus 1", {a}, "--cpu-list %d" % b, None, b),
            ("--cpus 1", {a}, "--cpus 1", {b}, b),
            ("--cpu-list %d" % a, None, "--cpu-list %d" % b, None, b),
            ("--cpu-list %d" % a, None, "--cpus 1", {a, b}, b),
            ("--cpus 2", {a, b}, "--cpus 1", {b, c}, c),
            ("--cpu-list %d,%d" % (a, b), None, "--cpus 1", {b, c}, c),
        ]
        for ask, on, later_ask, later_on, gets in cases:
            with self.subTest(waiter=(ask, on), later=(later_ask, later_on)):
                self.close_all()  # a case that failed leaves nothing held to the next
                holder = self.machine("--cpu-list %d" % a)
                holder.cpus()
                waiter = self.machine(ask, on)
                waiter.waits()
                later = self.machine(later_ask, later_on)
                self.assertEqual(later.cpus(), (str(gets), str(gets)))
                self.assertTrue(waiter.out.empty(), "the waiter started while A was held")
                self.kill(holder)
                given = cpu_list(waiter.cpus()[0])
                self.assertIn(a, given)
                for m in (later, waiter):
                    m.close()
                    self.assertEqual(m.p.returncode, 0)

    def test_a_waiter_that_dies_drops_out_of_the_queue(self):
        a, b = self.need(2)
        holder = self.machine("--cpu-list %d" % a)
        holder.cpus()
        waiter = self.machine("--cpus 2", {a, b})  # keeps B while it waits
        waiter.waits()
        self.kill(waiter)
        self.assertEqual(self.machine("--cpu-list %d" % b).cpus(), (str(b), str(b)))

    def test_the_time_limit_counts_from_when_the_machine_has_its_cpus(self):
        # the holder runs past its limit of 10 s and is stopped; the machine waiting for its CPU
        # meanwhile, longer than its own limit of 4 s, then runs within that limit: it succeeds
        # (4 s for a machine's set-up and an echo, which a loaded computer can make slow)
        a, = self.need(1)
        holder = self.machine("--cpu-list %d" % a, program="echo started; exec sleep 600", XELO_MACHINE_TIMEOUT="10")
        self.assertEqual(holder.line().strip(), "started")
        waiter = self.machine("--cpu-list %d" % a, program="echo $XELO_MACHINE_CPU_SET", XELO_MACHINE_TIMEOUT="4")
        waiter.waits()
        self.assertEqual(holder.end(), 124)
        self.assertIn("time limit of 10 s", holder.line(holder.err))
        self.assertEqual(waiter.line().strip(), str(a))
        self.assertEqual(waiter.end(), 0)

    def test_more_cpus_than_it_may_run_on_are_refused_at_once(self):
        # no wait could meet it: it would only hold back the requests behind it
        waiter = self.machine("--cpus %d" % (len(self.mine) + 1))
        self.assertEqual(waiter.end(), 125)
        self.assertIn("%d CPUs asked, but it may run on %d" % (len(self.mine) + 1, len(self.mine)),
                      waiter.line(waiter.err))
        self.assertIsNone(waiter.line(), "its program started")
        later = self.machine("--cpus 1")
        self.assertTrue(later.cpus()[0], "a request after it waited")

    def test_an_ask_that_names_no_cpus_is_refused_and_runs_nothing(self):
        # an empty one too, as a script's unset variable gives it: it would run on every CPU
        cases = [(["--cpus", "abc"], {}, 'bad number of CPUs "abc"'),
                 (["--cpus", ""], {}, 'bad number of CPUs ""'),
                 (["--cpu-list", ""], {}, 'bad CPU list ""'),
                 (["--cpu-list", "x"], {}, 'bad CPU list "x"'),
                 ([], {"XELO_MACHINE_CPUS": ""}, 'bad number of CPUs ""'),
                 ([], {"XELO_MACHINE_CPU_LIST": ""}, 'bad CPU list ""')]
        for ask, env, said in cases:
            with self.subTest(ask=ask, env=env):
                r = subprocess.run([MACHINE] + ask + ["--", "echo", "started"], env=dict(self.env, **env),
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(r.returncode, 125, r.stderr)
                self.assertIn(said, r.stderr)
                self.assertEqual(r.stdout, "", "its program started")

    def test_a_script_ended_while_it_waits_for_cpus_leaves_no_directory(self):
        # every CPU held: the sessions' machines wait; a hang-up or a Ctrl-C (to the script's
        # process group, as the terminal sends them) ends each there
        holder = self.machine("--cpu-list " + text(self.mine))
        self.assertTrue(holder.cpus()[0], "the holder did not start")
        build = os.path.dirname(os.path.dirname(os.path.abspath(MACHINE)))
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        tmp = tempfile.mkdtemp(dir=self.dir.name)
        scripts = [["console.sh", "--build", build, "--model", "xelotest_1_sm_master"], ["mpc-session.sh", build],
                   ["demo-session.sh", os.path.relpath(build, root)]]
        for argv in scripts:
            for sig in (signal.SIGHUP, signal.SIGINT):
                with self.subTest(script=argv[0], signal=sig.name):
                    p = subprocess.Popen(["bash", os.path.join(root, "scripts", argv[0])] + argv[1:],
                                         env=dict(self.env, TMPDIR=tmp), stdin=subprocess.PIPE,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                         start_new_session=True)
                    lines = queue.Queue()
                    reader = threading.Thread(target=lambda: [lines.put(x) for x in p.stderr] + [lines.put(None)],
                                              daemon=True)
                    reader.start()
                    said = []
                    try:
                        while not said or "waiting for" not in said[-1]:
                            said.append(lines.get(timeout=WAIT))
                            self.assertIsNotNone(said[-1], "it ended without waiting:\n" + "".join(said[:-1]))
                        os.killpg(p.pid, sig)
                        p.wait(timeout=WAIT)
                    finally:
                        if p.poll() is None:
                            os.killpg(p.pid, signal.SIGKILL)
                            p.wait()
                        reader.join(timeout=WAIT)
                        p.stdin.close()
                        p.stderr.close()
                    self.assertEqual(os.listdir(tmp), [], "left behind")

    def test_a_long_wait_is_said_again_with_what_it_waits_for(self):
        a, = self.need(1)
        holder = self.machine("--cpu-list %d" % a)
        holder.cpus()
        waiter = self.machine("--cpu-list %d" % a, XELO_CPU_POOL_REMIND="1")
        waiter.waits()
        again = waiter.line(waiter.err)
        self.assertRegex(again, r"still waiting after \d+ s for 1 CPUs of %d \(0 of them free now" % a)
        holder.close()
        self.assertEqual(waiter.cpus()[0], str(a))

    def test_a_wait_for_cpus_past_its_bound_fails_and_says_so(self):
        a, = self.need(1)
        holder = self.machine("--cpu-list %d" % a)
        holder.cpus()
        waiter = self.machine("--cpu-list %d" % a, XELO_MACHINE_CPU_WAIT="1")
        waiter.waits()
        self.assertEqual(waiter.end(), 125)
        self.assertIn("waited 1 s for 1 CPUs of %d and did not get them" % a, waiter.line(waiter.err))
        self.assertIsNone(waiter.line(), "its program started")


if __name__ == "__main__":
    MACHINE = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
