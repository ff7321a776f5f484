"""The main job's session: a rig model's target program (the MPC test model
by default; --model names the unconstrained-MPC or the empty model) on the
simulated rig, started by the loader and controller stand-ins (real time
paced by the operating-system clock, step 0.1 s, acquisition group 1 with
100 samples) with the watchdog stand-in, in a fresh directory outside the
checkout, and driven through the host stand-in's links: run, the model's console
vector (azimuth, speed and mode set points), group 1 logged by the target to
a MAT-file (time and the model's console send signals), a run of the given
length, mode 2 with a force demand (the empty model: other set points), a
parameter change read back, pause, reset. Prints each stage ok or failed and a summary; exits 0 only
when every stage worked, no step was lost or overran and nothing is left in
/dev/shm or in the checkout. The session counts both itself: the steps lost
are the real-time memory's step counter against the wall clock from the run
to its end (each read at a step's start), and the overruns are the
program's own count (MAX_OVERRUNS=0: counted, never stopping the run), as
its pause reports it.

    python3 mpc_session.py BUILD_DIR [--seconds 30] [--workdir DIR] [--model PROGRAM]
"""
import argparse
import glob
import mmap
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import host_standin as hs  # noqa: E402

STEP = 0.1
RT_MEMORY_SIZE = 7528     # the subsystem's real-time memory, "RT_<model>_<pid>"
RT_STEP_COUNTER_AT = 2876  # its step counter: a little-endian double


class StepCounter:
    """The step counter of a program's real-time memory, read from outside."""

    def __init__(self, pid):
        names = glob.glob("/dev/shm/RT_*_%d" % pid)
        if not names:
            raise OSError("no real-time memory of pid %d in /dev/shm" % pid)
        with open(names[0], "rb") as f:
            self.view = mmap.mmap(f.fileno(), RT_MEMORY_SIZE, access=mmap.ACCESS_READ)

    def read(self):
        return struct.unpack_from("<d", self.view, RT_STEP_COUNTER_AT)[0]

    def step_start(self, timeout=5.0, sharp=0.003):
        """(clock, counter) at the start of a step: the first change of the
        counter seen within sharp seconds of the read before it (a read the
        session itself was late for is not taken)."""
        deadline = time.monotonic() + timeout
        before, then = self.read(), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.0005)
            now, value = time.monotonic(), self.read()
            if value != before and now - then <= sharp:
                return now, value
            before, then = value, now
        raise TimeoutError("the step counter did not move within %.0f s" % timeout)

    def close(self):
        self.view.close()


class Profile:
    """What the session sends to and expects of one model's program."""

    def __init__(self, model, label, width, first, second):
        self.model, self.label, self.width = model, label, width
        self.first, self.second = first, second  # console vectors: (index, value)


MANUAL16 = [(k, v) for k, v in enumerate((30.0, -30.0, 60.0, -60.0, 90.0, -90.0, 120.0, -120.0))] + \
           [(8 + k, v) for k, v in enumerate((500.0, -500.0, 1000.0, -1000.0, 1500.0, -1500.0, 2000.0, -2000.0))]
PROFILES = {
    # console 0 to 5 azimuths, 6 to 11 speeds, 12 to 15 demand, 16 mode, 17 to 20 its manual values
    "tessikmpcna1_1_sm_master": Profile(
        "tessikmpcna1", "the MPC test model", 18,
        [(0, 30.0), (1, -30.0), (2, 60.0), (3, -60.0), (4, 90.0), (5, -90.0), (6, 500.0), (7, -500.0),
         (8, 1000.0), (9, -1000.0), (10, 1500.0), (11, -1500.0), (16, 1.0), (17, 20.0), (18, -20.0),
         (19, 200.0), (20, -200.0)],
        [(16, 2.0), (12, -10.0), (13, 0.0), (14, 0.0), (15, 0.0)]),
    # console 0 to 15 set points, 16 to 18 demand, 19 mode, 20 to 27 offsets, 28 gain
    "tessik_mpc_u_1_sm_master": Profile(
        "tessik_mpc_u", "the unconstrained-MPC model", 88,
        MANUAL16 + [(16, 0.0), (17, 0.0), (18, 0.0), (19, 1.0)] +
        [(20 + k, v) for k, v in enumerate((-135.0, -135.0, 135.0, 135.0, -45.0, -45.0, 45.0, 45.0))] + [(28, 1.0)],
        [(16, 5.0), (17, 3.0), (18, 1.0), (28, 1000.0), (19, 2.0)]),
    # console 0 to 15 set points, no mode
    "quorrel_1_sm_master": Profile(
        "quorrel", "the empty model", 16, MANUAL16,
        [(k, -v) for k, v in MANUAL16]),
}


