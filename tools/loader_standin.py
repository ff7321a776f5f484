#!/usr/bin/env python3
"""Stand-in for the node's loading process: starts the target programs of a
model's subsystems with the environment and the six arguments they expect,
waits for them and forwards SIGTERM (and SIGINT, SIGHUP) to them.

Environment given to every program (on top of the loader's own and --env):
  OriginalModelName, OriginalModelPath, LastLoaderMachineName;
  the node map: nODE_mAP_lOG_nAME (logical node and host name pairs, the
  master first), nODE_mAP_lOG_sUBsYSnAME (node and subsystem name),
  nODE_mAP_lOG_eXEnAME (node and executable name), nODE_mAP_nAME_iPaDDR (host
  name and dotted IPv4 address).
Arguments of each program: step in seconds, logical node, instance id, master
flag (1 for the first subsystem, else 0), simulation mode, "host:port" of the
controller. With --start-controller the loader starts controller_standin.py
of its own directory for the number of subsystems and passes its address
(it listens on --controller-host, 127.0.0.1 by default). With --netns
HOST=PID the programs of HOST run in the network and mount namespaces of
process PID (a machine of the test rig, tools/testsupport/xelo_rig.py); their
process ids are the loader's children's as without it. --host-env
HOST:NAME=VALUE sets NAME for the programs of HOST only (after --env), so
each machine of a rig can get its own device settings.

Each program's end is reported as it happens, with its exit status; once
every target program has ended, a controller stand-in still running is
stopped and the loader ends at once. Exit status: 0 when every program (and
the controller stand-in, unless the loader stopped it) ended with 0;
otherwise the first failing one's status (128 + n after signal n); 124
after --timeout, when the programs were stopped.

Usage: loader_standin.py --model NAME (--controller HOST:PORT | --start-controller)
       --subsystem NODE:HOST:PROGRAM[:SUBSYSTEM[:EXECUTABLE]] ... [--step S]
       [--mode M] [--instance I] [--ip HOST=ADDR] [--env NAME=VALUE]
       [--model-path P] [--loader-machine M] [--workdir D] [--timeout S]
       [--controller-option OPT ...] [--controller-host ADDR] [--netns HOST=PID ...]
       [--host-env HOST:NAME=VALUE ...]
"""

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def parse_subsystem(text):
    parts = text.split(":")
    if len(parts) < 3:
        raise argparse.ArgumentTypeError("NODE:HOST:PROGRAM[:SUBSYSTEM[:EXECUTABLE]] expected, not %r" % text)
    node = int(parts[0])
    if not 1 <= node <= 22:
        raise argparse.ArgumentTypeError("logical node %d is not 1 to 22" % node)
    program = parts[2]
    subsys = parts[3] if len(parts) > 3 and parts[3] else None  # default: sm_NODE for the master, else ss_NODE
    exe = parts[4] if len(parts) > 4 and parts[4] else os.path.basename(program)
    return {"node": node, "host": parts[1], "program": program, "subsys": subsys, "exe": exe}


def node_map(subsystems, ips):
    hosts = []
    for s in subsystems:
        if s["host"] not in hosts:
            hosts.append(s["host"])
    return {
        "nODE_mAP_lOG_nAME": " ".join("%d %s" % (s["node"], s["host"]) for s in subsystems),
        "nODE_mAP_lOG_sUBsYSnAME": " ".join("%d %s" % (s["node"], s["subsys"]) for s in subsystems),
        "nODE_mAP_lOG_eXEnAME": " ".join("%d %s" % (s["node"], s["exe"]) for s in subsystems),
        "nODE_mAP_nAME_iPaDDR": " ".join("%s %s" % (h, ips.get(h, "127.0.0.1")) for h in hosts),
    }


