#!/usr/bin/env python3
"""Stand-in for the framework's controller on the host: the rendezvous of the
set-up stages of a model's subsystems over one TCP connection each.

It takes every subsystem's report (message 24), answers each round of set-up
blocks (message 27) with the blocks of all subsystems (message 28) once every
subsystem has sent its own, and runs the final barrier: each slave's status
(message 25) goes to the master as message 23, the master's to every slave,
and when all have reported, every subsystem gets the node address table
(message 26). Messages are little-endian and start with a 5-byte header:
u16 total length, u8 code, two bytes not used.

When one connection closes before it got its node address table, every other
connection is closed (exit status 3); a global time-out ends the run the same
way (exit status 4); a message that breaks the protocol ends it with exit
status 5. A clean run ends with exit status 0 once every subsystem has closed
after the barrier. --record writes every message, both ways, as JSON lines
(time, direction, connection, node, code, hex bytes). --malformed sends one
broken reply for the tests of the subsystems' checks.

Usage: controller_standin.py --subsystems N [--listen HOST:PORT] [--port-file F]
       [--master NODE] [--timeout S] [--record F] [--malformed KIND[@CODE]]
       [--malformed-round R] [--malformed-node NODE]
"""

import argparse
import json
import os
import selectors
import socket
import struct
import sys
import time

HEADER = struct.Struct("<HBxx")       # length, code, 2 unused bytes
PID_PORTS = struct.Struct("<HIIIHH")  # node, pid, loader word, companion pid, recv port, send port
BLOCK_HEAD = struct.Struct("<HHH")    # data length, logical node, stage
NODE_OK = struct.Struct("<HH6s24s")   # node, UDP port, 6 reserved bytes, status
STATUS = struct.Struct("<H24s")       # node, status
COUNT = struct.Struct("<H")
NODE_ENTRY = struct.Struct("<HH6s")   # node, UDP port, 6 bytes from message 25

MSG_STATUS, MSG_PID_PORTS, MSG_NODE_OK, MSG_NODE_TABLE, MSG_EXTRA_INFO, MSG_EXTRA_REPLY = 23, 24, 25, 26, 27, 28
LENGTHS = {MSG_PID_PORTS: 5 + PID_PORTS.size, MSG_NODE_OK: 5 + NODE_OK.size}

EXIT_OK, EXIT_USAGE, EXIT_EARLY_CLOSE, EXIT_TIMEOUT, EXIT_PROTOCOL = 0, 2, 3, 4, 5

# Broken replies: kind -> the codes it may apply to (the first is the default).
MALFORMED = {
    "short-header": (MSG_EXTRA_REPLY,),       # header length 6: no room for the block count
    "count-past-end": (MSG_EXTRA_REPLY,),     # the count names one block more than follow
    "block-past-end": (MSG_EXTRA_REPLY,),     # the last block's data length runs 100 bytes past the end
    "block-one-past-end": (MSG_EXTRA_REPLY,),  # ... and one byte past it
    "wrong-record-size": (MSG_EXTRA_REPLY,),  # every block 4 bytes shorter (or longer), lengths consistent
    "node-0": (MSG_EXTRA_REPLY, MSG_NODE_TABLE, MSG_STATUS),
    "node-23": (MSG_EXTRA_REPLY, MSG_NODE_TABLE, MSG_STATUS),
    "code-27": (MSG_EXTRA_REPLY,),            # the reply carries code 27
    "short-table": (MSG_NODE_TABLE,),         # one entry fewer than subsystems
}


class ProtocolError(Exception):
    pass


def message(code, body):
    return HEADER.pack(HEADER.size + len(body), code) + body


class Conn:
    def __init__(self, index, sock):
        self.index = index
        self.sock = sock
        self.inbuf = b""
        self.node = None
        self.pid_ports = None
        self.blocks = []          # message 27 bodies in order: (head fields, bytes of the block)
        self.node_ok = None       # (udp port, reserved, status)
        self.relayed = False      # its status went to the master
        self.got_master_status = False
        self.got_table = False
        self.closed = False


