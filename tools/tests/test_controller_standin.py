#!/usr/bin/env python3
"""Tests of the controller and loader stand-ins, and the decoder of a recorded
controller exchange that the target program's own tests run on what the C++
side sent.

The messages are read and written here by their byte offsets, straight from
the layout tables of the controller connection, apart from the stand-in's
own structures, so that a layout fault on either side shows.

  test_controller_standin.py [-v]                         run the tests
  test_controller_standin.py --decode REC --expect JSON   check a recording
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONTROLLER = os.path.join(TOOLS, "controller_standin.py")
LOADER = os.path.join(TOOLS, "loader_standin.py")


# ---- byte access by offset (little-endian) ----
def u16(b, at):
    return b[at] | (b[at + 1] << 8)


def u32(b, at):
    return u16(b, at) | (u16(b, at + 2) << 16)


def w16(v):
    return bytes((v & 0xFF, (v >> 8) & 0xFF))


def w32(v):
    return w16(v & 0xFFFF) + w16((v >> 16) & 0xFFFF)


def header(length, code):
    return w16(length) + bytes((code,)) + b"\xAA\xBB"  # bytes 3-4 are not read: any value


def msg24(node, pid, loader, companion, recv, send):
    return header(23, 24) + w16(node) + w32(pid) + w32(loader) + w32(companion) + w16(recv) + w16(send)


def msg27(node, stage, data):
    return header(11 + len(data), 27) + w16(len(data)) + w16(node) + w16(stage) + data


def msg25(node, udp, status, reserved=b"\0" * 6):
    return header(39, 25) + w16(node) + w16(udp) + reserved + b"".join(w32(w) for w in status)


def words(b, at, n=6):
    return [u32(b, at + 4 * i) for i in range(n)]


def decode_28(m):
    """[(data length, node, stage, data)] of a message 28, checking every bound."""
    assert len(m) >= 7 and u16(m, 0) == len(m) and m[2] == 28, "not a well-formed 28"
    count, at, blocks = u16(m, 5), 7, []
    for _ in range(count):
        assert at + 6 <= len(m), "block head past the end"
        dl = u16(m, at)
        assert at + 6 + dl <= len(m), "block data past the end"
        blocks.append((dl, u16(m, at + 2), u16(m, at + 4), m[at + 6:at + 6 + dl]))
        at += 6 + dl
    return blocks


def decode_26(m):
    assert u16(m, 0) == len(m) and m[2] == 26
    n = u16(m, 5)
    assert len(m) == 7 + 10 * n, "node table of %d bytes for %d entries" % (len(m), n)
    return [(u16(m, 7 + 10 * i), u16(m, 9 + 10 * i), m[11 + 10 * i:17 + 10 * i]) for i in range(n)]


class Client:
    """One subsystem's connection, written from the layout tables."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)

    def send(self, data):
        self.s.sendall(data)

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(out), n))
            out += chunk
        return out

    def recv_msg(self):
        h = self.recv_exact(5)
        return h + self.recv_exact(u16(h, 0) - 5)

    def closed_within(self, seconds):
        self.s.settimeout(seconds)
        try:
            return self.s.recv(1) == b""
        except (ConnectionResetError, BrokenPipeError):
            return True
        except socket.timeout:
            return False

    def close(self):
        self.s.close()


