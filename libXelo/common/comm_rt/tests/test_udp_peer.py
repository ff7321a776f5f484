#!/usr/bin/env python3
"""The UDP transport of the connection layer against a peer written here from
the datagram's table: a 16-byte little-endian header (reserved u16 0, source
logical node u16, code u16: 0 data, 1 retransmission request, 2 stop,
reserved u16, data length u32, sequence number u32), the data, and 3 bytes
the receiver ignores. The target side is logical node 1 (commrt_udp_node),
this peer is node 2, both on 127.0.0.1.

Usage: test_udp_peer.py PATH_TO_commrt_udp_node
"""

import os
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

NODE = None
HEADER = struct.Struct("<HHHHII")
DATA, REQUEST, STOP = 0, 1, 2
LENGTH = 16  # a stamp (double) and a value (double)


def datagram(seq, stamp, code=DATA, source=2, length=LENGTH, data=None):
    body = data if data is not None else struct.pack("<dd", stamp, stamp * 3)
    return HEADER.pack(0, source, code, 0, length, seq) + body + b"\0\0\0"


class Node:
    """commrt_udp_node run as node 1; this peer's socket on 127.0.0.1."""

    def __init__(self, mode, steps, length=LENGTH, before=(), env=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.proc = subprocess.Popen([NODE, mode, str(length), str(steps)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ, **(env or {})))
        line = self.proc.stdout.readline()
        while line and not line.startswith("init "):
            line = self.proc.stdout.readline()
        self.init = line.split()
        self.port = int(self.init[5]) if len(self.init) == 6 else 0
        for d in before:  # in the ring before the node's first receive
            self.send(d)
        if self.init[1] == "0":
            self.proc.stdin.write("%d\n" % self.sock.getsockname()[1])
            self.proc.stdin.flush()
        self.requests = []
        self.late = []  # (sequence number, stamp) of the data datagrams that finish found

    def send(self, dgram, sock=None):
        (sock or self.sock).sendto(dgram, ("127.0.0.1", self.port))

    def wait_request(self, seq, limit=5.0):
        """Collects datagrams until a request for seq arrives (True) or the limit passes."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            try:
                d, _ = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            _, src, code, _, length, s = HEADER.unpack_from(d)
            if code == REQUEST:
                self.requests.append(s)
                if s == seq:
                    return True
        return False

    def finish(self, limit=30):
        # read through the same buffered stream as the first line (communicate would skip its buffer)
        self.proc.stdin.close()
        out = self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.wait(timeout=limit)
        # every request the ended node sent is in the socket now
        self.sock.setblocking(False)
        while True:
            try:
                d, _ = self.sock.recvfrom(2048)
            except BlockingIOError:
                break
            _, _, code, _, _, s = HEADER.unpack_from(d)
            if code == REQUEST:
                self.requests.append(s)
            elif code == DATA and len(d) >= HEADER.size + 8:
                self.late.append((s, struct.unpack_from("<d", d, HEADER.size)[0]))
        self.sock.close()
        lines = out.splitlines()
        recvs = [tuple(l.split()[1::2]) for l in lines if l.startswith("recv ")]
        return recvs, "\n".join(l for l in lines if l.startswith("MSG "))


class UdpPeer(unittest.TestCase):
    def test_later_messages_wait_in_the_ring_for_the_one_asked_for(self):
        # XELO_DEBUG: a repeat time-out of 10 s instead of 1 s, so that the time
        # below is told from it by a margin a stalled machine does not cross
        n = Node("recv", 6, env={"XELO_DEBUG": "ON"})
        for s in (1, 2, 3, 5, 6):
            n.send(datagram(s, s))
        self.assertTrue(n.wait_request(4, limit=30), "4 is asked for")
        t0 = time.monotonic()
        n.send(datagram(4, 4))
        recvs, msgs = n.finish()
        self.assertEqual([("0", "0", str(s)) for s in range(1, 7)], recvs, msgs)
        # 5 and 6 came before 4: each is taken from the ring at once, not after a
        # further arrival or the repeat time-out (a lockstep peer would slip a step)
        self.assertLess(time.monotonic() - t0, 10.0)

    def test_duplicates_are_dropped(self):
        n = Node("recv", 3)
        for s in (1, 1, 2, 2, 1, 3):
            n.send(datagram(s, s))
            time.sleep(0.02)
        recvs, msgs = n.finish()
        self.assertEqual([("0", "0", "1"), ("0", "0", "2"), ("0", "0", "3")], recvs, msgs)

    def test_stale_duplicates_neither_ask_nor_count_towards_giving_up(self):
        # each duplicate of a delivered message wakes the receive of the next one
        # without news: twelve of them before message 2 is even sent (XELO_DEBUG:
        # a repeat time-out of 10 s instead of 1 s, which a stalled machine would
        # reach while they are sent, and ask for 2 rightly)
        n = Node("recv", 2, env={"XELO_DEBUG": "ON"})
        n.send(datagram(1, 1))
        time.sleep(0.1)
        for _ in range(12):
            n.send(datagram(1, 1))
            n.wait_request(-1, 0.03)
        n.send(datagram(2, 2))
        recvs, msgs = n.finish()
        self.assertEqual([], n.requests, "nothing was missing yet")
        self.assertEqual([("0", "0", "1"), ("0", "0", "2")], recvs, msgs)

    def test_messages_from_before_the_wrap_are_old(self):
        # the two numbers before 0 are repeats of messages long delivered:
        # dropped, not kept as later ones (which would ask for 1 and 2 at once);
        # XELO_DEBUG: 2 is sent well within the repeat time-out (10 s) however
        # long a stalled machine holds this peer after 1 was taken
        n = Node("recv", 2, before=[datagram(0xFFFFFFFE, 90), datagram(0xFFFFFFFF, 91), datagram(1, 1)],
                 env={"XELO_DEBUG": "ON"})
        n.send(datagram(2, 2))
        recvs, msgs = n.finish()
        self.assertEqual([("0", "0", "1"), ("0", "0", "2")], recvs, msgs)
        self.assertEqual([], n.requests, "nothing was missing")

    def test_a_lost_first_message_is_asked_for_once_a_later_one_came(self):
        n = Node("recv", 2)
        n.send(datagram(2, 2))
        self.assertTrue(n.wait_request(1, 30.0), "the first is asked for")
        n.send(datagram(1, 1))
        recvs, msgs = n.finish()
        self.assertEqual([("0", "0", "1"), ("0", "0", "2")], recvs, msgs)

    def test_held_back_after_the_first_eleven_requests_then_31(self):
        # SIGCHLD (the watchdog's end, say) interrupts the waits every 0.3 s: a signal that does
        # not stop the run is no failed wait, and neither shortens nor lengthens a pass
        n = Node("recv", 2)
        n.send(datagram(1, 1))
        t0 = time.monotonic()
        while n.proc.poll() is None and len(n.requests) < 12 and time.monotonic() < t0 + 20:
            os.kill(n.proc.pid, signal.SIGCHLD)
            n.wait_request(-1, 0.3)
        waited = time.monotonic() - t0
        recvs, msgs = n.finish()
        self.assertEqual([2] * 11, n.requests, "exactly eleven requests for message 2")
        self.assertEqual([("0", "0", "1"), ("11", "31", "1")], recvs, msgs)
        self.assertIn("CommRtRecvUdp: timeout waiting for packet from logical node 2 expired, Stopping.", msgs)
        self.assertNotIn("error waiting for packet", msgs)
        self.assertGreater(waited, 11.5, "twelve silent passes of 1 s")

    def test_forged_datagrams_are_skipped_and_later_data_delivered(self):
        n = Node("recv", 2)
        other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        other.bind(("127.0.0.2", 0))
        forged = [
            datagram(1, 91, length=LENGTH + 4),                          # length field too long
            datagram(1, 92, length=LENGTH - 4),                          # and too short
            datagram(1, 93)[:HEADER.size + 8],                           # fewer bytes than announced
            datagram(1, 98)[:HEADER.size + LENGTH - 1],                  # one data byte short
            datagram(1, 94, code=7),                                     # unknown code
            datagram(1, 95, source=9),                                   # unknown node
            datagram(1, 96, code=STOP),                                  # a stop not from itself
            b"\1\2\3",                                                   # not even a header
        ]
        for d in forged:
            n.send(d)
        n.send(datagram(1, 97), other)                                   # from another address
        time.sleep(0.1)
        n.send(datagram(1, 1))
        n.send(datagram(2, 2))
        recvs, msgs = n.finish()
        other.close()
        self.assertEqual([("0", "0", "1"), ("0", "0", "2")], recvs, msgs)
        self.assertIn("unknown packet code received from logical node 2", msgs)
        self.assertIn("received packet from unknown logical node 9", msgs)

    def test_sent_messages_are_numbered_and_repeated_on_request(self):
        # the node answers requests until finish ends its input; what it sent
        # after the six awaited here, finish finds in the socket
        n = Node("send", 5)
        got = []
        end = time.monotonic() + 30
        while len(got) < 6 and time.monotonic() < end:
            try:
                d, _ = n.sock.recvfrom(2048)
            except socket.timeout:
                continue
            _, src, code, _, length, seq = HEADER.unpack_from(d)
            self.assertEqual((1, DATA, LENGTH, LENGTH + 19), (src, code, length, len(d)))
            got.append((seq, struct.unpack_from("<d", d, 16)[0]))
            if seq == 4 and len(got) == 4:
                # 3 is among the last three copies; 1 is not, and gets no answer
                n.sock.sendto(HEADER.pack(0, 2, REQUEST, 0, 0, 3) + b"\0\0\0", ("127.0.0.1", n.port))
                n.sock.sendto(HEADER.pack(0, 2, REQUEST, 0, 0, 1) + b"\0\0\0", ("127.0.0.1", n.port))
        recvs, msgs = n.finish()
        got += n.late
        # the first four in order, the request sent only after them; the repeat of 3 comes at
        # once, and message 5 100 ms after 4, so 5 comes first when this peer is held off that long
        self.assertEqual([(1, 1.0), (2, 2.0), (3, 3.0), (4, 4.0)], got[:4], msgs)
        self.assertEqual([(3, 3.0), (5, 5.0)], sorted(got[4:]), msgs)

    def test_1459_bytes_pass_and_1460_fail_with_status_10(self):
        for length, init in ((1459, "0 status 0"), (1460, "5 status 10")):
            n = Node("recv", 0, length)
            self.assertEqual(init, " ".join(n.init[1:4]), n.init)
            _, msgs = n.finish()
            if length == 1460:
                self.assertIn("(1460 bytes) is bigger than max size allowed by UDP (1459 bytes)", msgs)

    def test_a_receive_thread_without_a_socket_fails_set_up(self):
        t0 = time.monotonic()
        n = Node("nofd", 0)
        self.assertEqual("5 status 10", " ".join(n.init[1:4]), n.init)
        # told from the set-up's own 10 s bound, which ends with the same status (a stall moves the real clock)
        self.assertLess(time.monotonic() - t0, 8.0, "the set-up learns of it at once")
        _, msgs = n.finish()
        self.assertIn("CommRtRecvUdpThread: couldn't create UDP socket", msgs)
        self.assertNotIn("did not bind its socket", msgs, "learnt from the thread, not at the bound")


if __name__ == "__main__":
    NODE = sys.argv.pop(1)
    unittest.main(verbosity=2)
