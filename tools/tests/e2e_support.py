"""Shared set-up of the end-to-end tests: a target program started by the
loader stand-in with the controller stand-in (real time paced by the
operating-system clock), the watchdog stand-in installed under a private
installation root, and the host stand-in connected to both links.

    with Target(program, watchdog, env={"SNAPSHOT": "OFF"}) as t:
        t.link.send_command(...)   # host_standin.HostLink
        t.pid, t.workdir
    t.output   # the loader's output after the stop (SIGTERM)

With attach=False only the program's pid and its two ports (t.ports) are
found; the test connects its hosts itself. Targets that run side by side in
one machine take distinct instance ids.
workdir= names an existing directory to run the program in (its system log,
its step-0 snapshot); by default it runs in the test's temporary directory.
"""
import glob
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import host_standin  # noqa: E402


def shm_entries(text):
    return [n for n in os.listdir("/dev/shm") if text in n]


def step_counter(pid):
    """The step counter of the program's real-time memory (RT_<model>_<pid>), as the watchdog
    reads it; None while it has none."""
    names = [n for n in os.listdir("/dev/shm") if n.startswith("RT_") and n.endswith("_%d" % pid)]
    try:
        with open(os.path.join("/dev/shm", names[0]), "rb") as f:
            f.seek(2876)
            return struct.unpack("<d", f.read(8))[0]
    except (IndexError, OSError, struct.error):
        return None


def install_root(tmp, watchdog):
    """A private installation root in tmp with the watchdog stand-in as its
    common/bin/watchdog; the root's path."""
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "common", "bin"))
    os.symlink(watchdog, os.path.join(root, "common", "bin", "watchdog"))
    return root


def loader_command(model, record, root, step, mode, workdir, timeout, env):
    """The loader stand-in's command line for model: the controller stand-in
    started and recording into record, the installation root, step size,
    simulation mode, working directory and time limit, and the variables env.
    The caller adds the subsystems."""
    cmd = [sys.executable, os.path.join(TOOLS, "loader_standin.py"), "--model", model,
           "--start-controller", "--controller-option=--record=" + record,
           "--step", str(step), "--mode", str(mode), "--workdir", workdir,
           "--env", "QNXNTO_XELORT_ROOT=" + root + "/", "--timeout", str(timeout)]
    for k, v in env.items():
        cmd += ["--env", "%s=%s" % (k, v)]
    return cmd


def finish_loader(loader, timeout):
    """Waits up to timeout s for the loader to end (then kills it); its output."""
    try:
        out, _ = loader.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        loader.kill()
        out, _ = loader.communicate()
    return out or ""


def messages_since(link, since):
    """The texts of the target's messages (client 0) from position `since` on."""
    out = []
    for m in link.frames()[since:]:
        if m.client == 0:
            text = m.decoded().get("text")
            if text:
                out.append(text)
    return out


def wait_file_closed(link, since, timeout=15):
    """The target's "Close file done" message from position `since` on (a MAT-file's header
    counts the columns of every frame written while the file is open: only this message says
    it is closed), or None after timeout s."""
    m = link.wait_for(lambda m: m.client == 0 and "Close file done" in (m.decoded().get("text") or ""),
                      timeout=timeout, since=since)
    return m.decoded().get("text") if m else None


CONTROLS = "\r\n\t\x7f\x1b\x01"  # CR, LF, TAB, DEL, ESC and 0x01 in each kind of host text


def forged(lines):
    """The lines in which the host's text "x<control>FORGED..." is not shown as "x?FORGED..."
    behind the target's own words (a control character passed raw, or a line that begins
    with the host's text)."""
    bad = []
    for line in lines:
        i = line.find("FORGED")
        while i >= 0:
            if i < 2 or line[i - 2:i] != "x?" or not line[:i - 2].strip():
                bad.append(line)
                break
            i = line.find("FORGED", i + 1)
    return bad


def message_lines(link, since):
    """The lines of the target's messages from position `since` on, split where a terminal would."""
    out = []
    for text in messages_since(link, since):
        out += [line for line in text.replace("\r", "\n").split("\n") if line]
    return out


def loader_child(loader, timeout=20):
    """The pid of the program the loader started; RuntimeError (with the
    loader's output) when the loader ends first or none comes within timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        if loader.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError("the loader did not start the program:\n" + loader.stdout.read())
        out = subprocess.run(["pgrep", "-P", str(loader.pid)], capture_output=True, text=True)
        if out.stdout.split():
            return int(out.stdout.split()[0])
        time.sleep(0.05)


def model_log(directory, model):
    """The text of model's system log in directory ("" while there is none)."""
    for name in os.listdir(directory):
        if name.startswith(model) and name.endswith(".log"):
            with open(os.path.join(directory, name), errors="replace") as f:
                return f.read()
    return ""


def end_loader(loader, tmp, failed):
    """Ends the loader (SIGTERM, then at most 30 s); when failed, its output
    and the logs' tails go to stderr; tmp is removed unless XELO_KEEP_E2E is
    set. The loader's output."""
    output = ""
    try:
        if loader.poll() is None:
            loader.send_signal(signal.SIGTERM)
        output = finish_loader(loader, 30)
        if failed:
            sys.stderr.write("--- the loader's output ---\n%s\n%s\n" % (output, log_tails(tmp)))
    finally:
        if not os.environ.get("XELO_KEEP_E2E"):
            shutil.rmtree(tmp, ignore_errors=True)
    return output