class Controller:
    def __init__(self, args):
        self.args = args
        self.conns = []
        self.sel = selectors.DefaultSelector()
        self.record = open(args.record, "w") if args.record else None
        self.t0 = time.monotonic()
        self.rounds_answered = 0
        self.table_sent = False
        kind, _, code = (args.malformed or "").partition("@")
        self.bad_kind = kind or None
        self.bad_code = int(code) if code else (MALFORMED[kind][0] if kind else None)

    # ---- output ----
    def log(self, text):
        sys.stderr.write("controller stand-in: %s\n" % text)
        sys.stderr.flush()

    def note(self, direction, conn, data):
        if self.record:
            code = data[2] if len(data) > 2 else None
            self.record.write(json.dumps({"t": round(time.monotonic() - self.t0, 6), "dir": direction,
                                          "conn": conn.index, "node": conn.node, "code": code,
                                          "hex": data.hex()}) + "\n")
            self.record.flush()

    def send(self, conn, data):
        self.note("out", conn, data)
        conn.sock.sendall(data)

    def broken(self, code, conn):
        if self.bad_kind is None or self.bad_code != code:
            return False
        if self.args.malformed_node is not None and conn.node != self.args.malformed_node:
            return False
        return True

    # ---- the run ----
    def master_node(self):
        if self.args.master is not None:
            return self.args.master
        nodes = [c.node for c in self.conns if c.node is not None]
        return min(nodes) if nodes else None

    def by_node(self, node):
        for c in self.conns:
            if c.node == node:
                return c
        return None

    def set_node(self, conn, node):
        if conn.node is None:
            if self.by_node(node) is not None:
                raise ProtocolError("two connections of logical node %d" % node)
            conn.node = node
        elif conn.node != node:
            raise ProtocolError("connection %d of node %d speaks for node %d" % (conn.index, conn.node, node))

    def complete(self):
        return len(self.conns) == self.args.subsystems and all(c.node is not None for c in self.conns)

    def handle(self, conn, data):
        self.note("in", conn, data)
        length, code = HEADER.unpack_from(data)
        body = data[HEADER.size:]
        if code in LENGTHS and length != LENGTHS[code]:
            raise ProtocolError("message %d of %d bytes (%d expected)" % (code, length, LENGTHS[code]))
        if code == MSG_PID_PORTS:
            fields = PID_PORTS.unpack(body)
            self.set_node(conn, fields[0])
            conn.pid_ports = fields
            self.log("node %d: pid %d, loader word %d, companion %d, ports %d/%d" % fields)
        elif code == MSG_EXTRA_INFO:
            if len(body) < BLOCK_HEAD.size:
                raise ProtocolError("message 27 of %d bytes" % length)
            data_length, node, stage = BLOCK_HEAD.unpack_from(body)
            if length != HEADER.size + BLOCK_HEAD.size + data_length:
                raise ProtocolError("message 27 of %d bytes with %d data bytes" % (length, data_length))
            self.set_node(conn, node)
            conn.blocks.append(((data_length, node, stage), body))
        elif code == MSG_NODE_OK:
            node, udp, reserved, status = NODE_OK.unpack(body)
            self.set_node(conn, node)
            if conn.node_ok is not None:
                raise ProtocolError("second message 25 of node %d" % node)
            conn.node_ok = (udp, reserved, status)
        else:
            raise ProtocolError("message of code %d from node %s" % (code, conn.node))
        self.answer_rounds()
        self.barrier()

    def answer_rounds(self):
        while self.complete() and all(len(c.blocks) > self.rounds_answered for c in self.conns):
            r = self.rounds_answered
            stages = {c.blocks[r][0][2] for c in self.conns}
            if len(stages) != 1:
                raise ProtocolError("round %d mixes stages %s" % (r, sorted(stages)))
            ordered = sorted(self.conns, key=lambda c: c.node)
            for dest in self.conns:
                self.send(dest, self.reply(r, [c.blocks[r][1] for c in ordered], dest))
            self.rounds_answered += 1

    def reply(self, r, blocks, dest):
        code = MSG_EXTRA_REPLY
        count = len(blocks)
        if r == self.args.malformed_round and self.broken(MSG_EXTRA_REPLY, dest):
            kind = self.bad_kind
            if kind == "short-header":
                return HEADER.pack(6, MSG_EXTRA_REPLY) + b"\x01"
            if kind == "count-past-end":
                count += 1
            elif kind in ("block-past-end", "block-one-past-end"):
                last = bytearray(blocks[-1])
                over = 100 if kind == "block-past-end" else 1
                struct.pack_into("<H", last, 0, BLOCK_HEAD.unpack_from(last)[0] + over)
                blocks = blocks[:-1] + [bytes(last)]
            elif kind == "wrong-record-size":
                resized = []
                for b in blocks:
                    dl, node, stage = BLOCK_HEAD.unpack_from(b)
                    data = b[BLOCK_HEAD.size:]
                    data = data[:-4] if dl >= 4 else data + b"\0" * 4
                    resized.append(BLOCK_HEAD.pack(len(data), node, stage) + data)
                blocks = resized
            elif kind in ("node-0", "node-23"):
                first = bytearray(blocks[0])
                struct.pack_into("<H", first, 2, 0 if kind == "node-0" else 23)
                blocks = [bytes(first)] + blocks[1:]
            elif kind == "code-27":
                code = MSG_EXTRA_INFO
        return message(code, COUNT.pack(count) + b"".join(blocks))

    def status_message(self, node, status, dest):
        if self.broken(MSG_STATUS, dest):
            node = 0 if self.bad_kind == "node-0" else 23
        return message(MSG_STATUS, STATUS.pack(node, status))

    def barrier(self):
        if not self.complete():
            return
        master = self.master_node()
        m = self.by_node(master)
        if m is None:
            raise ProtocolError("the master, node %s, is not connected" % master)
        slaves = [c for c in self.conns if c is not m]
        for c in slaves:
            if c.node_ok is not None and not c.relayed:
                self.send(m, self.status_message(c.node, c.node_ok[2], m))
                c.relayed = True
        if m.node_ok is not None:
            for c in slaves:
                if c.node_ok is not None and not c.got_master_status:
                    self.send(c, self.status_message(master, m.node_ok[2], c))
                    c.got_master_status = True
        if self.table_sent or not all(c.node_ok is not None for c in self.conns):
            return
        ordered = sorted(self.conns, key=lambda c: c.node)
        for dest in self.conns:
            entries = [(c.node, c.node_ok[0], c.node_ok[1]) for c in ordered]
            if self.broken(MSG_NODE_TABLE, dest):
                if self.bad_kind == "short-table":
                    entries = entries[:-1]
                else:
                    entries[0] = (0 if self.bad_kind == "node-0" else 23,) + entries[0][1:]
            body = COUNT.pack(len(entries)) + b"".join(NODE_ENTRY.pack(*e) for e in entries)
            self.send(dest, message(MSG_NODE_TABLE, body))
            dest.got_table = True
        self.table_sent = True

    def abort(self, status, why):
        self.log("aborting: %s" % why)
        for c in self.conns:
            if not c.closed:
                try:
                    c.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.sock.close()
                c.closed = True
        return status

    def run(self):
        host, _, port = self.args.listen.rpartition(":")
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host or "127.0.0.1", int(port or 0)))
        listener.listen(32)
        listener.setblocking(False)
        self.sel.register(listener, selectors.EVENT_READ, None)
        bound = listener.getsockname()[1]
        if self.args.port_file:
            tmp = self.args.port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % bound)
            os.rename(tmp, self.args.port_file)
        self.log("listening on port %d for %d subsystem(s)" % (bound, self.args.subsystems))
        deadline = self.t0 + self.args.timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return self.abort(EXIT_TIMEOUT, "time-out of %g s" % self.args.timeout)
                for key, _ in self.sel.select(min(left, 0.5)):
                    if key.data is None:
                        sock, _ = listener.accept()
                        sock.setblocking(True)
                        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                        if len(self.conns) >= self.args.subsystems:
                            sock.close()
                            return self.abort(EXIT_PROTOCOL, "more connections than %d subsystems" %
                                              self.args.subsystems)
                        conn = Conn(len(self.conns), sock)
                        self.conns.append(conn)
                        self.sel.register(sock, selectors.EVENT_READ, conn)
                        continue
                    conn = key.data
                    try:
                        chunk = conn.sock.recv(65536)
                    except OSError:
                        chunk = b""
                    if not chunk:
                        self.sel.unregister(conn.sock)
                        conn.sock.close()
                        conn.closed = True
                        if not conn.got_table:
                            return self.abort(EXIT_EARLY_CLOSE, "node %s closed its connection early" % conn.node)
                        if len(self.conns) == self.args.subsystems and all(c.closed for c in self.conns):
                            self.log("barrier passed; every subsystem closed")
                            return EXIT_OK
                        continue
                    conn.inbuf += chunk
                    while len(conn.inbuf) >= HEADER.size:
                        length, _ = HEADER.unpack_from(conn.inbuf)
                        if length < HEADER.size:
                            raise ProtocolError("message length %d from node %s" % (length, conn.node))
                        if len(conn.inbuf) < length:
                            break
                        data, conn.inbuf = conn.inbuf[:length], conn.inbuf[length:]
                        self.handle(conn, data)
        except ProtocolError as e:
            return self.abort(EXIT_PROTOCOL, str(e))
        except OSError as e:
            return self.abort(EXIT_EARLY_CLOSE, "connection failed: %s" % e)
        finally:
            if self.record:
                self.record.close()


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--subsystems", type=int, default=1, help="subsystems of the model (default 1)")
    p.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT to listen on (port 0: any)")
    p.add_argument("--port-file", help="file that receives the port listened on")
    p.add_argument("--master", type=int, help="logical node of the master (default: the lowest)")
    p.add_argument("--timeout", type=float, default=60.0, help="global time-out in seconds (default 60)")
    p.add_argument("--record", help="file of the exchange, one JSON line per message")
    p.add_argument("--malformed", help="KIND[@CODE], KIND one of: " + ", ".join(sorted(MALFORMED)))
    p.add_argument("--malformed-round", type=int, default=0, help="exchange round of a broken 28 (default 0)")
    p.add_argument("--malformed-node", type=int, help="only this node gets the broken message")
    args = p.parse_args(argv)
    if args.subsystems < 1 or args.subsystems > 22:
        p.error("--subsystems must be 1 to 22")
    if args.malformed:
        kind, _, code = args.malformed.partition("@")
        if kind not in MALFORMED or (code and int(code) not in MALFORMED[kind]):
            p.error("unknown malformed reply %r" % args.malformed)
    return Controller(args).run()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
