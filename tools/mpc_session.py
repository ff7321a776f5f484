"""The main job's session: a rig model's target program (the MPC test model
by default; --model names the unconstrained-MPC or the empty model) on the
simulated rig, started by the loader and controller stand-ins (real time
paced by the operating-system clock, step 0.1 s, acquisition group 1 with
100 samples) with the watchdog stand-in, in a fresh directory outside the
checkout, and driven through the host stand-in's links: run, group 1 logged
by the target to a MAT-file (time and the model's console send signals), the
model's console vector (azimuth, speed and mode set points), after half the
run mode 2 with a force demand (the empty model: other set points), a
parameter change read back, the file closed, pause, reset. Each stage checks
its effect in what the target sends back and writes: the console's values
read back after each vector; the logged azimuths within 5 degrees of their
set points, waited for (at most 20 s) before the next stage; the demand's
MPC outputs off 0; the closed file one column a logged step, holding each
vector's change. Prints each stage ok or FAILED and a summary; exits 0 only
when every stage worked, no step was lost or overran and nothing is left in
/dev/shm or in the checkout. The steps lost are counted twice: by the
session, the real-time memory's step counter against the wall clock from
the run to just before the pause (each read at a step's start), and by the
program, the deadlines its late steps passed over, as its pause reports
them ("Total of N steps lost to late steps."); the steps-on-time stage
fails on any lost step and says whether the two counts agree (within one
step). The overruns are the program's own count (MAX_OVERRUNS=0: counted,
never stopping the run), as its pause reports it: one a late step, from its
11th step to the pause (it counts none in the first ten steps after the
run, though it counts their lost steps). The steps lost before that 11th
step are said apart, as the overrun count leaves them out.

Ctrl-C (SIGINT, also as the session's machine forwards it) ends the stages
under way and the session in order: the logged file closed and checked, the
target paused and reset, the summary with what was done and during what it
was interrupted; the exit status is then 130. The target's programs run in
a process group of their own, so the terminal's Ctrl-C reaches only the
session, which ends them.

    python3 mpc_session.py BUILD_DIR [--seconds 30] [--workdir DIR] [--model PROGRAM]
"""
import argparse
import glob
import mmap
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(TOOLS)
sys.path.insert(0, TOOLS)
import host_standin as hs  # noqa: E402

STEP = 0.1
RT_MEMORY_SIZE = 7528     # the subsystem's real-time memory, "RT_<model>_<pid>"
RT_STEP_COUNTER_AT = 2876  # its step counter: a little-endian double
SETTLE_DEGREES = 5.0      # an azimuth this close to its set point ...
SETTLE_STEPS = 5          # ... for this many logged steps in a row has settled
SETTLE_LIMIT = 20.0       # s from the set points to their settling (a turn of 180 degrees takes about 4 s)
OUTPUT_MOVED = 0.1        # an MPC output this far from 0 has moved
OUTPUT_AT_REST = 1e-9     # and one this close to 0 has not
FILE_LIMIT = 10.0         # s for the target to open, write or close the logged file
UNCOUNTED_STEPS = 10      # the program counts no overrun in its first ten status periods after the run


def azimuth_error(azimuth, set_point):
    """The azimuth's distance from its set point in degrees, -180 to 180 (the thrusters turn
    the short way)."""
    return (azimuth - set_point + 180.0) % 360.0 - 180.0


class Interrupted(BaseException):
    """SIGINT during the session's stages: they end, and the session ends in order."""