def log_lines(directory):
    """The lines of the system log(s) in directory, split where a terminal would."""
    out = []
    for name in sorted(os.listdir(directory)):
        if name.endswith(".log"):
            with open(os.path.join(directory, name), "rb") as f:
                out += f.read().decode("utf-8", "replace").replace("\r", "\n").split("\n")
    return out


def log_text(workdir):
    """The text of the system log(s) in workdir."""
    text = ""
    for name in sorted(glob.glob(os.path.join(workdir, "*.log"))):
        with open(name, errors="replace") as f:
            text += f.read()
    return text


def wait_log(workdir, since, text, timeout=10.0):
    """True once text stands in the system log after offset since, within timeout s (the log
    is written a little after the host has the same line)."""
    deadline = time.monotonic() + timeout
    while text not in log_text(workdir)[since:]:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def fill(directory):
    """Fills the file system of directory up to its last byte; the filler's path."""
    filler = os.path.join(directory, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666)
    try:
        n = 65536
        while n > 0:
            try:
                os.write(fd, b"\0" * n)
            except OSError:
                n //= 2
    finally:
        os.close(fd)
    return filler


def log_tails(directory, lines=80):
    """The last lines of every log file under directory (for a failing test's message)."""
    out = []
    for root, _, files in os.walk(directory):
        for name in sorted(files):
            if name.endswith(".log"):
                with open(os.path.join(root, name), errors="replace") as f:
                    out.append("--- %s (last %d lines) ---\n%s" % (name, lines, "".join(f.readlines()[-lines:])))
    return "\n".join(out)


class Target:
    def __init__(self, program, watchdog, env=None, step=0.1, mode=2, model="xelotest", timeout=90,
                 wait_loop=True, link_options=None, attach=True, instance=1, workdir=None):
        self.program, self.watchdog = program, watchdog
        self.env = dict(env or {})
        self.env.setdefault("WATCHDOG", "5000")
        self.step, self.mode, self.model, self.timeout = step, mode, model, timeout
        self.wait_loop = wait_loop
        self.attach, self.instance = attach, instance
        self.ports = None
        self.link_options = link_options or {}
        self.loader = self.link = self.pid = None
        self.output = ""
        self.events = []  # the host link's events, with their times since the attach
        self.workdir = self.root = self.record = None
        self._given_workdir = workdir
        self._tmp = None

    def __enter__(self):
        self._tmp = tempfile.mkdtemp(prefix="xelo_e2e_")
        self.workdir = self._given_workdir or self._tmp
        self.root = install_root(self._tmp, self.watchdog)
        self.record = os.path.join(self._tmp, "controller.jsonl")
        cmd = loader_command(self.model, self.record, self.root, self.step, self.mode, self.workdir, self.timeout,
                             self.env)
        cmd += ["--subsystem", "1:rt1:" + self.program, "--instance", str(self.instance)]
        self.loader = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            self._attach()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _attach(self):
        pattern = "%s %s 1 %d 1 %d" % (self.program, self.step, self.instance, self.mode)
        deadline = time.monotonic() + 20
        while self.pid is None and time.monotonic() < deadline:
            if self.loader.poll() is not None:
                raise RuntimeError("the loader ended early:\n" + self.loader.stdout.read())
            out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True)
            pids = [int(p) for p in out.stdout.split()]
            self.pid = pids[0] if pids else None
            time.sleep(0.05)
        if self.pid is None:
            raise RuntimeError("the loader did not start the program")
        recv, send = self.ports = host_standin.find_registry_ports(pid=self.pid, timeout=30)
        if not self.attach:
            return
        options = dict(self.link_options)
        given = options.get("on_event")
        started = time.monotonic()

        def record(text):
            self.events.append("%7.3f s  %s" % (time.monotonic() - started, text))
            if given:
                given(text)
        options["on_event"] = record
        self.link = host_standin.HostLink(**options)
        self.link.connect(recv, send, timeout=20)
        if self.wait_loop and not self.link.wait_notification(20, timeout=20):
            raise RuntimeError("the step loop did not start")

    def stop(self):
        """SIGTERM to the loader (forwarded to the program); returns its output."""
        if self.loader and self.loader.poll() is None:
            self.loader.send_signal(signal.SIGTERM)
            self.output += finish_loader(self.loader, 30)
        return self.output

    def __exit__(self, *exc):
        try:
            self.stop()
            if exc and exc[0] is not None:
                # a failing test: what the host link saw and what the target printed and logged
                sys.stderr.write("--- host link events ---\n%s\n--- target output ---\n%s\n"
                                 % ("\n".join(self.events), self.output))
                sys.stderr.write(log_tails(self.workdir) + "\n")
        finally:
            if self.link:
                self.link.close()
            if self.loader and self.loader.poll() is None:
                self.loader.kill()
                self.loader.wait()
            if self._tmp and not os.environ.get("XELO_KEEP_E2E"):
                shutil.rmtree(self._tmp, ignore_errors=True)
        return False