class Loader:
    def __init__(self, args):
        self.args = args
        self.children = []     # (name, Popen)
        self.controller = None
        self.signalled = None
        self.netns = dict(kv.split("=", 1) for kv in args.netns)
        self.host_env = {}     # host -> {name: value}
        for text in args.host_env:
            host, _, kv = text.partition(":")
            name, _, value = kv.partition("=")
            self.host_env.setdefault(host, {})[name] = value

    def log(self, text):
        sys.stderr.write("loader stand-in: %s\n" % text)
        sys.stderr.flush()

    def forward(self, sig, _frame):
        self.signalled = sig
        for _, p in self.children + ([("controller", self.controller)] if self.controller else []):
            if p.poll() is None:
                try:
                    p.send_signal(sig)
                except ProcessLookupError:
                    pass

    def start_controller(self, count, tmpdir):
        port_file = os.path.join(tmpdir, "controller.port")
        host = self.args.controller_host
        cmd = [sys.executable, os.path.join(HERE, "controller_standin.py"), "--subsystems", str(count),
               "--port-file", port_file, "--listen", host + ":0"] + self.args.controller_option
        self.controller = subprocess.Popen(cmd)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if self.controller.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("loader stand-in: the controller stand-in did not start")
            time.sleep(0.02)
        with open(port_file) as f:
            return "%s:%s" % (host, f.read().strip())

    def run(self):
        a = self.args
        env = dict(os.environ)
        env["OriginalModelName"] = a.model
        env["OriginalModelPath"] = a.model_path if a.model_path is not None else os.getcwd()
        env["LastLoaderMachineName"] = a.loader_machine or socket.gethostname()
        ips = dict(kv.split("=", 1) for kv in a.ip)
        env.update(node_map(a.subsystem, ips))
        for kv in a.env:
            name, _, value = kv.partition("=")
            env[name] = value
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self.forward)

        with tempfile.TemporaryDirectory(prefix="loader_standin.") as tmpdir:
            address = a.controller or self.start_controller(len(a.subsystem), tmpdir)
            for i, s in enumerate(a.subsystem):
                argv = [s["program"], a.step, str(s["node"]), str(a.instance), "1" if i == 0 else "0", str(a.mode),
                        address]
                self.log("starting node %d: %s" % (s["node"], " ".join(argv)))
                ns = self.netns.get(s["host"])
                if ns:  # nsenter execs the program: the child's pid is the program's
                    argv = ["nsenter", "--target", ns, "--net", "--mount", "--"] + argv
                own = dict(env, **self.host_env.get(s["host"], {}))
                self.children.append(("node %d" % s["node"], subprocess.Popen(argv, env=own, cwd=a.workdir)))
            return self.wait()

    def wait(self):
        """Waits for the programs: each one's end is reported as it happens. Once every target
        program has ended, a controller stand-in still waiting for them is stopped (its status
        then does not count) and the status is returned at once."""
        deadline = time.monotonic() + self.args.timeout if self.args.timeout else None
        procs = self.children + ([("controller", self.controller)] if self.controller else [])
        timed_out = stopped_controller = False
        kill_at = None
        reported = set()
        while True:
            for name, p in procs:
                if name not in reported and p.poll() is not None:
                    reported.add(name)
                    self.log("%s ended with %d" % (name, self.status(p)))
            if len(reported) == len(procs):
                break
            now = time.monotonic()
            if not stopped_controller and not timed_out and all(p.poll() is not None for _, p in self.children):
                stopped_controller = True  # nothing is left for it to wait for
                self.log("every program has ended: stopping the controller stand-in")
                self.stop(self.controller)
                kill_at = now + 5
            elif deadline and now > deadline and not timed_out and not stopped_controller:
                timed_out = True
                self.log("time-out: stopping every program")
                self.forward(signal.SIGTERM, None)
                kill_at = now + 5
            elif kill_at and now > kill_at:
                for _, p in procs:
                    if p.poll() is None:
                        p.kill()
            time.sleep(0.05)
        first = 0
        for name, p in procs:
            rc = self.status(p)
            if rc and not first and not (stopped_controller and p is self.controller):
                first = rc
        return 124 if timed_out else first

    @staticmethod
    def status(p):
        return p.returncode if p.returncode >= 0 else 128 - p.returncode

    @staticmethod
    def stop(p):
        if p is not None and p.poll() is None:
            try:
                p.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                pass


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--model", required=True, help="OriginalModelName")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--controller", help="HOST:PORT of the controller, the sixth argument")
    where.add_argument("--start-controller", action="store_true", help="start controller_standin.py")
    p.add_argument("--subsystem", action="append", required=True, type=parse_subsystem,
                   help="NODE:HOST:PROGRAM[:SUBSYSTEM[:EXECUTABLE]]; the first is the master")
    p.add_argument("--step", default="0.1", help="calculation step in seconds (default 0.1)")
    p.add_argument("--mode", type=int, default=1, help="simulation mode (default 1)")
    p.add_argument("--instance", type=int, default=1, help="instance id (default 1)")
    p.add_argument("--ip", action="append", default=[], help="HOST=ADDR (default 127.0.0.1 for every host)")
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for every program")
    p.add_argument("--model-path", help="OriginalModelPath (default: the working directory)")
    p.add_argument("--loader-machine", help="LastLoaderMachineName (default: this host's name)")
    p.add_argument("--workdir", help="working directory of the programs")
    p.add_argument("--timeout", type=float, default=0, help="stop everything after this many seconds")
    p.add_argument("--controller-option", action="append", default=[],
                   help="option passed to the controller stand-in (repeat; e.g. --controller-option=--record=F)")
    p.add_argument("--controller-host", default="127.0.0.1",
                   help="address the started controller stand-in listens on (default 127.0.0.1)")
    p.add_argument("--netns", action="append", default=[],
                   help="HOST=PID: run HOST's programs in the network and mount namespaces of process PID")
    p.add_argument("--host-env", action="append", default=[],
                   help="HOST:NAME=VALUE: NAME for the programs of HOST only (repeat)")
    args = p.parse_args(argv)
    for text in args.host_env:
        host, _, kv = text.partition(":")
        name, eq, _ = kv.partition("=")
        if not host or not name or not eq:
            p.error("--host-env HOST:NAME=VALUE expected, not %r" % text)
    for kv in args.netns:
        host, _, pid = kv.partition("=")
        if not host or not pid.isdigit():
            p.error("--netns HOST=PID expected, not %r" % kv)
    for i, s in enumerate(args.subsystem):
        if s["subsys"] is None:
            s["subsys"] = ("sm_%d" if i == 0 else "ss_%d") % s["node"]
    nodes = [s["node"] for s in args.subsystem]
    if len(set(nodes)) != len(nodes):
        p.error("a logical node is listed twice")
    return Loader(args).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