class LoggedFile:
    """The MAT-file the target logs group 1 to, read as it grows: the Level 4 header it writes
    when it opens the file (its column count set after each frame written) and the whole
    columns behind it, one a logged step (its time, then the group's signals)."""

    def __init__(self, path):
        self.path = path
        self.rows = None
        self.columns = []
        self.data = b""        # the whole columns' bytes
        self.data_at = None    # where they start in the file

    def poll(self):
        """Takes in what the target added; the number of whole columns so far."""
        try:
            with open(self.path, "rb") as f:
                if self.data_at is None:
                    head = f.read(20)
                    if len(head) < 20:
                        return 0
                    mtype, rows, _, imag, name_length = struct.unpack("<5i", head)
                    if mtype != 0 or imag != 0 or rows < 1 or not 1 <= name_length <= 32:
                        raise ValueError("%s is no MAT-file of one real double matrix" % self.path)
                    self.rows, self.data_at = rows, 20 + name_length
                f.seek(self.data_at + len(self.data))
                raw = f.read()
        except FileNotFoundError:
            return 0
        n = len(raw) // (8 * self.rows)
        values = struct.unpack_from("<%dd" % (n * self.rows), raw)
        self.columns += [values[c * self.rows:(c + 1) * self.rows] for c in range(n)]
        self.data += raw[:8 * self.rows * n]
        return len(self.columns)

    def step(self, c):
        """The step column c logged (its time in steps)."""
        return round(self.columns[c][0] / STEP)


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

    def step_start(self, timeout=30.0, sharp=0.003):
        """(clock, counter) at the start of a step: the first change of the
        counter seen within sharp seconds of the read before it (a read the
        session itself was late for is not taken). The reads go on without a
        sleep between them: a busy machine is slow to wake a sleeper, and the
        wait is a step or two."""
        deadline = time.monotonic() + timeout
        before, then = self.read(), time.monotonic()
        moved = False
        while then < deadline:
            now, value = time.monotonic(), self.read()
            if value != before:
                if now - then <= sharp:
                    return now, value
                moved = True
            before, then = value, now
        if moved:
            raise TimeoutError("the step counter moved, but no change of it was seen within %.0f ms of the "
                               "read before it in %.0f s (the session was late for every step: a busy machine)"
                               % (sharp * 1000, timeout))
        raise TimeoutError("the step counter did not move within %.0f s" % timeout)

    def close(self):
        self.view.close()


def read_steal(stat="/proc/stat"):
    """{CPU: the time the hypervisor has taken from it, in s} from /proc/stat (its steal column,
    in clock ticks); {} where the kernel does not count it."""
    tick = os.sysconf("SC_CLK_TCK")
    out = {}
    try:
        with open(stat) as f:
            for line in f:
                fields = line.split()
                if len(fields) > 8 and fields[0].startswith("cpu") and fields[0][3:].isdigit():
                    out[int(fields[0][3:])] = int(fields[8]) / tick
    except OSError:
        pass
    return out


class StolenTime:
    """The time a virtual machine's hypervisor takes from the session's CPUs while the program
    runs (the steal time of /proc/stat), read every 0.1 s beside the program's step counter: for
    each CPU, the time taken and the step around which the most was taken in one look. A step
    the program lost at that time is still lost: this only says what else happened then."""

    def __init__(self, counter, cpus, period=0.1, stat="/proc/stat"):
        self.counter, self.cpus, self.period, self.stat = counter, sorted(cpus), period, stat
        self.first = read_steal(stat)
        self.last = dict(self.first)
        self.worst = {}  # CPU -> (largest taken in one look, the step then)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def look(self):
        now, step = read_steal(self.stat), self.counter.read()
        for cpu in self.cpus:
            taken = now.get(cpu, 0.0) - self.last.get(cpu, 0.0)
            if taken > self.worst.get(cpu, (0.0, 0))[0]:
                self.worst[cpu] = (taken, round(step))
        self.last = now

    def watch(self):
        while not self.done.wait(self.period):
            self.look()

    def stop(self):
        if not self.done.is_set():
            self.done.set()
            self.thread.join(5)
            self.look()

    def text(self):
        """One part per CPU that lost time ("CPU 6: 110 ms taken by the hypervisor, around step
        232"), or that none did."""
        if not self.first:
            return "the kernel counts no stolen time"
        parts = []
        for cpu in self.cpus:
            taken = self.last.get(cpu, 0.0) - self.first.get(cpu, 0.0)
            if taken > 0:
                parts.append("CPU %d: %.0f ms taken by the hypervisor, around step %d" %
                             (cpu, taken * 1000, self.worst.get(cpu, (0, 0))[1]))
        return "; ".join(parts) if parts else "no time taken by the hypervisor from CPUs %s" % \
            ",".join(str(c) for c in self.cpus)