class Session:
    def __init__(self, build, seconds, workdir, program="tessikmpcna1_1_sm_master"):
        self.profile = PROFILES[program]
        self.program = os.path.join(build, "models", program, program)
        self.watchdog = os.path.join(build, "tools", "watchdog", "watchdog")
        self.seconds = seconds
        self.work = workdir
        self.stages = []
        self.loader = self.link = None
        self.mat = os.path.join(self.work, "mpc_session.mat")
        self.mat_shape = None
        self.exit_code = None
        self.pid = None
        self.counter = None
        self.run_start = None  # (clock, step counter) at a step start after the run began
        self.steps_lost = None

    def stage(self, name, ok, detail=""):
        self.stages.append((name, bool(ok)))
        print("%-28s %s%s" % (name, "ok" if ok else "FAILED", ("  (" + detail + ")") if detail else ""), flush=True)
        return bool(ok)

    def start(self):
        root = os.path.join(self.work, "root")
        os.makedirs(os.path.join(root, "common", "bin"))
        os.symlink(self.watchdog, os.path.join(root, "common", "bin", "watchdog"))
        cmd = [sys.executable, os.path.join(TOOLS, "loader_standin.py"), "--model", self.profile.model, "--start-controller",
               "--subsystem", "1:rt1:" + self.program, "--step", str(STEP), "--mode", "2",
               "--env", "QNXNTO_XELORT_ROOT=" + root + "/", "--env", "XELO_SIM_RIG=1",
               "--env", "AcquisitionMemory=0,100", "--env", "MAX_OVERRUNS=0", "--workdir", self.work,
               "--timeout", str(int(self.seconds + 120))]
        env = dict(os.environ)
        self.loader_log = open(os.path.join(self.work, "loader.log"), "w")
        self.loader = subprocess.Popen(cmd, stdout=self.loader_log, stderr=subprocess.STDOUT, env=env)
        pid = None
        deadline = time.monotonic() + 20
        pattern = "%s %s 1 1 1 2" % (self.program, STEP)
        while pid is None and time.monotonic() < deadline and self.loader.poll() is None:
            out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True).stdout.split()
            pid = int(out[0]) if out else None
            time.sleep(0.05)
        if pid is None:
            return self.stage("start", False, "the loader did not start the program")
        self.pid = pid
        recv, send = hs.find_registry_ports(pid=pid, timeout=30)
        self.link = hs.HostLink()
        self.link.connect(recv, send, timeout=20)
        return self.stage("start", self.link.wait_notification(20, timeout=20), "program pid %d" % pid)

    def command(self, name, send, notification):
        since = self.link.mark()
        send()
        return self.stage(name, self.link.wait_notification(notification, 10, since))

    def parameter_change(self, index, value):
        since = self.link.mark()
        self.link.set_parameters([(index, [value])])
        m = self.link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS and x.code == hs.PARAM_SET,
                               10, since)
        if m is None or m.decoded().get("value", 0) != 0:
            return self.stage("parameter change", False, "no feedback or refused")
        values, page, pages = [], 0, 1
        while page < pages:
            since = self.link.mark()
            self.link.read_parameters(page)
            r = self.link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_PARAMETERS and x.code == hs.PARAM_READ,
                                   10, since)
            d = r and r.decoded()
            if not d or d.get("kind") != "param_values":
                return self.stage("parameter change", False, "no values read back")
            pages = d["pages"]
            values += d["values"]
            page += 1
        return self.stage("parameter change", len(values) > index and values[index] == value,
                          "rtP%d = %g read back" % (index, values[index] if len(values) > index else float("nan")))

    def read_mat(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                mats = hs.read_mat_file(self.mat)
                if mats and mats[0][2] > 0:
                    name, rows, cols, values = mats[0]
                    times = [values[c * rows] for c in range(cols)]
                    even = all(abs(b - a - STEP) < 1e-9 for a, b in zip(times, times[1:]))
                    self.mat_shape = (rows, cols)
                    return self.stage("MAT-file", rows == self.profile.width + 1 and even,
                                      "%d rows (time and %d signals), %d columns" % (rows, rows - 1, cols))
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        return self.stage("MAT-file", False, "not written")

    def run(self):
        marker = time.time()
        try:
            if self.start():
                self.drive()
        except Exception as e:  # a stage's failure, reported as one
            self.stage("session", False, "%s: %s" % (type(e).__name__, e))
        finally:
            self.end()
        self.summary(marker)

    def steps_on_time(self):
        """The steps the run lost: the wall clock's steps since the run's
        first step start less the steps the counter made."""
        end, count = self.counter.step_start()
        start, first = self.run_start
        expected = round((end - start) / STEP)
        self.steps_lost = expected - round(count - first)
        return self.stage("steps on time", self.steps_lost <= 0,
                          "%d lost: %d steps in %.1f s, %d expected" % (max(self.steps_lost, 0),
                                                                       round(count - first), end - start, expected))

    def drive(self):
        if self.command("run", lambda: self.link.run(STEP), 9):
            self.counter = StepCounter(self.pid)
            self.run_start = self.counter.step_start()
        self.link.set_signals(self.profile.first)
        self.stage("set points, mode 1", True)
        self.link.probe(0, [hs.probe_record(hs.PROBE_FILE, 1, self.mat, "mpc")])
        self.stage("log group 1 on the target", True, self.mat)
        time.sleep(self.seconds / 2)
        self.link.set_signals(self.profile.second)
        self.stage("mode 2 with a demand" if self.profile.model != "quorrel" else "other set points", True)
        time.sleep(self.seconds / 2)
        if self.run_start:
            self.steps_on_time()
        self.parameter_change(0, -1.5)
        self.link.probe(0, [hs.probe_record(hs.PROBE_FILE, 0, "", "")])
        self.read_mat()
        self.command("pause", self.link.pause, 7)
        self.link.reset()
        self.stage("reset", self.link.wait_closed(30), "the target closed its links")
        try:
            self.exit_code = self.loader.wait(30)
        except subprocess.TimeoutExpired:
            self.loader.kill()
            self.exit_code = self.loader.wait()
        self.stage("program ended", self.exit_code == 0, "loader exit %d" % self.exit_code)

    def end(self):
        if self.counter:
            self.counter.close()
        if self.link:
            self.link.close()
        if self.loader and self.loader.poll() is None:
            self.loader.terminate()
            try:
                self.loader.wait(30)
            except subprocess.TimeoutExpired:
                self.loader.kill()
                self.loader.wait()
        if self.loader:
            self.loader_log.close()

    def summary(self, marker):
        log = ""
        for name in os.listdir(self.work):
            if name.startswith(self.profile.model) and name.endswith(".log"):
                with open(os.path.join(self.work, name), errors="replace") as f:
                    log = f.read()
        # the program's count (MAX_OVERRUNS=0: every overrun counted) as the pause after the run reports it
        run = log.rfind("RUN mode, IO set to run value")
        reports = re.findall(r"Total of (\d+) Overruns? ?detected", log[run:]) if run >= 0 else []
        overruns = int(reports[-1]) if reports else None
        steps = re.findall(r"\[(\d+)\]: Reset", log)
        left_shm = [n for n in os.listdir("/dev/shm") if self.profile.model in n or n == "XELORT"]
        left_checkout = subprocess.run(
            ["find", CHECKOUT, "-path", os.path.join(CHECKOUT, "build"), "-prune", "-o", "-path",
             os.path.join(CHECKOUT, ".git"), "-prune", "-o", "-newermt", "@%f" % marker, "-type", "f", "-print"],
            capture_output=True, text=True).stdout.split()
        if self.run_start:
            self.stage("overruns", overruns == 0, "total %d" % overruns if overruns is not None else
                       "the program reported no overrun count")
        self.stage("nothing left in /dev/shm", not left_shm, " ".join(left_shm))
        self.stage("nothing left in the checkout", not left_checkout, " ".join(left_checkout))
        failed = [n for n, ok in self.stages if not ok]
        print()
        print("Summary of %s's session" % self.profile.label)
        print("  stages:        %d ok, %d failed%s" % (len(self.stages) - len(failed), len(failed),
                                                       (" (" + ", ".join(failed) + ")") if failed else ""))
        print("  steps run:     %s" % (steps[-1] if steps else "unknown"))
        print("  overrun total: %s" % (overruns if overruns is not None else "unknown"))
        print("  steps lost:    %s" % (max(self.steps_lost, 0) if self.steps_lost is not None else "unknown"))
        print("  final state:   %s" % ("reset, program ended with 0" if self.exit_code == 0 else
                                        "program ended with %s" % self.exit_code))
        if self.mat_shape:
            print("  MAT-file:      %s (%d rows, %d columns)" % (self.mat, *self.mat_shape))
        else:
            print("  MAT-file:      %s (not read)" % self.mat)
        self.failed = failed


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--workdir", help="an existing directory for the run's files (default: a new one in /tmp)")
    p.add_argument("--model", default="tessikmpcna1_1_sm_master", choices=sorted(PROFILES),
                   help="the model's program (default: the MPC test model's)")
    a = p.parse_args(argv)
    build = os.path.abspath(a.build)
    if not os.path.isdir(build):
        p.error("no build directory %s" % a.build)
    if not 0 < a.seconds < float("inf"):
        p.error("--seconds %s is no length of a run" % a.seconds)
    if a.workdir and not os.path.isdir(a.workdir):
        p.error("--workdir %s is no directory" % a.workdir)
    work = a.workdir or tempfile.mkdtemp(prefix="xelo_mpc_session.")
    s = Session(build, a.seconds, os.path.abspath(work), a.model)
    s.run()
    print("  run files:     %s" % work)
    return 1 if s.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
