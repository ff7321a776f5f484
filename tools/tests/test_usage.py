"""Every script and tool a user runs prints its usage on --help (status 0)
and refuses an unknown option or argument with its usage (status 2;
xelo_machine 125, its status for every failure of its own), doing nothing
else. The scripts run with stand-ins for every command they would go on to
(cmake, ctest, apt-get, dpkg, mktemp, git, python3, ...) first on PATH, and
a build directory whose bin/xelo_machine is such a stand-in: each writes its
call to a file that must stay empty, so a script that builds, installs or
makes a session directory fails here. The Python tools run with a private
TMPDIR and working directory that must stay empty.

Usage: test_usage.py XELO_MACHINE WATCHDOG SIMULINK_STANDIN OHCI_CABLE LUMERIC_CABLE [unittest args]"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROGRAMS = {}  # name -> built program, from the command line

# What a script would run once past its command line.
STUBBED = ("cmake", "ctest", "ninja", "apt-get", "dpkg", "dpkg-query", "mktemp", "git", "nproc", "python3",
           "unshare", "xelo_machine")
STUB = '#!/bin/sh\necho "$0 $*" >> "$XELO_USAGE_CALLS"\nexit 97\n'


class Sandbox:
    """The stand-in commands, a fake build directory, a private TMPDIR and
    working directory; calls() lists what the stand-ins were asked to run."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="xelo_usage.")
        self.stubs = os.path.join(self.dir, "stubs")
        self.build = os.path.join(self.dir, "build")
        self.tmp = os.path.join(self.dir, "tmp")
        self.cwd = os.path.join(self.dir, "cwd")
        self.log = os.path.join(self.dir, "calls")
        for d in (self.stubs, os.path.join(self.build, "bin"), self.tmp, self.cwd):
            os.makedirs(d)
        for name in STUBBED:
            for where in (self.stubs, os.path.join(self.build, "bin")):
                path = os.path.join(where, name)
                with open(path, "w") as f:
                    f.write(STUB)
                os.chmod(path, 0o755)
        open(self.log, "w").close()

    def run(self, argv):
        env = dict(os.environ, PATH=self.stubs + os.pathsep + os.environ.get("PATH", ""), TMPDIR=self.tmp,
                   XELO_USAGE_CALLS=self.log)
        for name in ("XELO_MACHINE_CPUS", "XELO_MACHINE_CPU_LIST"):
            env.pop(name, None)
        return subprocess.run(argv, cwd=self.cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=60)

    def left(self):
        """What the run did beyond its command line: the stand-ins' calls, files left behind."""
        with open(self.log) as f:
            calls = f.read().split("\n")
        return [c for c in calls if c] + os.listdir(self.tmp) + os.listdir(self.cwd)

    def clear(self):
        open(self.log, "w").close()
        for d in (self.tmp, self.cwd):
            for name in os.listdir(d):
                path = os.path.join(d, name)
                shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def script(name):
    return ["bash", os.path.join(ROOT, "scripts", name)]


def python(*path):
    return [sys.executable, os.path.join(ROOT, *path)]