class Profile:
    """What the session sends to and expects of one model's program: its two console vectors
    ((index, value) pairs), the set point each logged azimuth follows after each of them, and
    the logged signals that carry the MPC's outputs (none in the empty model)."""

    def __init__(self, model, label, width, first, second, targets, outputs=()):
        self.model, self.label, self.width = model, label, width
        self.first, self.second = first, second
        # targets(stage, console, signals) -> [(thruster k, its azimuth set point)]: stage 0
        # after the first vector, 1 after the second; console the values sent so far (index ->
        # value); signals one logged step's signals (an azimuth whose set point the file
        # does not carry is left out)
        self.targets = targets
        self.outputs = outputs


# Group 1's signals 8 to 15 are the measured azimuths of thrusters 0 to 7, in every model.
AZIMUTH_SIGNAL = 8


def tessik_targets(stage, console, signals):
    # thrusters 0 to 5 follow console 0 to 5; 6 and 7 take S1 and S2: console 17 and 18 in
    # mode 1; in mode 2 the constant 45 and the MPC's first output, which group 1 does not log
    if stage == 0:
        return [(k, console[k]) for k in range(6)] + [(6, console[17]), (7, console[18])]
    return [(k, console[k]) for k in range(6)] + [(6, 45.0)]


def tessik_u_targets(stage, console, signals):
    # mode 1: console 0 to 7; mode 2: the MPC's azimuth commands, logged as signals 64 to 71
    return [(k, console[k] if stage == 0 else signals[64 + k]) for k in range(8)]


def quorrel_targets(stage, console, signals):
    return [(k, console[k]) for k in range(8)]


MANUAL16 = [(k, v) for k, v in enumerate((30.0, -30.0, 60.0, -60.0, 90.0, -90.0, 120.0, -120.0))] + \
           [(8 + k, v) for k, v in enumerate((500.0, -500.0, 1000.0, -1000.0, 1500.0, -1500.0, 2000.0, -2000.0))]
