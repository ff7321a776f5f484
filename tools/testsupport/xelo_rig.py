"""Several machines inside one test's machine (xelo_machine): each rig
machine is a network and a mount namespace of its own (its own /dev/shm, its
loopback up) held by one process, and reaches the others through a veth pair
to a bridge in the test's own network namespace, where the controller
stand-in listens. The programs of a machine run in its namespaces (their
process ids stay the test's), and its memories are read through
/proc/<pid>/root/dev/shm.

    with Rig() as rig:
        a, b = rig.machine("rt1"), rig.machine("rt2")
        a.popen([...]), a.shm(), a.address, rig.bridge_address
        rig.loss(b, 20)                               # nftables, b's outgoing UDP (100: all)
        rig.impair(b, dup=30, delay="2+2", nofifo=True)  # wirefilter between taps

Loss is dropped by nftables on the rig's bridges; duplication, delay
and reordering come from wirefilter (vde2) between two taps spliced into the
machine's link (the machine's veth on a bridge of its own with tap A, tap B on
the rig's bridge), so every frame keeps its addresses: no user-space relay.

Hazards: it must run in a network namespace of the test's own (it refuses
one that has other interfaces than lo); every namespace, link, tap, switch
and filter is removed on leaving the block, on every path, and with the
test's machine at the latest.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import time

SUBNET = "10.231.0"
BRIDGE = "xrig0"


def _run(cmd, ns_pid=None, check=True):
    if ns_pid is not None:
        cmd = ["nsenter", "--target", str(ns_pid), "--net", "--mount", "--"] + cmd
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(cmd), (r.stderr or r.stdout).strip()))
    return r


def interfaces(ns_pid=None):
    out = _run(["ip", "-o", "link", "show"], ns_pid).stdout
    return [line.split(":")[1].strip().split("@")[0] for line in out.splitlines() if ":" in line]


class Machine:
    """One rig machine: `pid` holds its namespaces; `address` is its eth0's."""

    def __init__(self, rig, name, index):
        self.rig, self.name, self.index = rig, name, index
        self.address = "%s.%d" % (SUBNET, index)
        self.veth = "xv%d" % index  # the rig's end of its link
        self.holder = None
        self.impairment = []  # processes of its wirefilter splice

    @property
    def pid(self):
        return self.holder.pid

    def start(self):
        script = ("mount -t tmpfs -o mode=1777 xelo_rig /dev/shm && ip link set lo up && echo ready && "
                  "exec sleep infinity")
        self.holder = subprocess.Popen(["unshare", "--net", "--mount", "--propagation", "private", "--",
                                        "sh", "-c", script], stdout=subprocess.PIPE, text=True)
        if self.holder.stdout.readline().strip() != "ready":
            raise RuntimeError("rig machine %s did not start" % self.name)
        _run(["ip", "link", "add", self.veth, "type", "veth", "peer", "name", "eth0", "netns", str(self.pid)])
        _run(["ip", "link", "set", self.veth, "master", BRIDGE, "up"])
        _run(["ip", "addr", "add", self.address + "/24", "dev", "eth0"], self.pid)
        _run(["ip", "link", "set", "eth0", "up"], self.pid)

    def popen(self, argv, **kw):
        """A process of this machine (nsenter execs it: its pid is the program's)."""
        return subprocess.Popen(["nsenter", "--target", str(self.pid), "--net", "--mount", "--"] + list(argv), **kw)

    def run(self, argv, **kw):
        kw.setdefault("capture_output", True)
        kw.setdefault("text", True)
        kw.setdefault("timeout", 30)
        return subprocess.run(["nsenter", "--target", str(self.pid), "--net", "--mount", "--"] + list(argv), **kw)

    def shm_dir(self):
        return "/proc/%d/root/dev/shm" % self.pid

    def shm(self):
        """The names in this machine's /dev/shm."""
        return sorted(os.listdir(self.shm_dir()))

    def stop(self):
        for p in self.impairment:
            _kill_group(p)
        self.impairment = []
        if self.holder and self.holder.poll() is None:
            self.holder.kill()
        if self.holder:
            self.holder.wait()
            self.holder.stdout.close()