class Standin:
    """The controller stand-in as a child process."""

    def __init__(self, *options):
        self.dir = tempfile.TemporaryDirectory(prefix="ctrl_standin_test.")
        port_file = os.path.join(self.dir.name, "port")
        self.record = os.path.join(self.dir.name, "record.jsonl")
        self.p = subprocess.Popen([sys.executable, CONTROLLER, "--port-file", port_file, "--record", self.record]
                                  + list(options), stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if self.p.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("controller stand-in did not start: %s" % self.p.stderr.read())
            time.sleep(0.01)
        with open(port_file) as f:
            self.port = int(f.read())

    def wait(self, timeout=10):
        try:
            rc = self.p.wait(timeout)
        finally:
            if self.p.poll() is None:
                self.p.kill()
                self.p.wait()
            self.err = self.p.stderr.read()
            self.p.stderr.close()
        return rc

    def cleanup(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
            self.p.stderr.close()
        self.dir.cleanup()


def run_subsystem(port, node, master, slaves, blocks, out):
    """A whole set-up of one subsystem: 24, one 27 per block (None: empty),
    the barrier; the replies go into out[node]."""
    c = Client(port)
    got = {"replies": [], "status": [], "table": None}
    try:
        c.send(msg24(node, 1000 + node, 0x01020304 * node, 2000 + node, 30000 + node, 31000 + node))
        for stage, data in blocks:
            c.send(msg27(node, stage, data or b""))
            got["replies"].append(decode_28(c.recv_msg()))
        status = [node, 2, 3, 4, 5, 6]
        if node == master:
            for _ in slaves:
                m = c.recv_msg()
                assert len(m) == 31 and m[2] == 23
                got["status"].append((u16(m, 5), words(m, 7)))
            c.send(msg25(node, 5000 + node, status, reserved=bytes(range(node, node + 6))))
        else:
            c.send(msg25(node, 5000 + node, status, reserved=bytes(range(node, node + 6))))
            m = c.recv_msg()
            assert len(m) == 31 and m[2] == 23
            got["status"].append((u16(m, 5), words(m, 7)))
        got["table"] = decode_26(c.recv_msg())
    except Exception as e:  # reported by the test
        got["error"] = repr(e)
    finally:
        c.close()
        out[node] = got


class ControllerStandinTest(unittest.TestCase):
    def standin(self, *options):
        s = Standin(*options)
        self.addCleanup(s.cleanup)
        return s

    def test_exchanges_and_barrier_for_one_to_three_subsystems(self):
        for nodes in ([1], [1, 2], [1, 2, 3]):
            with self.subTest(nodes=nodes):
                s = self.standin("--subsystems", str(len(nodes)), "--timeout", "20")
                out, threads = {}, []
                for n in nodes:
                    # a stage-0 block (of length 0 on node 2), an empty block, the stage-1 barrier
                    data = b"" if n == 2 else bytes([n]) * (3 * n)
                    blocks = [(0, data), (0, None), (1, None)]
                    t = threading.Thread(target=run_subsystem, args=(s.port, n, 1, nodes[1:], blocks, out))
                    t.start()
                    threads.append(t)
                for t in threads:
                    t.join(20)
                self.assertEqual(0, s.wait(), s.err if hasattr(s, "err") else "")
                for n in nodes:
                    got = out[n]
                    self.assertNotIn("error", got)
                    first = got["replies"][0]
                    self.assertEqual([(len(b"" if k == 2 else bytes([k]) * (3 * k)), k, 0) for k in nodes],
                                     [b[:3] for b in first])
                    for dl, k, _, data in first:
                        self.assertEqual(b"" if k == 2 else bytes([k]) * (3 * k), data)
                    self.assertEqual([[(0, k, 0, b"") for k in nodes]], got["replies"][1:2])
                    self.assertEqual([(0, k, 1, b"") for k in nodes], got["replies"][2])
                    self.assertEqual([(k, 5000 + k, bytes(range(k, k + 6))) for k in nodes], got["table"])
                    if n == 1:
                        self.assertEqual(sorted((k, [k, 2, 3, 4, 5, 6]) for k in nodes[1:]), sorted(got["status"]))
                    else:
                        self.assertEqual([(1, [1, 2, 3, 4, 5, 6])], got["status"])

    def test_an_early_close_aborts_everyone(self):
        s = self.standin("--subsystems", "3", "--timeout", "20")
        a, b, c = Client(s.port), Client(s.port), Client(s.port)
        b.send(msg24(2, 1, 2, 3, 4, 5))
        c.send(msg24(3, 1, 2, 3, 4, 5))
        c.send(msg27(3, 0, b"abc"))
        a.send(msg24(1, 1, 2, 3, 4, 5))
        a.close()  # before any reply
        self.assertTrue(b.closed_within(30))
        self.assertTrue(c.closed_within(30))
        self.assertEqual(3, s.wait())
        self.assertIn("closed its connection early", s.err)
        b.close()
        c.close()

    def test_the_global_time_out_ends_the_run(self):
        t0 = time.monotonic()  # before the stand-in's start, from which its time-out counts
        s = self.standin("--subsystems", "2", "--timeout", "1")
        a = Client(s.port)
        a.send(msg24(1, 1, 2, 3, 4, 5))
        a.send(msg27(1, 0, b""))
        self.assertTrue(a.closed_within(30), "the run did not end")
        self.assertGreaterEqual(time.monotonic() - t0, 0.9, "before the time-out of 1 s")
        self.assertEqual(4, s.wait())
        a.close()

    def test_a_message_outside_the_protocol_ends_the_run(self):
        for bad in (header(31, 23) + w16(1) + b"\0" * 24,   # a controller's message
                    header(20, 24) + b"\0" * 15,             # a 24 of the wrong length
                    header(3, 27)):                           # a length below the header
            with self.subTest(bad=bad.hex()):
                s = self.standin("--subsystems", "1", "--timeout", "10")
                a = Client(s.port)
                a.send(bad)
                self.assertTrue(a.closed_within(30))
                self.assertEqual(5, s.wait())
                a.close()

    def test_malformed_replies_have_the_promised_layout(self):
        block = b"\x11" * 8

        def one_round(kind):
            s = self.standin("--subsystems", "1", "--timeout", "10", "--malformed", kind)
            a = Client(s.port)
            a.send(msg24(1, 1, 2, 3, 4, 5))
            a.send(msg27(1, 0, block))
            return s, a

        def check(kind, verify):
            with self.subTest(kind=kind):
                s, a = one_round(kind)
                verify(a.recv_msg() if kind != "short-header" else a.recv_exact(6))
                a.close()
                s.wait()

        def short_header(m):
            self.assertEqual(6, u16(m, 0))
            self.assertEqual(28, m[2])

        def count_past_end(m):
            self.assertEqual(28, m[2])
            self.assertEqual(2, u16(m, 5))
            self.assertEqual(7 + 6 + 8, len(m))

        def block_past_end(over):
            def verify(m):
                self.assertEqual(8 + over, u16(m, 7))
                self.assertEqual(7 + 6 + 8, len(m))
            return verify

        def wrong_size(m):
            self.assertEqual([(4, 1, 0, b"\x11" * 4)], decode_28(m))

        def node(n):
            return lambda m: self.assertEqual(n, decode_28(m)[0][1])

        def code27(m):
            self.assertEqual(27, m[2])
            self.assertEqual(1, u16(m, 5))

        check("short-header", short_header)
        check("count-past-end", count_past_end)
        check("block-past-end", block_past_end(100))
        check("block-one-past-end", block_past_end(1))
        check("wrong-record-size", wrong_size)
        check("node-0", node(0))
        check("node-23", node(23))
        check("code-27", code27)

        # the barrier's broken messages: a status from node 0 or 23, a bad node table
        for kind, code in (("node-0", 23), ("node-23", 23), ("node-0", 26), ("node-23", 26), ("short-table", 26)):
            with self.subTest(kind=kind, code=code):
                s = self.standin("--subsystems", "2", "--timeout", "10", "--malformed", "%s@%d" % (kind, code))
                m, sl = Client(s.port), Client(s.port)
                m.send(msg24(1, 1, 2, 3, 4, 5))
                sl.send(msg24(2, 1, 2, 3, 4, 5))
                sl.send(msg25(2, 7, [0] * 6))
                relayed = m.recv_msg()
                m.send(msg25(1, 6, [0] * 6))
                to_slave = sl.recv_msg()
                tables = [decode_26(m.recv_msg()), decode_26(sl.recv_msg())]
                if code == 23:
                    bad = 0 if kind == "node-0" else 23
                    self.assertEqual([bad, bad], [u16(relayed, 5), u16(to_slave, 5)])
                    self.assertEqual([[1, 2], [1, 2]], [[e[0] for e in t] for t in tables])
                elif kind == "short-table":
                    self.assertEqual([[1], [1]], [[e[0] for e in t] for t in tables])
                else:
                    bad = 0 if kind == "node-0" else 23
                    self.assertEqual([[bad, 2], [bad, 2]], [[e[0] for e in t] for t in tables])
                m.close()
                sl.close()
                s.wait()

    def test_the_record_holds_every_message_both_ways(self):
        s = self.standin("--subsystems", "1", "--timeout", "10")
        out = {}
        run_subsystem(s.port, 1, 1, [], [(0, b"xy")], out)
        self.assertEqual(0, s.wait())
        with open(s.record) as f:
            lines = [json.loads(x) for x in f]
        self.assertEqual([("in", 24), ("in", 27), ("out", 28), ("in", 25), ("out", 26)],
                         [(x["dir"], x["code"]) for x in lines])
        self.assertEqual(msg27(1, 0, b"xy").hex(), lines[1]["hex"])


class LoaderStandinTest(unittest.TestCase):
    PROGRAM = r'''#!/usr/bin/env python3
import json, os, signal, sys, time
out = os.path.join(os.environ["TEST_OUT"], "node%s.json" % sys.argv[2])
keys = ["OriginalModelName", "OriginalModelPath", "LastLoaderMachineName", "nODE_mAP_lOG_nAME",
        "nODE_mAP_lOG_sUBsYSnAME", "nODE_mAP_lOG_eXEnAME", "nODE_mAP_nAME_iPaDDR"]
keys += [k for k in ("SHARED", "XELO_SIM_OHCI") if k in os.environ]
record = {"argv": sys.argv[1:], "env": {k: os.environ.get(k) for k in keys}}
if os.environ.get("TEST_MODE") == "wait_term":
    got = []
    signal.signal(signal.SIGTERM, lambda s, f: got.append(s))
    open(out + ".ready", "w").close()
    deadline = time.monotonic() + 10
    while not got and time.monotonic() < deadline:
        time.sleep(0.02)
    record["term"] = bool(got)
with open(out, "w") as f:
    json.dump(record, f)
sys.exit(int(sys.argv[2]) if os.environ.get("TEST_MODE") == "fail" else 0)
'''

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="loader_standin_test.")
        self.addCleanup(self.dir.cleanup)
        self.prog = os.path.join(self.dir.name, "fake_target")
        with open(self.prog, "w") as f:
            f.write(self.PROGRAM)
        os.chmod(self.prog, 0o755)

    def loader(self, mode, *extra):
        env = dict(os.environ, TEST_OUT=self.dir.name, TEST_MODE=mode)
        cmd = [sys.executable, LOADER, "--model", "rigmodel", "--model-path", "/models/rig", "--loader-machine",
               "hostbox", "--controller", "10.1.2.3:4567", "--step", "0.05", "--mode", "2", "--instance", "9",
               "--subsystem", "1:qnx1:%s:sm_ctrl" % self.prog, "--subsystem", "3:qnx2:%s" % self.prog,
               "--ip", "qnx2=10.0.0.2"] + list(extra)
        return subprocess.Popen(cmd, env=env, stderr=subprocess.DEVNULL)

    def result(self, node):
        with open(os.path.join(self.dir.name, "node%d.json" % node)) as f:
            return json.load(f)

    def test_environment_node_map_and_six_arguments(self):
        p = self.loader("plain")
        self.assertEqual(0, p.wait(20))
        master, slave = self.result(1), self.result(3)
        self.assertEqual(["0.05", "1", "9", "1", "2", "10.1.2.3:4567"], master["argv"])
        self.assertEqual(["0.05", "3", "9", "0", "2", "10.1.2.3:4567"], slave["argv"])
        env = master["env"]
        self.assertEqual(env, slave["env"])
        self.assertEqual("rigmodel", env["OriginalModelName"])
        self.assertEqual("/models/rig", env["OriginalModelPath"])
        self.assertEqual("hostbox", env["LastLoaderMachineName"])
        self.assertEqual("1 qnx1 3 qnx2", env["nODE_mAP_lOG_nAME"])
        self.assertEqual("1 sm_ctrl 3 ss_3", env["nODE_mAP_lOG_sUBsYSnAME"])
        self.assertEqual("1 fake_target 3 fake_target", env["nODE_mAP_lOG_eXEnAME"])
        self.assertEqual("qnx1 127.0.0.1 qnx2 10.0.0.2", env["nODE_mAP_nAME_iPaDDR"])

    def test_host_env_reaches_only_that_hosts_programs(self):
        p = self.loader("plain", "--env", "SHARED=1", "--host-env", "qnx2:XELO_SIM_OHCI=card:2",
                        "--host-env", "qnx2:SHARED=2")
        self.assertEqual(0, p.wait(20))
        master, slave = self.result(1)["env"], self.result(3)["env"]
        self.assertNotIn("XELO_SIM_OHCI", master)
        self.assertEqual("card:2", slave["XELO_SIM_OHCI"])
        self.assertEqual(("1", "2"), (master["SHARED"], slave["SHARED"]))
        bad = subprocess.run([sys.executable, LOADER, "--model", "m", "--controller", "h:1", "--subsystem",
                              "1:a:" + self.prog, "--host-env", "a:NOVALUE"], capture_output=True, text=True)
        self.assertEqual(2, bad.returncode)
        self.assertIn("--host-env HOST:NAME=VALUE expected", bad.stderr)

    def test_exit_status_is_the_first_failure(self):
        p = self.loader("fail")
        self.assertEqual(1, p.wait(20))

    def test_a_program_that_ends_is_reported_at_once_with_its_status(self):
        # the controller stand-in waits for two subsystems: both programs end without reaching it
        started = time.monotonic()
        p = subprocess.run([sys.executable, LOADER, "--model", "m", "--start-controller", "--timeout", "60",
                            "--env", "TEST_OUT=" + self.dir.name, "--env", "TEST_MODE=fail",
                            "--subsystem", "1:h:" + self.prog, "--subsystem", "3:h:" + self.prog],
                           capture_output=True, text=True, timeout=50)
        self.assertEqual(1, p.returncode, p.stderr)
        self.assertLess(time.monotonic() - started, 30, "the loader waited for its time-out")
        self.assertIn("node 1 ended with 1", p.stderr)
        self.assertIn("node 3 ended with 3", p.stderr)
        self.assertNotIn("time-out", p.stderr)

    def test_sigterm_is_forwarded_to_every_program(self):
        p = self.loader("wait_term")
        deadline = time.monotonic() + 10
        while not all(os.path.exists(os.path.join(self.dir.name, "node%d.json.ready" % n)) for n in (1, 3)):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(0, p.wait(20))
        self.assertTrue(self.result(1)["term"])
        self.assertTrue(self.result(3)["term"])

    def test_start_controller_passes_its_address(self):
        client = os.path.join(self.dir.name, "client_target")
        with open(client, "w") as f:
            f.write("#!%s\nimport sys\nsys.path.insert(0, %r)\n" % (sys.executable, os.path.dirname(__file__))
                    + "import test_controller_standin as t\n"
                    + "host, port = sys.argv[6].rsplit(':', 1)\nnode = int(sys.argv[2])\nout = {}\n"
                    + "t.run_subsystem(int(port), node, 1, [2] if node == 1 else [], [(0, b'z')], out)\n"
                    + "sys.exit(1 if 'error' in out[node] else 0)\n")
        os.chmod(client, 0o755)
        p = subprocess.Popen([sys.executable, LOADER, "--model", "m", "--start-controller", "--timeout", "20",
                              "--subsystem", "1:h:%s" % client, "--subsystem", "2:h:%s" % client],
                             stderr=subprocess.DEVNULL, env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(0, p.wait(30))


# ---- decoding of a recording made with the target program's code ----
def decode_recording(path, expect):
    """Checks every message the subsystems sent against the layout tables and
    the expected values; returns the list of faults (empty when it fits)."""
    faults = []
    with open(path) as f:
        lines = [json.loads(x) for x in f]
    per_conn = {}
    for x in lines:
        if x["dir"] == "in":
            per_conn.setdefault(x["conn"], []).append(bytes.fromhex(x["hex"]))
    nodes = expect["nodes"]
    if len(per_conn) != len(nodes):
        faults.append("%d connections, %d subsystems expected" % (len(per_conn), len(nodes)))
    seen = set()
    for conn, msgs in per_conn.items():
        m = msgs[0]
        if len(m) != 23 or u16(m, 0) != 23 or m[2] != 24:
            faults.append("connection %d: first message is not a 23-byte message 24: %s" % (conn, m.hex()))
            continue
        node = u16(m, 5)
        e = nodes.get(str(node))
        if e is None:
            faults.append("message 24 of unexpected node %d" % node)
            continue
        seen.add(node)
        got24 = {"pid": u32(m, 7), "loader": u32(m, 11), "companion": u32(m, 15), "recv": u16(m, 19),
                 "send": u16(m, 21)}
        for k, v in got24.items():
            if e[k] != v:
                faults.append("node %d: message 24 %s is %d, %d expected" % (node, k, v, e[k]))
        blocks = []
        rest = msgs[1:]
        while rest and rest[0][2] == 27:
            b = rest.pop(0)
            dl = u16(b, 5)
            if len(b) != 11 + dl or u16(b, 0) != len(b):
                faults.append("node %d: message 27 of %d bytes, length field %d, data length %d" %
                              (node, len(b), u16(b, 0), dl))
            if u16(b, 7) != node:
                faults.append("node %d: message 27 names node %d" % (node, u16(b, 7)))
            blocks.append([u16(b, 9), b[11:].hex()])
        if blocks != e["blocks"]:
            faults.append("node %d: blocks %s, %s expected" % (node, blocks, e["blocks"]))
        if len(rest) != 1:
            faults.append("node %d: %d messages after the blocks, one message 25 expected" % (node, len(rest)))
            continue
        b = rest[0]
        if len(b) != 39 or u16(b, 0) != 39 or b[2] != 25:
            faults.append("node %d: not a 39-byte message 25: %s" % (node, b.hex()))
            continue
        status_ok = e["status"] is None or words(b, 15) == e["status"]  # null: not predictable
        if u16(b, 5) != node or u16(b, 7) != e["udp"] or b[9:15] != b"\0" * 6 or not status_ok:
            faults.append("node %d: message 25 holds node %d, port %d, reserved %s, status %s" %
                          (node, u16(b, 5), u16(b, 7), b[9:15].hex(), words(b, 15)))
    for n in nodes:
        if int(n) not in seen:
            faults.append("no message 24 of node %s" % n)
    return faults


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--decode" and sys.argv[3] == "--expect":
        with open(sys.argv[4]) as f:
            faults = decode_recording(sys.argv[2], json.load(f))
        for fault in faults:
            print(fault)
        print("decoded: %s" % ("ok" if not faults else "%d fault(s)" % len(faults)))
        sys.exit(1 if faults else 0)
    unittest.main()