PROFILES = {
    # console 0 to 5 azimuths, 6 to 11 speeds, 12 to 15 demand, 16 mode, 17 to 20 its manual values
    "tessikmpcna1_1_sm_master": Profile(
        "tessikmpcna1", "the MPC test model", 18,
        [(0, 30.0), (1, -30.0), (2, 60.0), (3, -60.0), (4, 90.0), (5, -90.0), (6, 500.0), (7, -500.0),
         (8, 1000.0), (9, -1000.0), (10, 1500.0), (11, -1500.0), (16, 1.0), (17, 20.0), (18, -20.0),
         (19, 200.0), (20, -200.0)],
        [(16, 2.0), (12, -10.0), (13, 0.0), (14, 0.0), (15, 0.0)],
        tessik_targets, outputs=(16, 17)),
    # console 0 to 15 set points, 16 to 18 demand, 19 mode, 20 to 27 offsets, 28 gain
    "tessik_mpc_u_1_sm_master": Profile(
        "tessik_mpc_u", "the unconstrained-MPC model", 88,
        MANUAL16 + [(16, 0.0), (17, 0.0), (18, 0.0), (19, 1.0)] +
        [(20 + k, v) for k, v in enumerate((-135.0, -135.0, 135.0, 135.0, -45.0, -45.0, 45.0, 45.0))] + [(28, 1.0)],
        [(16, 5.0), (17, 3.0), (18, 1.0), (28, 1000.0), (19, 2.0)],
        tessik_u_targets, outputs=tuple(range(16, 64))),
    # console 0 to 15 set points, no mode
    "quorrel_1_sm_master": Profile(
        "quorrel", "the empty model", 16, MANUAL16,
        [(k, -v) for k, v in MANUAL16], quorrel_targets),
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
        self.logged = LoggedFile(self.mat)
        self.log_asked = None  # the step at which the log was asked for
        self.console = {}      # the console values sent: index -> value
        self.changes = []      # per console vector: (stage, the console then, step sent at, step settled at)
        self.exit_code = None
        self.pid = None
        self.counter = None
        self.run_start = None  # (clock, step counter) at a step start after the run began
        self.steps_lost = None   # by the clock, from the run to just before the pause
        self.window = None     # the steps on time's figures: (steps counted, seconds, steps expected)
        self.reached_window = False  # the run got to the end of its second half
        self.stolen = None     # the hypervisor's share of the machine's CPUs during the run
        self.counted_from = None  # (clock, step counter) at the first step start the program counts overruns for
        self.lost_uncounted = None  # steps lost before it: the program's overrun count leaves them out
        self.doing = "the start"   # the part of the session under way
        self.interrupted = None    # the part under way when SIGINT came
        self.stoppable = False     # SIGINT ends what is under way (not during the session's own end)
        self.in_message = 0        # a message to the target under way: SIGINT waits for its end
        self.close_since = None    # the frame position before the close of the file was asked
        self.mat_read = False      # the closed file was read (or its close waited for in vain)
        self.ran = False           # the run was asked for
        self.paused = False
        self.ending = False        # the session's end (finish) has begun

    def on_interrupt(self, signum, frame):
        """SIGINT: the first ends the stages under way (at once, or once the message to the
        target under way is out, so that the link stays in step) and the session ends in
        order; the others (the machine's forwarded copies, a second Ctrl-C) are not taken."""
        hs.ignore_sigint()
        if self.interrupted is None:
            self.interrupted = self.doing
        if self.stoppable and not self.in_message:
            self.stoppable = False
            raise Interrupted()

    def guard_messages(self):
        """Every message to the target goes out whole: SIGINT during one takes effect after it."""
        send = self.link.send_message

        def guarded(*args, **kwargs):
            if threading.current_thread() is not threading.main_thread():
                return send(*args, **kwargs)  # the link's keep-alive: SIGINT is the main thread's
            self.in_message += 1
            try:
                return send(*args, **kwargs)
            finally:
                self.in_message -= 1
                if self.interrupted is not None and self.stoppable and not self.in_message:
                    self.stoppable = False
                    raise Interrupted()
        self.link.send_message = guarded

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
        # a session of its own: the terminal's Ctrl-C is the session's to act on, not the programs'
        self.loader = subprocess.Popen(cmd, stdout=self.loader_log, stderr=subprocess.STDOUT, env=env,
                                       start_new_session=True)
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
        self.guard_messages()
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

    def step_now(self):
        return round(self.counter.read())

    def log_group(self):
        """Group 1 logged by the target: the file comes with a row for the time and one for each
        of the group's signals (its columns come as the target's buffer fills, a few seconds
        apart: the set points' stages wait for them). Done once the first column is written, so
        that every console vector after it is sent at a step the file holds."""
        name = "log group 1 on the target"
        self.log_asked = self.step_now()
        self.link.probe(0, [hs.probe_record(hs.PROBE_FILE, 1, self.mat, "mpc")])
        deadline = time.monotonic() + FILE_LIMIT
        while self.logged.poll() == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.logged.rows is None:
            return self.stage(name, False, "%s: not opened within %.0f s" % (self.mat, FILE_LIMIT))
        if not self.logged.columns:
            return self.stage(name, False, "%s: no column written within %.0f s" % (self.mat, FILE_LIMIT))
        return self.stage(name, self.logged.rows == self.profile.width + 1,
                          "%s: %d rows, asked at step %d, first step logged %d" % (
                              self.mat, self.logged.rows, self.log_asked, self.logged.step(0)))

    def settled(self, stage, after):
        """The first of SETTLE_STEPS logged steps in a row after step `after` whose azimuths are
        all within SETTLE_DEGREES of their set points (and whose last has the MPC's outputs
        off 0 after the demand): (its column, the worst azimuth error, the largest output
        there); while there is none, (None, the last column's error and output)."""
        run, worst, largest = 0, None, None
        outputs = self.profile.outputs if stage == 1 else ()
        for c in range(len(self.logged.columns)):
            if self.logged.step(c) <= after:
                continue
            signals = self.logged.columns[c][1:]
            worst = max(abs(azimuth_error(signals[AZIMUTH_SIGNAL + k], v))
                        for k, v in self.profile.targets(stage, self.console, signals))
            largest = max((abs(signals[o]) for o in outputs), default=None)
            run = run + 1 if worst <= SETTLE_DEGREES else 0
            if run >= SETTLE_STEPS and (not outputs or largest >= OUTPUT_MOVED):
                return c - run + 1, worst, largest
        return None, worst, largest

    def console_read_back(self, pairs):
        """What the console's values read back from the target differ in from those sent (a
        text), or None."""
        since = self.link.mark()
        self.link.request_signals()
        m = self.link.wait_for(lambda x: x.client == hs.TARGET_CLIENT_SIGNALS and x.code == hs.SIG_VALUES, 10, since)
        d = m and m.decoded()
        if not d or d.get("kind") != "signal_values":
            return "no console values read back"
        values = d["values"]
        wrong = [(i, v) for i, v in pairs if i >= len(values) or values[i] != v]
        if wrong:
            i, v = wrong[0]
            return "%d of the %d console values sent read back otherwise: %d reads %s, %g sent" % (
                len(wrong), len(pairs), i, "%g" % values[i] if i < len(values) else "nothing", v)
        return None

    def set_points(self, name, stage, pairs):
        """Sends a console vector and checks its effect: the target reads its values back, and
        the logged azimuths settle within SETTLE_DEGREES of their set points within
        SETTLE_LIMIT s (after the demand, with the MPC's outputs off 0). Then waits out half
        the run."""
        began = time.monotonic()
        sent = self.step_now()
        self.link.set_signals(pairs)
        self.console.update(pairs)
        wrong = self.console_read_back(pairs)
        problems = [wrong] if wrong else []
        column, worst, largest = self.settled(stage, sent)
        while column is None and time.monotonic() < began + SETTLE_LIMIT:
            time.sleep(0.1)
            self.logged.poll()
            column, worst, largest = self.settled(stage, sent)
        at = self.logged.step(column) if column is not None else None
        self.changes.append((stage, dict(self.console), sent, at))
        if worst is None:
            state = "no step logged after step %d" % sent
        else:
            state = "azimuths within %.0f degrees %.1f s after step %d (%.1f off)" % (
                SETTLE_DEGREES, (at - sent) * STEP, sent, worst) if at is not None else \
                "azimuths up to %.1f degrees off their set points %.0f s after step %d" % (worst, SETTLE_LIMIT, sent)
            if largest is not None:
                state += "; MPC outputs off 0 by up to %.3g" % largest
        if at is None:
            problems.append(state)
        detail = "; ".join(problems or ["console values read back", state])
        ok = self.stage(name, not problems, detail)
        self.doing = "the half of the run after " + name
        time.sleep(max(0.0, began + self.seconds / 2 - time.monotonic()))
        return ok

    def read_mat(self):
        """The logged file once closed (check_file: the target's "Close file done" says so, its
        header counts columns while it is open too), and the same bytes as it had while open."""
        if self.close_since is None:  # asked once: an end in order after SIGINT waits for the same close
            self.closing = self.step_now()
            self.close_since = self.link.mark()
            self.link.probe(0, [hs.probe_record(hs.PROBE_FILE, 0, "", "")])
        closing = self.closing
        done = self.link.wait_for(lambda m: m.client == 0 and "Close file done (%s)" % self.mat in
                                  (m.decoded().get("text") or ""), FILE_LIMIT, self.close_since)
        if done is None:
            return self.stage("MAT-file", False, "not closed within %.0f s" % FILE_LIMIT)
        closed = self.step_now()
        try:
            mats = [m for m in hs.read_mat_file(self.mat) if m[2] > 0]
        except (OSError, ValueError) as e:
            return self.stage("MAT-file", False, "closed, but unreadable: %s" % e)
        if not mats:
            return self.stage("MAT-file", False, "closed with no column")
        name, rows, cols, values = mats[0]
        self.mat_shape = (rows, cols)
        columns = [values[c * rows:(c + 1) * rows] for c in range(cols)]
        problems = self.check_file(rows, columns, closing, closed)
        with open(self.mat, "rb") as f:
            if not f.read()[self.logged.data_at:].startswith(self.logged.data):
                problems.append("the closed file differs from what was logged while it was open")
        detail = "%d rows (time and %d signals), %d columns: steps %d to %d" % (
            rows, rows - 1, cols, round(columns[0][0] / STEP), round(columns[-1][0] / STEP))
        return self.stage("MAT-file", not problems, "; ".join([detail] + problems))

    def check_file(self, rows, columns, closing, closed):
        """What is wrong with the closed file's columns (texts): they must hold the group's
        signals, one column a step with no gap, from a step after the log was asked to one at
        or after the close was asked (`closing`) and before it was seen done (`closed`), and
        each console vector's change: an azimuth off its new set point at the step the vector
        was sent (the MPC's outputs at 0 before the demand), all of them on it at the step
        they settled."""
        steps = [round(c[0] / STEP) for c in columns]
        problems = []
        if rows != self.profile.width + 1:
            problems.append("%d signals, %d expected" % (rows - 1, self.profile.width))
        if any(abs(c[0] - k * STEP) > 1e-9 for c, k in zip(columns, steps)) or \
                any(b - a != 1 for a, b in zip(steps, steps[1:])):
            problems.append("not one column a step")
        # a request sent during step n is served at the start of a later pass: step n's column
        # is the last without its effect
        if not self.log_asked < steps[0]:
            problems.append("the first step logged is %d, the log was asked at step %d" % (steps[0], self.log_asked))
        if not closing <= steps[-1] <= closed:
            problems.append("the last step logged is %d, the close was asked at step %d" % (steps[-1], closing))
        for stage, console, sent, at in self.changes:
            outputs = self.profile.outputs if stage == 1 else ()
            for step, on in ((sent, False), (at, True)):
                if step is None:
                    continue  # never settled: its stage failed
                if step not in steps:
                    problems.append("step %d is not in the file" % step)
                    continue
                signals = columns[steps.index(step)][1:]
                near = all(abs(azimuth_error(signals[AZIMUTH_SIGNAL + k], v)) <= SETTLE_DEGREES
                           for k, v in self.profile.targets(stage, console, signals))
                if near != on:
                    problems.append("step %d's azimuths %s their set points" % (step, "off" if on else "already on"))
                if outputs and not on and max(abs(signals[o]) for o in outputs) > OUTPUT_AT_REST:
                    problems.append("step %d's MPC outputs off 0 before the demand" % step)
        return problems

    def run(self):
        marker = time.time()
        main = threading.current_thread() is threading.main_thread()  # where Python takes signals
        previous = signal.signal(signal.SIGINT, self.on_interrupt) if main else None
        try:
            try:
                self.stoppable = self.interrupted is None
                if self.stoppable and self.start():
                    self.drive()
            finally:
                self.stoppable = False
            if self.interrupted is not None:  # taken while it could not stop what was under way
                raise Interrupted()
        except Interrupted:
            self.end_in_order()
        except Exception as e:  # a stage's failure, reported as one
            self.stage("session", False, "%s: %s" % (type(e).__name__, e))
        finally:
            self.end()
        self.summary(marker)
        if main and self.interrupted is None:  # copies of a SIGINT taken may still come
            signal.signal(signal.SIGINT, previous)

    def end_in_order(self):
        """After SIGINT: the file closed and checked, the target paused and reset, as the
        session's own end does them (each bounded), unless they were done."""
        print("session: interrupted (SIGINT) during %s: the session ends in order" % self.interrupted, flush=True)
        self.stage("interrupted", False, "during %s: the stages after it were not run" % self.interrupted)
        if self.ending or self.link is None or not self.link.request_link_open:
            return  # the session's end ran already, or there is no target to end
        try:
            self.finish()
        except Exception as e:  # a failure of the end, reported as one
            self.stage("session's end", False, "%s: %s" % (type(e).__name__, e))

    def count_window(self):
        """The steps the run lost by the clock: the wall clock's steps since the run's first step
        start less the steps the counter made, to a step start just before the pause."""
        end, count = self.counter.step_start()
        start, first = self.run_start
        expected = round((end - start) / STEP)
        self.steps_lost = expected - round(count - first)
        self.window = (round(count - first), end - start, expected)
        at, counted = self.counted_from
        self.lost_uncounted = max(round((at - start) / STEP) - round(counted - first), 0)

    def steps_on_time(self, program_lost):
        """The stage of the steps lost: none by the clock and none by the program's own count
        (program_lost, None when the program reported none), the two held against each other."""
        clock = max(self.steps_lost, 0)
        if program_lost is None:
            agree = "; the program reported no count of steps lost"
        elif abs(program_lost - self.steps_lost) <= 1:
            agree = "; the program's own count: %d lost to late steps (the two agree)" % program_lost
        else:
            agree = "; the program's own count: %d lost to late steps, %d apart from the clock's: one of the two " \
                    "counts is wrong" % (program_lost, abs(program_lost - self.steps_lost))
        return self.stage("steps on time", self.steps_lost <= 0 and program_lost == 0,
                          "%d lost: %d steps in %.1f s, %d expected%s%s%s" % (
                              clock, *self.window, self.uncounted_text(), agree,
                              "; meanwhile " + self.stolen.text() if clock > 0 or program_lost else ""))

    def uncounted_text(self):
        """What of the steps lost the program's overrun count leaves out (a text, empty when none)."""
        if not self.lost_uncounted:
            return ""
        return "; %d of them in the first %d steps after the run, for which the program counts no overrun" % (
            min(self.lost_uncounted, max(self.steps_lost, 0)), UNCOUNTED_STEPS)

    def drive(self):
        self.doing = "run"
        self.ran = True  # asked: the end pauses it
        if not self.command("run", lambda: self.link.run(STEP), 9):
            return
        self.doing = "log group 1 on the target"
        self.counter = StepCounter(self.pid)
        self.stolen = StolenTime(self.counter, os.sched_getaffinity(0))
        self.run_start = self.counter.step_start()
        # the program counts the overruns of the waits after its step UNCOUNTED_STEPS + 1 only: the
        # start of that step is dated too, as the end of what its count leaves out
        deadline = time.monotonic() + 30  # a program that stops stepping fails the step start's wait
        while self.counter.read() < UNCOUNTED_STEPS and time.monotonic() < deadline:
            time.sleep(0.005)
        self.counted_from = self.counter.step_start()
        self.log_group()
        second = "mode 2 with a demand" if self.profile.outputs else "other set points"
        self.doing = "set points, mode 1"
        self.set_points(self.doing, 0, self.profile.first)
        self.doing = second
        self.set_points(second, 1, self.profile.second)
        self.reached_window = True  # the steps lost are counted to just before the pause
        self.doing = "parameter change"
        self.parameter_change(0, -1.5)
        self.finish()

    def finish(self):
        """The session's end, run to its end once begun (SIGINT is not taken in it): the logged
        file closed and checked, the target paused and reset, the program's end."""
        self.stoppable = False
        self.ending = True
        self.doing = "the session's end"
        if self.log_asked is not None and not self.mat_read:
            self.mat_read = True
            self.read_mat()
        if self.ran and not self.paused:
            if self.reached_window and self.interrupted is None:
                self.count_window()
            self.paused = self.command("pause", self.link.pause, 7)
        self.link.reset()
        self.stage("reset", self.link.wait_closed(30), "the target closed its links")
        try:
            self.exit_code = self.loader.wait(30)
        except subprocess.TimeoutExpired:
            self.loader.kill()
            self.exit_code = self.loader.wait()
        self.stage("program ended", self.exit_code == 0, "loader exit %d" % self.exit_code)

    def end(self):
        if self.stolen:
            self.stolen.stop()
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
        # and its count of the steps its late steps lost (from the run: none is lost while paused)
        reports = re.findall(r"Total of (\d+) steps? lost to late steps", log[run:]) if run >= 0 else []
        program_lost = int(reports[-1]) if reports else None
        steps = re.findall(r"\[(\d+)\]: Reset", log)
        left_shm = [n for n in os.listdir("/dev/shm") if self.profile.model in n or n == "XELORT"]
        left_checkout = subprocess.run(
            ["find", CHECKOUT, "-path", os.path.join(CHECKOUT, "build"), "-prune", "-o", "-path",
             os.path.join(CHECKOUT, ".git"), "-prune", "-o", "-newermt", "@%f" % marker, "-type", "f", "-print"],
            capture_output=True, text=True).stdout.split()
        if self.window:
            self.steps_on_time(program_lost)
        if self.run_start:
            stolen = "; during the run " + self.stolen.text() if self.stolen else ""
            self.stage("overruns", overruns == 0, ("total %d" % overruns if overruns is not None else
                                                   "the program reported no overrun count") + stolen)
        self.stage("nothing left in /dev/shm", not left_shm, " ".join(left_shm))
        self.stage("nothing left in the checkout", not left_checkout, " ".join(left_checkout))
        failed = [n for n, ok in self.stages if not ok]
        print()
        print("Summary of %s's session" % self.profile.label)
        print("  stages:        %d ok, %d failed%s" % (len(self.stages) - len(failed), len(failed),
                                                       (" (" + ", ".join(failed) + ")") if failed else ""))
        print("  steps run:     %s" % ("%s (the program's own count: every step from the run to the pause)"
                                       % steps[-1] if steps else "unknown"))
        print("  overrun total: %s" % ("%d (the program's own count, one a late step, from its step %d to the pause)"
                                       % (overruns, UNCOUNTED_STEPS + 1) if overruns is not None else "unknown"))
        if self.stolen:
            print("  stolen time:   %s (a virtual machine's hypervisor stops its CPUs: a step lost then "
                  "is still lost, this only says what happened meanwhile)" % self.stolen.text())
        if self.window:
            print("  steps lost:    %d (by the clock: %d counted in the %.1f s from the run to the pause, "
                  "%d expected%s)" % (max(self.steps_lost, 0), *self.window, self.uncounted_text()))
        else:
            print("  steps lost:    %s" % ("not counted (interrupted)" if self.interrupted else "unknown"))
        print("  program lost:  %s" % ("%d (the program's own count of steps lost: the deadlines its late steps "
                                       "passed over, from the run to the pause)" % program_lost
                                       if program_lost is not None else "unknown"))
        print("  final state:   %s" % ("reset, program ended with 0" if self.exit_code == 0 else
                                        "program ended with %s" % self.exit_code))
        if self.mat_shape:
            mat_ok = ("MAT-file", True) in self.stages
            print("  MAT-file:      %s (%d rows, %d columns%s)" % (
                self.mat, *self.mat_shape, ": one a logged step" if mat_ok else "; its stage FAILED, see above"))
        else:
            print("  MAT-file:      %s (not read)" % self.mat)
        if self.interrupted is not None:
            print("  interrupted:   by SIGINT during %s; the session ended in order" % self.interrupted)
        self.failed = failed


def interrupted_early(signum, frame):
    hs.ignore_sigint()  # the machine's forwarded copies
    print("mpc_session.py: interrupted (SIGINT) before the session began: nothing was started", flush=True)
    sys.exit(130)


def main(argv):
    signal.signal(signal.SIGINT, interrupted_early)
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
    hs.ignore_sigint()  # the session has ended
    print("  run files:     %s" % work)
    if s.interrupted is not None:
        return 130
    return 1 if s.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