def _kill_group(p):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    p.wait()


class Rig:
    def __init__(self):
        self.machines = []
        self.bridge_address = SUBNET + ".254"
        self._tmp = None

    def __enter__(self):
        extra = [i for i in interfaces() if i != "lo"]
        if extra:
            raise RuntimeError("the rig needs a network namespace of the test's own (found %s)" % ", ".join(extra))
        self._tmp = tempfile.mkdtemp(prefix="xelo_rig_")
        try:
            _run(["ip", "link", "add", BRIDGE, "type", "bridge"])
            _run(["ip", "addr", "add", self.bridge_address + "/24", "dev", BRIDGE])
            _run(["ip", "link", "set", BRIDGE, "up"])
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def machine(self, name):
        m = Machine(self, name, len(self.machines) + 1)
        self.machines.append(m)
        m.start()
        return m

    def loss(self, machine, percent):
        """Drops percent % of the UDP datagrams the machine sends (nftables on the rig's bridges:
        the sender sees no failure, the datagram is lost on the way); 100 drops every one."""
        sample = "" if percent >= 100 else "numgen random mod 100 < %d " % int(percent)
        rules = ("table bridge xelo_loss%d {\n chain lossy {\n  type filter hook forward priority 0; policy accept;\n"
                 "  iifname \"%s\" meta l4proto udp %sdrop\n }\n}\n"
                 % (machine.index, machine.veth, sample))
        r = subprocess.run(["nft", "-f", "-"], input=rules, capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise RuntimeError("nft: " + r.stderr.strip())

    def impair(self, machine, dup=0, delay=None, nofifo=False):
        """Splices wirefilter into the machine's link: dup % duplicated frames, delay "MS[+JITTER]"
        each way, and with nofifo frames may overtake each other."""
        if machine.impairment:
            raise RuntimeError("machine %s is impaired already" % machine.name)
        i = machine.index
        own, tap_a, tap_b = "xb%d" % i, "xa%d" % i, "xt%d" % i
        sock = os.path.join(self._tmp, "switch%d" % i)
        _run(["ip", "link", "add", own, "type", "bridge"])
        _run(["ip", "link", "set", own, "up"])
        _run(["ip", "tuntap", "add", tap_a, "mode", "tap"])
        _run(["ip", "tuntap", "add", tap_b, "mode", "tap"])
        _run(["ip", "link", "set", machine.veth, "master", own])
        _run(["ip", "link", "set", tap_a, "master", own, "up"])
        _run(["ip", "link", "set", tap_b, "master", BRIDGE, "up"])
        log = open(os.path.join(self._tmp, "impair%d.log" % i), "w")
        switch = subprocess.Popen(["sh", "-c", "sleep infinity | exec vde_switch --hub --tap %s --sock %s"
                                   % (tap_a, sock)], stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                  start_new_session=True)
        machine.impairment.append(switch)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(sock, "ctl")):
            if switch.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("vde_switch did not start")
            time.sleep(0.02)
        opts = []
        if dup:
            opts += ["-D", str(dup)]
        if delay:
            opts += ["-d", str(delay)]
        if nofifo:
            opts += ["-N"]
        wf = subprocess.Popen(["sh", "-c", "sleep infinity | exec wirefilter -v %s:tap://%s %s"
                               % (sock, tap_b, " ".join(opts))], stdin=subprocess.DEVNULL, stdout=log,
                              stderr=log, start_new_session=True)
        machine.impairment.append(wf)
        log.close()
        time.sleep(0.3)
        if wf.poll() is not None:
            raise RuntimeError("wirefilter ended at once")

    def __exit__(self, *exc):
        for m in self.machines:
            m.stop()
        for name in interfaces():
            if name != "lo":
                _run(["ip", "link", "del", name], check=False)
        _run(["nft", "flush", "ruleset"], check=False)
        self.machines = []
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
        return False