class Usage(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)

    def check(self, cases):
        """cases: (command line, status, text the usage begins with); the
        usage on standard output for status 0, on standard error otherwise."""
        for argv, status, usage in cases:
            with self.subTest(" ".join(os.path.basename(a) for a in argv[:2]) + " " + " ".join(argv[2:])):
                self.box.clear()
                r = self.box.run(argv)
                where = r.stdout if status == 0 else r.stderr
                self.assertEqual(r.returncode, status, "stdout:\n%s\nstderr:\n%s" % (r.stdout, r.stderr))
                self.assertIn(usage, where, "no usage on standard %s" % ("output" if status == 0 else "error"))
                self.assertEqual(self.box.left(), [], "it went on past its command line")

    def test_scripts(self):
        build = self.box.build
        in_checkout = os.path.relpath(build, ROOT)  # demo-session.sh takes its build under the checkout
        run_main, mpc, demo = "usage: run-main.sh", "usage: mpc-session.sh", "usage: demo-session.sh"
        fuzz = "scripts/fuzz.sh [SECONDS_PER_TARGET"
        self.check([
            (script("run-main.sh") + ["--help"], 0, run_main),
            (script("run-main.sh") + ["--bogus"], 2, run_main),
            (script("run-main.sh") + ["bench"], 2, run_main),
            (script("run-main.sh") + ["--model"], 2, run_main),
            (script("run-main.sh") + ["--model", "nosuch_1_sm_master"], 2, run_main),
            (script("run-main.sh") + ["--bench", "--model", "quorrel_1_sm_master"], 2, run_main),
            (script("mpc-session.sh") + ["--help"], 0, mpc),
            (script("mpc-session.sh") + ["--bogus"], 2, mpc),
            (script("mpc-session.sh") + [build, "--bogus"], 2, mpc),
            (script("mpc-session.sh") + [build, "thirty"], 2, mpc),
            (script("mpc-session.sh") + [build, "0"], 2, mpc),
            (script("mpc-session.sh") + [build, "30", "more"], 2, mpc),
            (script("mpc-session.sh") + [build, "--model", "nosuch_1_sm_master"], 2, mpc),
            (script("mpc-session.sh") + [os.path.join(self.box.dir, "nobuild")], 2, mpc),
            (script("demo-session.sh") + ["--help"], 0, demo),
            (script("demo-session.sh") + ["--bogus"], 2, demo),
            (script("demo-session.sh") + [in_checkout, "more"], 2, demo),
            (script("console.sh") + ["--help"], 0, "usage: console.sh"),
            (script("console.sh") + ["--bogus"], 2, "usage: console.sh"),
            (script("console.sh") + ["--model", "nosuch_1_sm_master"], 2, "usage: console.sh"),
            (script("console.sh") + ["--model"], 2, "usage: console.sh"),
            (script("console.sh") + ["--env", "not a setting"], 2, "usage: console.sh"),
            (script("console.sh") + ["--build", build], 2, "usage: console.sh"),
            (script("test-all.sh") + ["--help"], 0, "usage: test-all.sh"),
            (script("test-all.sh") + ["--bogus"], 2, "usage: test-all.sh"),
            (script("test-all.sh") + ["default"], 2, "usage: test-all.sh"),
            (script("deps.sh") + ["--help"], 0, "usage: deps.sh"),
            (script("deps.sh") + ["python3-numpy"], 2, "usage: deps.sh"),
            (script("fuzz.sh") + ["--help"], 0, fuzz),
            (script("fuzz.sh") + ["--bogus"], 2, fuzz),
            (script("fuzz.sh") + ["nosuch_target"], 2, fuzz),
            (script("fuzz.sh") + ["12s"], 2, fuzz),
            (script("fuzz.sh") + ["--runs"], 2, fuzz),
            (script("fuzz.sh") + ["--jobs", "many"], 2, fuzz),
        ])

    def test_scripts_say_they_need_root_and_for_what_before_anything_else(self):
        # `id -u` answers as a user other than root would
        with open(os.path.join(self.box.stubs, "id"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = -u ] && { echo 1000; exit 0; }\nexit 97\n')
        os.chmod(os.path.join(self.box.stubs, "id"), 0o755)
        machine, packages = "a machine of its own", "the Debian packages it installs"
        # what each needs root for, and what it must not claim (the sessions install nothing)
        for argv, needs, not_needs in (
                (script("run-main.sh"), [packages, "machines", "CPU pool"], []),
                (script("run-main.sh") + ["--bench"], [packages, "machines", "CPU pool"], []),
                (script("mpc-session.sh") + [self.box.build], [machine, "CPU pool"], [packages]),
                (script("demo-session.sh") + [os.path.relpath(self.box.build, ROOT)], [machine, "CPU pool"],
                 [packages]),
                (script("test-all.sh"), [packages, "machines", "CPU pool"], []),
                (script("deps.sh"), [packages], ["machine"]),
                (script("fuzz.sh"), ["machines"], [packages]),
                (script("console.sh"), [machine, "CPU pool"], [packages])):
            with self.subTest(" ".join(os.path.basename(a) for a in argv[1:])):
                self.box.clear()
                r = self.box.run(argv)
                self.assertEqual(r.returncode, 1, "stdout:\n%s\nstderr:\n%s" % (r.stdout, r.stderr))
                self.assertIn("needs root for", r.stderr)
                for text in needs:
                    self.assertIn(text, r.stderr)
                for text in not_needs:
                    self.assertNotIn(text, r.stderr)
                # a fresh Debian machine has no sudo: it is not the one way offered
                self.assertIn("run it as root", r.stderr)
                self.assertIn("sudo where it is installed", r.stderr)
                self.assertEqual(self.box.left(), [], "it went on before it checked")

    def test_the_sessions_look_for_their_build_before_they_ask_for_root(self):
        with open(os.path.join(self.box.stubs, "id"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = -u ] && { echo 1000; exit 0; }\nexit 97\n')
        os.chmod(os.path.join(self.box.stubs, "id"), 0o755)
        nobuild = os.path.join(self.box.dir, "nobuild")
        for argv in (script("mpc-session.sh") + [nobuild], script("demo-session.sh") + [os.path.relpath(nobuild, ROOT)]):
            with self.subTest(os.path.basename(argv[1])):
                self.box.clear()
                r = self.box.run(argv)
                self.assertEqual(r.returncode, 2, "stdout:\n%s\nstderr:\n%s" % (r.stdout, r.stderr))
                self.assertIn("no build in", r.stderr)
                self.assertNotIn("needs root", r.stderr)
                self.assertEqual(self.box.left(), [], "it went on past its command line")

    def test_python_tools(self):
        cases = []
        for path in (("tools", "host_standin.py"), ("tools", "loader_standin.py"), ("tools", "controller_standin.py"),
                     ("tools", "mpc_session.py"), ("tools", "matfile_trim.py"), ("fuzz", "make_corpus.py"),
                     ("bench", "bench_verdict.py")):
            usage = "usage: " + path[-1]
            cases += [(python(*path) + ["--help"], 0, usage), (python(*path) + ["--bogus"], 2, usage)]
        mpc = python("tools", "mpc_session.py")
        cases += [(mpc + [os.path.join(self.box.dir, "nobuild")], 2, "usage: mpc_session.py"),
                  (mpc + [self.box.build, "--seconds", "-1"], 2, "usage: mpc_session.py"),
                  (python("fuzz", "make_corpus.py") + ["one", "two"], 2, "usage: make_corpus.py")]
        self.check(cases)

    def test_programs(self):
        machine = PROGRAMS["xelo_machine"]
        cases = [
            ([machine, "--help"], 0, "usage: xelo_machine"),
            ([machine, "--bogus", "true"], 125, "usage: xelo_machine"),
            ([machine, "-x", "true"], 125, "usage: xelo_machine"),
            ([machine, "--cpus"], 125, "usage: xelo_machine"),
            ([machine], 125, "usage: xelo_machine"),
            ([PROGRAMS["watchdog"], "--help"], 0, "usage: watchdog"),
            ([PROGRAMS["watchdog"], "--bogus", "100"], 2, "usage: watchdog"),
            ([PROGRAMS["watchdog"], "RT_x_1"], 2, "usage: watchdog"),
            ([PROGRAMS["watchdog"], "RT_x_1", "soon"], 2, "usage: watchdog"),
            ([PROGRAMS["simulink_standin"], "--help"], 0, "usage: simulink_standin"),
            ([PROGRAMS["simulink_standin"], "--bogus", "lib.so"], 2, "usage: simulink_standin"),
            ([PROGRAMS["xelo_ohci_cable"], "--help"], 0, "usage: xelo_ohci_cable"),
            ([PROGRAMS["xelo_ohci_cable"], "--bogus", "a1", "in"], 2, "usage: xelo_ohci_cable"),
            ([PROGRAMS["xelo_ohci_cable"], "bus", "nohex", "in"], 2, "usage: xelo_ohci_cable"),
            ([PROGRAMS["xelo_lumeric_cable"], "--help"], 0, "usage: xelo_lumeric_cable"),
            ([PROGRAMS["xelo_lumeric_cable"], "--bogus", "pull"], 2, "usage: xelo_lumeric_cable"),
        ]
        self.check(cases)


if __name__ == "__main__":
    names = ("xelo_machine", "watchdog", "simulink_standin", "xelo_ohci_cable", "xelo_lumeric_cable")
    if len(sys.argv) < 1 + len(names):
        sys.exit(__doc__)
    PROGRAMS.update(zip(names, map(os.path.abspath, sys.argv[1:1 + len(names)])))
    unittest.main(argv=[sys.argv[0]] + sys.argv[1 + len(names):])
