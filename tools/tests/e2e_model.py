"""Shared set-up of the end-to-end tests of models of several subsystems: the
target programs started by the loader stand-in with the controller stand-in
(recording the exchange), each program reached by a host stand-in of its
own; on one machine, or on the machines of a test rig (xelo_rig), where each
host of the node map is a rig machine and the controller listens on the
rig's bridge.

    with Model([(1, "rt1", master), (2, "rt1", one)], watchdog, env={...}) as m:
        m.links[1].send_command(...)   # host_standin.HostLink of node 1
        m.pids[2], m.shm("rt1"), m.records()   # the controller's log, decoded
    m.output   # the loader's output after the stop
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, TOOLS)
import host_standin  # noqa: E402
from e2e_support import finish_loader, install_root, loader_command  # noqa: E402


class Model:
    def __init__(self, subsystems, watchdog, env=None, step=0.001, mode=2, model="xelolien", timeout=120,
                 rig=None, machines=None, attach=True, wait_loop=True, controller_options=(), host_env=None):
        self.subsystems = list(subsystems)  # (node, host, program)
        self.watchdog, self.env = watchdog, dict(env or {})
        self.env.setdefault("WATCHDOG", "5000")
        self.step, self.mode, self.model, self.timeout = step, mode, model, timeout
        self.rig, self.machines = rig, dict(machines or {})  # host -> xelo_rig.Machine
        self.attach, self.wait_loop = attach, wait_loop
        self.controller_options = list(controller_options)
        self.host_env = dict(host_env or {})  # host -> {name: value} for that machine's programs only
        self.loader = None
        self.pids, self.links = {}, {}
        self.output = ""
        self._tmp = self.record = self.root = None

    def shm_dir(self, host):
        m = self.machines.get(host)
        return m.shm_dir() if m else "/dev/shm"

    def shm(self, host):
        return sorted(os.listdir(self.shm_dir(host)))

    def address(self, host):
        m = self.machines.get(host)
        return m.address if m else "127.0.0.1"

    def __enter__(self):
        self._tmp = tempfile.mkdtemp(prefix="xelo_e2e_model_")
        self.root = install_root(self._tmp, self.watchdog)
        self.record = os.path.join(self._tmp, "controller.jsonl")
        cmd = loader_command(self.model, self.record, self.root, self.step, self.mode, self._tmp, self.timeout,
                             self.env)
        for o in self.controller_options:
            cmd.append("--controller-option=" + o)
        for node, host, program in self.subsystems:
            cmd += ["--subsystem", "%d:%s:%s" % (node, host, program)]
        for host, m in self.machines.items():
            cmd += ["--netns", "%s=%d" % (host, m.pid), "--ip", "%s=%s" % (host, m.address)]
        if self.rig:
            cmd += ["--controller-host", self.rig.bridge_address]
        for host, values in self.host_env.items():
            for k, v in values.items():
                cmd += ["--host-env", "%s:%s=%s" % (host, k, v)]
        self.loader = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            self._find()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _find(self):
        deadline = time.monotonic() + 30
        for i, (node, host, program) in enumerate(self.subsystems):
            pattern = "%s %s %d 1 %d %d" % (program, self.step, node, 1 if i == 0 else 0, self.mode)
            while node not in self.pids:
                if self.loader.poll() is not None:
                    raise RuntimeError("the loader ended early:\n" + self.loader.stdout.read())
                if time.monotonic() > deadline:
                    raise RuntimeError("the loader did not start node %d" % node)
                out = subprocess.run(["pgrep", "-f", pattern], capture_output=True, text=True)
                pids = [int(p) for p in out.stdout.split() if int(p) != self.loader.pid]
                pids = [p for p in pids if _cmdline(p)[:1] == [program]]
                if pids:
                    self.pids[node] = pids[0]
                else:
                    time.sleep(0.05)
        if not self.attach:
            return
        for node, host, _ in self.subsystems:
            recv, send = host_standin.find_registry_ports(
                path=os.path.join(self.shm_dir(host), "XELORT"), pid=self.pids[node], timeout=30)
            link = host_standin.HostLink()
            link.connect(recv, send, host=self.address(host), timeout=20)
            self.links[node] = link
        if self.wait_loop:
            for node, link in self.links.items():
                if not link.wait_notification(20, timeout=30):
                    raise RuntimeError("the step loop of node %d did not start" % node)

    def texts(self, node):
        """Everything node's program sent its host, as text (its printed lines among it)."""
        link = self.links.get(node)
        if not link:
            return ""
        with link._cond:
            data = b"".join(m.data for m in link._messages)
        return data.decode("latin-1")

    def records(self):
        """The controller's log: one dict per message (dir, node, code, data bytes)."""
        out = []
        with open(self.record) as f:
            for line in f:
                r = json.loads(line)
                r["bytes"] = bytes.fromhex(r.get("hex", ""))
                out.append(r)
        return out

    def stop(self):
        """SIGTERM to the loader (forwarded to every program); returns its output."""
        if self.loader and self.loader.poll() is None:
            self.loader.send_signal(signal.SIGTERM)
        return self.wait()

    def wait(self, timeout=60):
        if self.loader:
            self.output += finish_loader(self.loader, timeout)
        return self.output

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            for link in self.links.values():
                link.close()
            if self.loader and self.loader.poll() is None:
                self.loader.kill()
                self.loader.wait()
            if self._tmp and not os.environ.get("XELO_KEEP_E2E"):
                shutil.rmtree(self._tmp, ignore_errors=True)
        return False


def _cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return [a.decode() for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def process_runs(pid):
    """True while process pid exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False
