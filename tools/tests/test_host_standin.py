#!/usr/bin/env python3
"""Tests of the host program stand-in: its encoders and decoders against byte strings built
by hand from the host link's field tables, piece reassembly with interleaved clients, and a
loopback run against a tiny fake target that frames pieces and checks acknowledgements."""

import faulthandler
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import host_standin as hs  # noqa: E402

STANDIN = os.path.join(os.path.dirname(HERE), "host_standin.py")


def put(buf, offset, fmt, *values):
    """Writes little-endian values at an explicit offset of a bytearray, growing it."""
    raw = struct.pack("<" + fmt, *values)
    if len(buf) < offset + len(raw):
        buf.extend(b"\0" * (offset + len(raw) - len(buf)))
    buf[offset:offset + len(raw)] = raw
    return buf


def hand_header(client, counter, last, code, value, s19, s21, s23, textlen, step, total):
    """A ClientFrameHeader laid out offset by offset."""
    b = bytearray(35)
    put(b, 0, "h", 31)
    put(b, 2, "h", client)
    put(b, 4, "i", counter)
    b[8] = last
    put(b, 9, "h", code)
    put(b, 11, "d", value)
    put(b, 19, "h", s19)
    put(b, 21, "h", s21)
    put(b, 23, "h", s23)
    put(b, 25, "h", textlen)
    put(b, 27, "i", step)
    put(b, 31, "i", total)
    return bytes(b)


def system_slot(code, value, s19, s23, text, nul=False, extra=None, step=0):
    """A whole system-request slot as the target sends it: header, bytes 35-45, text."""
    raw = text.encode() + (b"\0" if nul else b"")
    slot = bytearray(hand_header(0, 0, 1, code, value, s19, 0, s23, len(raw), step, 46 + len(raw)))
    slot += bytes(11)
    for off, fmt, v in (extra or []):
        put(slot, off, fmt, v)
    return bytes(slot) + raw


def pieces_of(client, code, data, s21=0, s23=1, value=0.0, counter0=0, last_at_end=True):
    """A request cut into pieces of at most 1400 data bytes behind their own headers."""
    out = []
    chunks = [data[i:i + 1400] for i in range(0, len(data), 1400)] or [b""]
    for i, c in enumerate(chunks):
        last = 1 if (last_at_end and i == len(chunks) - 1) else 0
        out.append(hand_header(client, counter0 + i, last, code, value, 0, s21, s23, 0, 7,
                               35 + len(c)) + c)
    return out


def acquisition_request_pieces(group, samples, decimation=1, start=0.0, pairs=(), chunk=None):
    """An acquisition frame as the target sends it: requests of the 7-byte prefix, the
    AcqFrameHeader with its pair table and the samples, cut into pieces; frame counters run
    over the whole frame and every request ends with a last piece."""
    v = len(samples[0])
    body = bytearray()
    put(body, 0, "i", decimation)
    put(body, 4, "h", v)
    put(body, 6, "h", 0)
    put(body, 8, "h", len(pairs))
    put(body, 10, "d", start)
    put(body, 18, "i", 0x1000)
    put(body, 22, "i", 0x2000)
    for i, (a, b) in enumerate(pairs):
        put(body, 26 + 8 * i, "ii", a, b)
    head_len = len(body)
    for s in samples:
        body += struct.pack(f"<{v}d", *s)
    prefix = bytearray()
    put(prefix, 0, "h", 0)
    put(prefix, 2, "i", len(body))
    prefix.append(1)
    data = bytes(prefix) + bytes(body)
    chunk = chunk or (len(data) - 7 - head_len)
    first = 7 + head_len + chunk
    requests = [data[:first]] + [data[i:i + chunk] for i in range(first, len(data), chunk)]
    out, counter = [], 0
    for r in requests:
        ps = pieces_of(group + 5, 57, r, counter0=counter)
        counter += len(ps)
        out += ps
    return out


class Watchdog(unittest.TestCase):
    """Every case ends within 30 s, or the run stops with the threads' tracebacks."""

    def setUp(self):
        faulthandler.dump_traceback_later(30, exit=True)

    def tearDown(self):
        faulthandler.cancel_dump_traceback_later()


# ---------------------------------------------------------------------------------------------

class EncoderTest(Watchdog):

    def test_host_request_header_and_system_commands(self):
        self.assertEqual(hs.encode_message(3, b"abc"), bytes([3, 0, 0, 0, 3, 0, 0, 0]) + b"abc")
        with self.assertRaises(hs.ProtocolError):
            hs.encode_message(6, b"")
        run = bytearray(5)
        run[2] = 9
        put(run, 3, "h", 5)
        put(run, 5, "f", 0.1)
        self.assertEqual(hs.encode_system_control(9, 5, step=0.1), bytes(run))
        with self.assertRaises(hs.ProtocolError):
            hs.encode_system_control(9, 5)            # execute needs a step
        pause = bytearray(9)
        pause[2] = 7
        put(pause, 3, "h", -2)
        self.assertEqual(hs.encode_system_control(7, -2), bytes(pause))
        trim = bytearray(5)
        trim[2] = 11
        put(trim, 3, "h", 1)
        trim += bytes([3]) + b"eq.trim\0"             # option at 5, name from 6
        self.assertEqual(hs.encode_system_control(11, 1, name="eq.trim", trim_option=3),
                         bytes(trim))
        tv = bytearray(5)
        tv[2] = 12
        tv += b"t.vec\0"                              # name from 5
        self.assertEqual(hs.encode_system_control(12, 0, name="t.vec"), bytes(tv))

    def test_parameter_messages(self):
        b = bytearray()
        put(b, 0, "h", 46)
        put(b, 2, "h", 2)        # subsystems holding the change
        put(b, 4, "h", 2)        # N entries
        put(b, 6, "i", 3)        # V values
        put(b, 26, "ii", 10, 20)
        put(b, 34, "ii", 1, 2)
        put(b, 42, "ddd", 1.5, 2.0, 3.0)
        self.assertEqual(hs.encode_parameter_change([(10, [1.5]), (20, [2.0, 3.0])], 2), bytes(b))
        r = bytearray(26)
        put(r, 0, "h", 47)
        put(r, 2, "h", 9)
        put(r, 10, "i", 1)
        self.assertEqual(hs.encode_parameter_read(9, 1), bytes(r))

    def test_signal_snapshot_and_blob_messages(self):
        s = bytearray()
        put(s, 0, "hhhh", 50, 0, 3, 34)
        for i, (pos, val) in enumerate([(0, 1.0), (4, -2.5), (7, 8.0)]):
            put(s, 8 + 10 * i, "Hd", pos, val)
        self.assertEqual(hs.encode_signal_values([(0, 1.0), (4, -2.5), (7, 8.0)]), bytes(s))
        self.assertEqual(hs.encode_signal_request(52), struct.pack("<hhhh", 52, 0, 0, 4))

        snap = hs.encode_snapshot(48, "runs/a", "before trim", index=2)
        self.assertEqual(struct.unpack_from("<hh", snap, 0), (1, 48))
        self.assertEqual(struct.unpack_from("<h", snap, 6)[0], 2)
        self.assertEqual(snap[8:15], b"runs/a\0")
        self.assertEqual(snap[311:], b"before trim\0")
        with self.assertRaises(hs.ProtocolError):
            hs.encode_snapshot(49, "x" * 303)

        blob = hs.encode_blob(53, "gains", b"\x01\x02\x03", subsystems=2, master_sync_only=True)
        self.assertEqual(struct.unpack_from("<hiB", blob, 0), (53, 2, 1))
        self.assertEqual(blob[7:13], b"gains\0")
        self.assertEqual(struct.unpack_from("<i", blob, 263)[0], 3)
        self.assertEqual(blob[267:270], b"\x01\x02\x03")
        self.assertEqual(len(blob), 3 + 268)

    def test_probe_records_follow_the_advance_of_each_code(self):
        # Group index 3, decimation 10 then 500 samples: the second code lies 24 bytes after
        # the first (code at b + 20, b advanced by 24).
        p = hs.encode_probe(3, [hs.probe_record(32, 10), hs.probe_record(33, 500)])
        exp = bytearray()
        put(exp, 0, "iIiii", 3, 2, 1, 0, 0)
        put(exp, 20, "ii", 32, 10)
        put(exp, 44, "ii", 33, 500)
        put(exp, 64, "i", 0)
        self.assertEqual(p, bytes(exp))

        lst = hs.probe_record(39, [5, 6], [(1, 0), (2, 0), (3, 9)])
        self.assertEqual(len(lst), 28 + 4 * (2 + 2 * 3))
        self.assertEqual(struct.unpack_from("<iII", lst, 0), (39, 2, 3))
        self.assertEqual(struct.unpack_from("<2i", lst, 12), (5, 6))
        self.assertEqual(struct.unpack_from("<6i", lst, 20), (1, 0, 2, 0, 3, 9))

        f = hs.probe_record(44, 1, "/home/run/data.mat", "thrust")
        self.assertEqual(len(f), 357)
        self.assertEqual(f[4], 1)                                   # b + 24
        self.assertEqual(f[5:5 + 19], b"/home/run/data.mat\0")      # b + 25
        self.assertEqual(f[309:309 + 7], b"thrust\0")               # b + 329
        with self.assertRaises(hs.ProtocolError):
            hs.probe_record(44, 1, "p", "n" * 28)                   # no room for the NUL

        self.assertEqual(len(hs.probe_record(38, 1, 0)), 28)
        self.assertEqual(len(hs.probe_record(35, 1, 1)), 28)
        self.assertEqual(len(hs.probe_record(37)), 40)
        # Start, stop, one frame and console ready leave the reading where it is: last only.
        with self.assertRaises(hs.ProtocolError):
            hs.encode_probe(0, [hs.probe_record(40), hs.probe_record(32, 2)])
        with self.assertRaises(hs.ProtocolError):
            hs.encode_probe(25, [])


class FrameHeaderTest(Watchdog):

    def test_header_fields_at_their_offsets(self):
        raw = hand_header(4, 2, 1, 51, -1.0, 7, 3, 1, 12, 99, 1435)
        self.assertEqual(hs.encode_frame_header(4, 2, 1, 51, -1.0, 7, 3, 1, 12, 99, 1435), raw)
        h = hs.decode_frame_header(raw)
        self.assertEqual((h.client, h.counter, h.last, h.code, h.value, h.small1, h.small2,
                          h.small3, h.text_length, h.step, h.total_length),
                         (4, 2, 1, 51, -1.0, 7, 3, 1, 12, 99, 1435))

    def test_broken_headers_are_refused(self):
        good = bytearray(hand_header(0, 0, 1, 5, -1.0, 0, 0, 1, 0, 0, 46))
        cases = [(0, "h", 30), (2, "h", 36), (2, "h", -1), (31, "i", 34), (31, "i", 1 << 30)]
        for off, fmt, v in cases:
            with self.subTest(offset=off, value=v):
                bad = put(bytearray(good), off, fmt, v)
                with self.assertRaises(hs.ProtocolError):
                    hs.decode_frame_header(bytes(bad))
        with self.assertRaises(hs.ProtocolError):
            hs.decode_frame_header(bytes(good[:34]))


class ReassemblyTest(Watchdog):

    def feed(self, r, raw_pieces):
        out, warnings = [], []
        for raw in raw_pieces:
            m, w = r.add(hs.decode_frame_header(raw), raw[35:])
            if m:
                out.append(m)
            if w:
                warnings.append(w)
        return out, warnings

    def test_interleaved_clients_and_a_frame_of_three_pieces(self):
        data = bytes((i * 7) & 0xFF for i in range(3000))
        sig = pieces_of(4, 51, data, s21=2)
        self.assertEqual([len(p) - 35 for p in sig], [1400, 1400, 200])
        par = pieces_of(2, 47, b"\x11" * 1500)
        stream = [sig[0], system_slot(5, -1.0, 0, 1, "hello\n"), par[0], sig[1],
                  system_slot(20, -1.0, 0, 1, ""), par[1], sig[2]]
        out, warnings = self.feed(hs.Reassembler(), stream)
        self.assertEqual(warnings, [])
        self.assertEqual([(m.client, m.code, m.pieces) for m in out],
                         [(0, 5, 1), (0, 20, 1), (2, 47, 2), (4, 51, 3)])
        self.assertEqual(out[3].data, data)
        self.assertEqual(out[3].header.small2, 2)
        self.assertEqual(out[2].data, b"\x11" * 1500)

    def test_lost_or_foreign_pieces_drop_only_their_frame(self):
        a = pieces_of(4, 51, b"a" * 3000)
        r = hs.Reassembler()
        out, warnings = self.feed(r, [a[0], a[2]])          # piece 1 lost
        self.assertEqual(out, [])
        self.assertEqual(len(warnings), 1)
        self.assertEqual(r.pending(), [])
        b = pieces_of(4, 51, b"b" * 10)
        out, warnings = self.feed(r, [a[0], b[0]])          # new frame before the old ended
        self.assertEqual([m.data for m in out], [b"b" * 10])
        self.assertEqual(len(warnings), 1)

    def test_acquisition_frame_spans_several_requests(self):
        samples = [[float(k), float(k) * 2.0, -float(k)] for k in range(200)]
        raw = acquisition_request_pieces(3, samples, decimation=2, start=10.0,
                                         pairs=[(1, 0)], chunk=24 * 60)
        lasts = [hs.decode_frame_header(p).last for p in raw]
        self.assertGreater(lasts.count(1), 1)               # several requests
        r = hs.Reassembler()
        out, warnings = self.feed(r, raw[:-1])
        self.assertEqual(out, [])
        out, warnings = self.feed(r, raw[-1:])
        self.assertEqual(warnings, [])
        a = hs.decode(out[0])
        self.assertEqual((a["kind"], a["group"], a["decimation"], a["start"], a["pairs"],
                          a["signals"]), ("acquisition", 3, 2, 10.0, [(1, 0)], 3))
        self.assertEqual(a["samples"], samples)


class DecodeTest(Watchdog):

    def msg(self, raw):
        h = hs.decode_frame_header(raw)
        return hs.Message(client=h.client, header=h, data=raw[35:], pieces=1)

    def test_system_requests_read_as_a_person_would(self):
        cases = [
            (system_slot(5, -1.0, 0, 1, "         Model started\n"), "print",
             "         Model started"),
            (system_slot(20, -1.0, 0, 1, ""), "notification", "notification: step loop started (20)"),
            (system_slot(11, -1.0, 1, 1, "trim ok", nul=True), "notification",
             "notification: trim done (11, value 1): trim ok"),
            (system_slot(9, 0.0, 0, 42, ""), "feedback", "feedback: execute (9), request 42"),
            (system_slot(7, 0.0, 0, 3, "paused already", nul=True), "feedback",
             "feedback: pause (7), request 3: paused already"),
            (system_slot(22, -1.0, 0, 1, ""), "async_feedback", "notification: reset done (22)"),
            (system_slot(17, 0.0, 0, 1, "", extra=[(42, "h", 4), (44, "h", -1)], step=12),
             "model_info", "model information: paused (4), step 12"),
            (system_slot(29, -1.0, 0, 1, "/home/run", nul=True), "path",
             "target working directory: /home/run"),
            (system_slot(30, -1.0, 0, 1, "/home/run/a.mat", nul=True,
                         extra=[(37, "B", ord("b")), (38, "i", 1)]), "file_name",
             "target file: /home/run/a.mat (mode b, value 1)"),
        ]
        for raw, kind, text in cases:
            with self.subTest(text=text):
                m = self.msg(raw)
                self.assertEqual(hs.decode(m)["kind"], kind)
                self.assertEqual(hs.describe(m), text)

    def test_client_frames(self):
        sv = bytearray(hand_header(4, 0, 1, 51, 0.0, 0, 1, 1, 0, 0, 37 + 16))
        put(sv, 35, "H", 2)
        put(sv, 37, "dd", 1.5, -3.0)
        m = hs.decode(self.msg(bytes(sv)))
        self.assertEqual((m["kind"], m["node"], m["values"]), ("signal_values", 1, [1.5, -3.0]))

        pv = bytearray(hand_header(2, 0, 1, 47, 0.0, 0, 0, 9, 0, 0, 43 + 24))
        put(pv, 35, "hhi", 3, 2, 16242)
        put(pv, 43, "ddd", 1.0, 2.0, 3.0)
        m = hs.decode(self.msg(bytes(pv)))
        self.assertEqual((m["kind"], m["request_value"], m["pages"], m["param_count"], m["values"]),
                         ("param_values", 9, 2, 16242, [1.0, 2.0, 3.0]))

        text = b"Successfully updated model parameters\0"
        pf = bytearray(hand_header(2, 0, 1, 46, 0.0, 0, 0, 1, len(text), 0, 51 + len(text)))
        put(pf, 51, f"{len(text)}s", text)
        self.assertEqual(hs.describe(self.msg(bytes(pf))),
                         "parameters: Successfully updated model parameters (cmd 46, value 0)")

        ids = bytearray(hand_header(5, 0, 1, 56, 0.0, 0, 0, 1, 0, 0, 39 + 512)) + bytes(516)
        put(ids, 35, "i", 2)
        put(ids, 39, "3s", b"k1\0")
        put(ids, 39 + 256, "3s", b"k2\0")
        self.assertEqual(hs.decode(self.msg(bytes(ids)))["ids"], ["k1", "k2"])

        pr = bytearray(hand_header(1, 0, 1, 40, 0.0, 0, 0, 1, 0, 0, 64))
        put(pr, 35, "h", 3)
        put(pr, 63, "B", 0)
        self.assertEqual(hs.describe(self.msg(bytes(pr))),
                         "acquisition: probe command 40 applied to group 4")

    def test_short_frames_are_reported_not_raised(self):
        long_text = bytearray(system_slot(5, -1.0, 0, 1, "abc"))
        put(long_text, 25, "h", 4)                          # text length beyond the frame
        for raw in (hand_header(0, 0, 1, 5, -1.0, 0, 0, 1, 0, 0, 35), bytes(long_text),
                    hand_header(4, 0, 1, 51, 0.0, 0, 0, 1, 0, 0, 35),
                    put(bytearray(hand_header(5, 0, 1, 56, 0.0, 0, 0, 1, 0, 0, 39)), 35, "i", 9)):
            with self.subTest(client=raw[2]):
                self.assertEqual(hs.decode(self.msg(bytes(raw)))["kind"], "malformed")


class MatAndRegistryTest(Watchdog):

    def test_acquisition_frames_to_a_level4_mat_file(self):
        frames = []
        for f in range(2):
            samples = [[100.0 * f + k, -k] for k in range(3)]
            raw = acquisition_request_pieces(2, samples, decimation=2, start=6.0 * f)
            r = hs.Reassembler()
            for p in raw:
                m, _ = r.add(hs.decode_frame_header(p), p[35:])
            frames.append(m)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "g2.mat")
            self.assertEqual(hs.write_acquisition_mat(path, frames, "thrust", step=0.5), (3, 6))
            with open(path, "rb") as f:
                raw = f.read()
        self.assertEqual(struct.unpack_from("<5i", raw, 0), (0, 3, 6, 0, 7))
        self.assertEqual(raw[20:27], b"thrust\0")
        values = struct.unpack_from("<18d", raw, 27)
        self.assertEqual(len(raw), 27 + 18 * 8)
        # Column k: time ((start + k x decimation) x step), then the two signals.
        self.assertEqual(values[:9], (0.0, 0.0, 0.0, 1.0, 1.0, -1.0, 2.0, 2.0, -2.0))
        self.assertEqual(values[9:12], (3.0, 100.0, 0.0))

    def write_registry(self, path, entries, version=2):
        raw = bytearray(hs.REGISTRY_SIZE)
        put(raw, 0, "Ii", version, len(entries))
        for i, (pid, send, recv, model) in entries:
            e = 16 + 4196 * i
            raw[e] = 1
            put(raw, e + 4, "i", pid)
            put(raw, e + 16, "HH", send, recv)
            put(raw, e + 38, f"{len(model) + 1}s", model.encode() + b"\0")
        with open(path, "wb") as f:
            f.write(raw)

    def test_registry_ports(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "XELORT")
            me = os.getpid()
            self.write_registry(path, [(0, (111, 5001, 5002, "rig_mpc")),
                                       (3, (me, 6001, 6002, "rig_empty"))])
            self.assertEqual(hs.find_registry_ports(path, pid=me, timeout=0), (6002, 6001))
            gone = subprocess.Popen(["true"])
            gone.wait()
            t0 = time.monotonic()
            with self.assertRaisesRegex(hs.LinkError, f"no process {gone.pid} runs"):
                hs.find_registry_ports(path, pid=gone.pid, timeout=60)   # at once, not in 60 s
            self.assertLess(time.monotonic() - t0, 30)  # a wide margin: a stall moves the real clock
            self.assertEqual(hs.find_registry_ports(path, name="rig_mpc", timeout=0), (5002, 5001))
            with self.assertRaises(hs.LinkError):
                hs.find_registry_ports(path, timeout=0)            # two entries, no choice
            self.write_registry(path, [(0, (111, 5001, 0, "rig_mpc"))])
            with self.assertRaises(hs.LinkError):
                hs.find_registry_ports(path, timeout=0.2)          # receive port not yet known
            self.write_registry(path, [(0, (111, 5001, 5002, "rig_mpc"))], version=1)
            with self.assertRaises(hs.LinkError):
                hs.find_registry_ports(path, timeout=0)

    def test_controller_log_ports(self):
        m24 = bytearray()
        put(m24, 0, "HB", 23, 24)
        put(m24, 5, "HIIIHH", 1, 222, 0, 0, 6002, 6001)
        record = ('{"t": 0.1, "dir": "in", "conn": 0, "node": null, "code": 24, "hex": "%s"}\n'
                  '{"t": 0.2, "dir": "out", "conn": 0, "node": 1, "code": 28, "hex": "0700"}\n'
                  % m24.hex())
        log = ("controller stand-in: listening on port 4000 for 2 subsystem(s)\n"
               "controller stand-in: node 0: pid 111, loader word 0, companion 0, ports 5002/5001\n"
               "controller stand-in: node 1: pid 222, loader word 0, companion 0, ports 6002/6001\n")
        with tempfile.TemporaryDirectory() as d:
            for name, text in (("rec.jsonl", record), ("ctl.log", log)):
                path = os.path.join(d, name)
                with open(path, "w") as f:
                    f.write(text)
                with self.subTest(name=name):
                    self.assertEqual(hs.find_controller_log_ports(path, pid=222, timeout=0),
                                     (6002, 6001))
                    self.assertEqual(hs.find_controller_log_ports(path, node=1, timeout=0),
                                     (6002, 6001))
            self.assertEqual(hs.find_controller_log_ports(os.path.join(d, "rec.jsonl"), timeout=0),
                             (6002, 6001))
            with self.assertRaises(hs.LinkError):                  # two subsystems, no choice
                hs.find_controller_log_ports(os.path.join(d, "ctl.log"), timeout=0)


# ---------------------------------------------------------------------------------------------
# Loopback against a fake target
# ---------------------------------------------------------------------------------------------

class FakeTarget:
    """Two listening sockets standing in for a target program's host links. It acknowledges
    every message with one byte, answers system commands as the step loop would, and sends
    frame pieces one at a time, each only after the previous one's acknowledgement."""

    def __init__(self, answer_commands=True, ack_messages=True):
        self.recv_listen = self._listen()
        self.send_listen = self._listen()
        self.recv_port = self.recv_listen.getsockname()[1]
        self.send_port = self.send_listen.getsockname()[1]
        self.answer_commands, self.ack_messages = answer_commands, ack_messages
        self.model_state = 4
        self.messages = []
        self.acks = 0
        self.errors = []
        self.cond = threading.Condition()
        self.req = self.frm = None
        self.send_lock = threading.Lock()
        self.on_probe = None
        self.connections = 0
        self.closed = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _listen():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        s.settimeout(0.2)
        return s

    def _serve(self):
        try:
            while not self.closed:
                req = self._accept(self.recv_listen)     # the request link comes first
                frm = self._accept(self.send_listen)
                if req is None or frm is None:
                    return
                req.settimeout(0.2)
                frm.settimeout(5)
                with self.cond:
                    self.req, self.frm = req, frm
                    self.connections += 1
                    self.cond.notify_all()
                self._serve_requests()
        except OSError as e:
            if not self.closed:
                self.errors.append(str(e))

    def _accept(self, listener):
        while not self.closed:
            try:
                return listener.accept()[0]
            except socket.timeout:
                continue
        return None

    def _serve_requests(self):
        while True:
            head = self._read(self.req, 8)
            if head is None:
                return
            client, length = struct.unpack("<ii", head)
            payload = self._read(self.req, length) if length else b""
            if payload is None:
                return
            if self.ack_messages:
                self.req.sendall(bytes([length & 0xFF]))
            with self.cond:
                self.messages.append((client, payload))
                self.cond.notify_all()
            self._answer(client, payload)

    def _read(self, sock, n):
        buf = b""
        while len(buf) < n:
            try:
                c = sock.recv(n - len(buf))
            except socket.timeout:
                if self.closed:
                    return None
                continue
            if not c:
                return None
            buf += c
        return buf

    def _answer(self, client, payload):
        if client == 3 and self.on_probe:
            self.on_probe(payload)
        if client == 1 and struct.unpack_from("<h", payload, 0)[0] == 46 and self.answer_commands:
            text = b"Successfully updated model parameters\0"
            fb = bytearray(hand_header(2, 0, 1, 46, 0.0, 0, 0, 1, len(text), 0, 51 + len(text)))
            self.send(bytes(put(fb, 51, f"{len(text)}s", text)))
        if self.answer_commands and client in (1, 2, 4, 5):
            self._answer_service(client, payload)
        if client != 0 or not self.answer_commands:
            return
        code, rv = payload[2], struct.unpack_from("<h", payload, 3)[0]
        if code == 8 and struct.unpack_from("<f", payload, 5)[0] < 0.0005:
            text = b"SYS_CALC_STEP command ignored. Step refused.\0"
            self.send(system_slot(8, 0.0, 22, rv, text[:-1].decode()))
            return
        if code == 9:
            self.send(system_slot(9, -1.0, 0, 1, ""))
            self.send(system_slot(9, 0.0, 0, rv, ""))
        elif code == 7:
            self.send(system_slot(7, 0.0, 0, rv, ""))
            self.send(system_slot(7, -1.0, 0, 1, ""))
        elif code == 10:                                    # one status period, then paused
            self.send(system_slot(9, -1.0, 0, 1, ""))
            self.send(system_slot(10, 0.0, 0, rv, ""))
            self.send(system_slot(7, -1.0, 0, 1, ""))
        elif code == 8:
            self.send(system_slot(8, 0.0, 0, rv, ""))
        elif code == 13:
            self.send(system_slot(5, -1.0, 0, 1, "         Reset done\n"))
            self.send(system_slot(22, -1.0, 0, 1, ""))
            self.send(system_slot(13, 0.0, 0, 1, ""))        # at close: 23 holds nbSubSys
            self.close_links()
        elif code == 14:                                   # the request link only
            self.req.shutdown(socket.SHUT_RDWR)
        elif code == 16:
            self.send(system_slot(16, 0.0, 0, rv, ""))
        elif code == 17:                                   # paused, step 3
            self.send(system_slot(17, 0.0, 0, rv, "", extra=[(42, "h", self.model_state)], step=3))

    def _answer_service(self, client, payload):
        """The answers of the parameter, snapshot, signal and blob services: four parameters
        in two pages of two, one blob "a", three signals."""
        code = struct.unpack_from("<h", payload, 0)[0]
        if client == 2:
            code = struct.unpack_from("<h", payload, 2)[0]

        def frame(target, code, body=b"", s19=0, s21=0, s23=1, text=b""):
            if text:
                body = body + text + b"\0"
            head = hand_header(target, 0, 1, code, 0.0, s19, s21, s23, len(text) + 1 if text else 0, 0,
                               35 + len(body))
            self.send(bytes(head) + body)

        if client == 1 and code == 47:
            rv, page = struct.unpack_from("<h", payload, 2)[0], struct.unpack_from("<i", payload, 10)[0]
            if page < 0:
                frame(2, 47, b"\0" * 16, s19=22, text=b"Parameters: read-back of page -1 refused")
                return
            page = min(page, 1)
            frame(2, 47, struct.pack("<hhi2d", 2, 2, 4, 2.0 * page, 2.0 * page + 1), s21=1, s23=rv)
        elif client == 2:
            text = b"Snapshot successfully taken." if code == 48 else b"Snapshot successfully restored."
            frame(3, code, b"\0", text=text)
        elif client == 4 and code == 52:
            frame(4, 52, struct.pack("<H", 3), s21=1)
        elif client == 4 and code == 51:
            frame(4, 51, struct.pack("<H3d", 3, 1.0, 2.0, 3.0), s21=1)
        elif client == 5 and code == 53:
            frame(5, 53, b"\0", s19=0, s23=1)
        elif client == 5 and code == 54:
            frame(5, 54, struct.pack("<i", 5) + b"hello", s21=1, s23=1)
        elif client == 5 and code == 55:
            frame(5, 55, struct.pack("<i", 1))
        elif client == 5 and code == 56:
            frame(5, 56, struct.pack("<i", 1) + b"a".ljust(256, b"\0"))

    def wait_connected(self, timeout=5, count=1):
        with self.cond:
            return self.cond.wait_for(lambda: self.connections >= count, timeout)

    def send(self, piece, split_at=None, pause=0.0):
        """Writes one piece and waits for its acknowledgement byte; returns the seconds the
        ack took. With split_at, writes the piece in two parts `pause` s apart and records an
        error when an acknowledgement arrives before the piece is complete."""
        with self.send_lock:
            if split_at:
                self.frm.sendall(piece[:split_at])
                self.frm.settimeout(pause)
                try:
                    early = self.frm.recv(1)
                    self.errors.append(f"acknowledged {early!r} before the piece was complete")
                except socket.timeout:
                    pass
                self.frm.settimeout(5)
                self.frm.sendall(piece[split_at:])
            else:
                self.frm.sendall(piece)
            t0 = time.monotonic()
            ack = self.frm.recv(1)
            if len(ack) != 1:
                self.errors.append("no acknowledgement for a piece")
            self.acks += 1
            return time.monotonic() - t0

    def wait_messages(self, predicate, timeout=5):
        with self.cond:
            self.cond.wait_for(lambda: predicate(self.messages), timeout)
            return list(self.messages)

    def close_links(self):
        for s in (self.frm, self.req):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def close(self):
        self.closed = True
        self.close_links()
        self.recv_listen.close()
        self.send_listen.close()
        self.thread.join(5)


class LoopbackTest(Watchdog):

    def setUp(self):
        super().setUp()
        self.target = FakeTarget()
        self.events = []
        self.link = hs.HostLink(on_event=self.events.append, keepalive=None, ack_timeout=10.0)
        self.link.connect(self.target.recv_port, self.target.send_port, timeout=5)
        self.assertTrue(self.target.wait_connected())

    def tearDown(self):
        self.link.close()
        self.target.close()
        super().tearDown()

    def test_pieces_are_acknowledged_and_frames_reassembled(self):
        t = self.target
        data = bytes(range(256)) * 12
        sig = pieces_of(4, 51, data[:3000])
        for p in [system_slot(5, -1.0, 0, 1, "line one\n"), sig[0],
                  system_slot(20, -1.0, 0, 1, ""), sig[1], sig[2]]:
            t.send(p)
        m = self.link.wait_for(lambda x: x.client == 4, 5)
        self.assertIsNotNone(m)
        self.assertEqual(m.data, data[:3000])
        self.assertEqual(t.acks, 5)
        self.assertEqual(self.link.acks_sent, 5)
        self.assertEqual([hs.describe(x) for x in self.link.frames()][:2],
                         ["line one", "notification: step loop started (20)"])
        # A piece written in two parts is acknowledged only once it is complete.
        t.send(system_slot(5, -1.0, 0, 1, "split\n"), split_at=20, pause=0.3)
        self.assertIsNotNone(self.link.wait_for(lambda x: x.code == 5 and x.data.endswith(b"split\n"), 5))
        self.assertEqual(t.errors, [])

    def test_commands_and_their_feedback(self):
        out = open(os.devnull, "w")
        self.addCleanup(out.close)
        con = hs.Console(self.link, out=out, step=0.05, feedback_timeout=5)
        self.assertTrue(con.execute("run"))
        self.assertTrue(con.execute("setstep 0.2"))
        self.assertTrue(con.execute("pause"))
        self.assertTrue(con.execute("step"))
        self.assertTrue(con.execute("param 12 1.5 2.5"))
        self.assertFalse(con.execute("run extra words"))
        self.assertFalse(con.execute("bogus"))
        self.assertTrue(con.execute("reset"))
        self.assertTrue(self.link.wait_closed(5))
        msgs = self.target.wait_messages(lambda ms: len(ms) >= 6)
        system = [(p[2], struct.unpack_from("<h", p, 3)[0]) for c, p in msgs if c == 0]
        self.assertEqual([c for c, _ in system], [9, 8, 7, 10, 13])
        self.assertEqual(len({rv for _, rv in system}), 5)           # distinct request values
        run = next(p for c, p in msgs if c == 0 and p[2] == 9)
        self.assertAlmostEqual(struct.unpack_from("<f", run, 5)[0], 0.05, places=6)
        param = next(p for c, p in msgs if c == 1)
        self.assertEqual(struct.unpack_from("<hhhi", param, 0), (46, 1, 1, 2))
        self.assertEqual(struct.unpack_from("<ii2d", param, 26), (12, 2, 1.5, 2.5))
        with self.assertRaises(hs.LinkError):
            self.link.pause()                                         # nothing is read after reset

    def test_disconnect_then_reconnect(self):
        self.link.disconnect()
        self.assertFalse(self.link.request_link_open)
        with self.assertRaises(hs.LinkError):
            self.link.pause()
        self.link.reconnect(timeout=5)
        self.assertTrue(self.target.wait_connected(count=2))
        self.target.send(system_slot(5, -1.0, 0, 1, "again\n"))
        self.assertIsNotNone(self.link.wait_for(lambda x: x.data.endswith(b"again\n"), 5))
        self.link.pause()
        msgs = self.target.wait_messages(lambda ms: len(ms) >= 2)
        self.assertEqual([(c, p[2]) for c, p in msgs], [(0, 14), (0, 7)])

    def test_missing_acknowledgement_fails_the_request_link(self):
        self.target.ack_messages = False
        self.link.ack_timeout = 0.5
        t0 = time.monotonic()
        with self.assertRaises(hs.LinkError):
            self.link.request_feedback()
        # held to the time-out from below, and from above only to end (a stall moves the real clock)
        self.assertGreaterEqual(time.monotonic() - t0, 0.45)
        self.assertLess(time.monotonic() - t0, 10.5)
        self.assertFalse(self.link.request_link_open)

    def test_a_broken_frame_stream_closes_the_frame_link(self):
        bad = bytearray(system_slot(5, -1.0, 0, 1, "x"))
        put(bad, 0, "h", 30)
        self.target.frm.sendall(bytes(bad))
        self.assertTrue(self.link.wait_closed(5))
        self.assertTrue(any("marker 30" in w for w in self.link.warnings()))
        self.assertEqual(self.target.frm.recv(1), b"")              # no ack, connection closed

    def serve_frames(self, samples, start=0.0):
        """The fake target answers each console ready with a frame of the group named."""
        def on_probe(payload):
            group, n = struct.unpack_from("<iI", payload, 0)
            if struct.unpack_from("<i", payload, 20)[0] == hs.PROBE_CONSOLE_READY:
                for p in acquisition_request_pieces(group + 1, samples, start=start, chunk=16 * 50):
                    self.target.send(p)
        self.target.on_probe = on_probe

    def probe_codes(self, group):
        """The sub-command codes of each probe message the fake target got for group (1 to 25)."""
        size = {hs.PROBE_CONTINUOUS: 28, hs.PROBE_CONSOLE_READY: 22, hs.PROBE_FILE: 357}
        out = []
        for c, p in self.target.messages:
            if c != 3 or struct.unpack_from("<i", p, 0)[0] != group - 1:
                continue
            codes, at = [], 20
            for _ in range(struct.unpack_from("<I", p, 4)[0]):
                code = struct.unpack_from("<i", p, at)[0]
                codes.append(code)
                at += size.get(code, 4)
            out.append(codes)
        return out

    def test_acquisition_to_mat_file(self):
        samples = [[0.5 * k, 10.0 + k] for k in range(150)]
        self.serve_frames(samples)
        frames = self.link.acquire(2, frames=2, timeout=5)
        self.assertEqual(len(frames), 2)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "g.mat")
            self.assertEqual(hs.write_acquisition_mat(path, frames, "g2", step=0.1), (3, 300))
            name, rows, cols, values = hs.read_mat_file(path)[0]
        self.assertEqual((name, rows, cols), ("g2", 3, 300))
        self.assertEqual(values[3 * 149 + 1:3 * 149 + 3], [74.5, 159.0])
        self.assertEqual(self.target.errors, [])

    def settled(self):
        """Every message sent so far has reached the fake target (a feedback request sent
        last, on the same ordered link, has)."""
        self.link.request_feedback()
        self.assertTrue(self.target.wait_messages(lambda ms: ms and ms[-1][0] == 0 and ms[-1][1][2] == 16))

    def test_acquisition_leaves_the_group_as_this_host_found_it(self):
        C, START, STOP, ONE, READY = (hs.PROBE_CONTINUOUS, hs.PROBE_START, hs.PROBE_STOP,
                                      hs.PROBE_ONE_FRAME, hs.PROBE_CONSOLE_READY)
        on, off, start, stop = (hs.probe_record(C, 1, 0), hs.probe_record(C, 0, 0), hs.probe_record(START),
                                hs.probe_record(STOP))
        self.serve_frames([[1.0, 2.0]] * 10)
        # (group, the messages this host sent it before, frames, the codes of the acquisition's
        # messages): a group that runs (as the target set it up, or started by this host) runs
        # on; one this host stopped is stopped again
        cases = [(2, [], 2, [[C, START], [READY], [READY]]),
                 (3, [[on, start]], 2, [[C, START], [READY], [READY]]),
                 (4, [[off, stop]], 2, [[C, START], [READY], [READY], [C, STOP]]),
                 (5, [[stop]], 1, [[ONE], [READY], [STOP]]),
                 (6, [[off, stop]], 1, [[ONE], [READY]]),      # continuous off: the frame ends it
                 (7, [[off, stop], [on, start]], 1, [[ONE], [READY]])]
        for group, before, frames, expected in cases:
            with self.subTest(group=group, frames=frames):
                for records in before:
                    self.link.probe(group - 1, records)
                stopped = bool(before) and stop in before[-1]
                self.assertEqual(stopped, self.link.group_stopped(group))
                self.assertEqual(frames, len(self.link.acquire(group, frames=frames, timeout=5)))
                self.settled()
                self.assertEqual([[hs._i32(r, 0) for r in m] for m in before] + expected, self.probe_codes(group))
                self.assertEqual(stopped, self.link.group_stopped(group))
        self.assertEqual(self.target.errors, [])

    def test_tlog_takes_the_files_name_sent_at_the_open_as_the_open(self):
        # at a print level that leaves "Open file done" out, the file's name the target sends
        # when it opens the file (code 30) is the only word of the open
        self.target.model_state = hs.MODEL_STATE_RUNNING
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "n.mat")

            def on_probe(payload):
                if struct.unpack_from("<i", payload, 20)[0] == hs.PROBE_FILE:
                    self.target.send(system_slot(hs.SYS_FILE_NAME, -1.0, 0, 1, path))
            self.target.on_probe = on_probe
            out = OutLines()
            con = hs.Console(self.link, out=out, step=0.1, feedback_timeout=3)
            self.assertTrue(con.execute("tlog 1 %s nm" % path), out.lines)
        self.assertEqual(self.target.errors, [])

    def test_console_acq_times_by_the_models_step_and_tlog_says_when_the_group_is_stopped(self):
        self.serve_frames([[1.0, 2.0]] * 4, start=300.0)
        out = OutLines()
        con = hs.Console(self.link, out=out, step=0.1, feedback_timeout=10)
        with tempfile.TemporaryDirectory() as d:
            self.assertTrue(con.execute("setstep 0.2"))      # the pace of the passes, not their time
            path = os.path.join(d, "q.mat")
            self.assertTrue(con.execute("acq 1 %s" % path))
            _, rows, cols, values = hs.read_mat_file(path)[0]
            self.assertEqual((rows, cols), (3, 4))
            for k in range(4):
                self.assertAlmostEqual(values[3 * k], (300 + k) * 0.1, places=9)
            mark = len(out.lines)
            self.assertTrue(con.execute("tlog 1 %s/a.mat va" % d))
            self.assertEqual([], [x for x in out.lines[mark:] if "stopped" in x], "group 1 runs")
            self.assertTrue(con.execute("acqstop 8"))
            self.assertTrue(con.execute("tlog 8 %s/b.mat vb" % d))
            self.assertIn("host: group 8 was stopped by this console: the target logs no sample of it to "
                          "%s/b.mat until it is started (acqstart 8)" % d, out.lines)
            self.assertTrue(con.execute("acqstart 8"))
            mark = len(out.lines)
            self.assertTrue(con.execute("tlog 8 %s/c.mat vc" % d))
            self.assertEqual([], [x for x in out.lines[mark:] if "stopped" in x])
        self.settled()
        self.assertEqual([[hs.PROBE_CONTINUOUS, hs.PROBE_STOP], [hs.PROBE_FILE],
                          [hs.PROBE_CONTINUOUS, hs.PROBE_START], [hs.PROBE_FILE]], self.probe_codes(8))


class ConsoleArgumentTest(Watchdog):
    """Bad arguments: one line in the console's own words, nothing sent, the console goes on."""

    def setUp(self):
        super().setUp()
        self.target = FakeTarget()
        self.link = hs.HostLink(keepalive=None, ack_timeout=10.0)
        self.link.connect(self.target.recv_port, self.target.send_port, timeout=5)
        self.assertTrue(self.target.wait_connected())
        self.out = OutLines()
        self.con = hs.Console(self.link, out=self.out, step=0.05, feedback_timeout=10)
        self.work = tempfile.mkdtemp()

    def tearDown(self):
        self.link.close()
        self.target.close()
        shutil.rmtree(self.work, ignore_errors=True)
        super().tearDown()

    def run_line(self, line):
        """(result, lines shown, messages the target got) of one console line."""
        n_out, n_msg = len(self.out.lines), len(self.target.messages)
        r = self.con.execute(line)
        time.sleep(0.02)
        return r, self.out.lines[n_out:], self.target.messages[n_msg:]

    def test_bad_arguments_table(self):
        missing = os.path.join(self.work, "none", "x")
        big = os.path.join(self.work, "big")
        with open(big, "wb") as f:
            f.write(b"\1" * 140000)                     # past the target's message store
        cases = [
            ("setsig -1 1.0", "signal position -1 is out of range 0 to 65535"),
            ("setsig 70000 1", "signal position 70000 is out of range"),
            ("setsig x 1", "signal position 'x' is not a whole number"),
            ("setsig 0 abc", "signal value 'abc' is not a number"),
            ("setsig 0 1 2", "pairs of position and value"),
            ("run abc", "step 'abc' is not a number"),
            ("run -1", "step -1 is not above 0"),
            ("run nan", "step nan is not a finite number"),
            ("run 1e40", "step 1e40 is above"),
            ("setstep 0", "step 0 is not above 0"),
            ("setstep inf", "step inf is not a finite number"),
            ("param x 1", "parameter index 'x' is not a whole number"),
            ("param -1 1", "parameter index -1 is out of range"),
            ("param 3000000000 1", "parameter index 3000000000 is out of range"),
            ("param 0 abc", "parameter value 'abc' is not a number"),
            ("params x", "page 'x' is not a whole number"),
            ("params 99999999999", "page 99999999999 is out of range"),
            ("snapidx /tmp/s x", "snapshot index 'x' is not a whole number"),
            ("snapidx /tmp/s 40000", "snapshot index 40000 is out of range 0 to 32767"),
            ("snapidx /tmp/s -1", "snapshot index -1 is out of range"),
            ("snap " + "p" * 400, "snapshot path is 400 bytes long"),
            ("acq 0 f.mat", "acquisition group 0 is out of range 1 to 25"),
            ("acq x f.mat", "acquisition group 'x' is not a whole number"),
            ("acq 1 f.mat 0", "frame count 0 is out of range"),
            ("acq 1 " + missing + ".mat", "no directory"),
            ("acq 1 f.mat 1 9bad", "MAT variable name '9bad'"),
            ("tlog 26 off", "acquisition group 26 is out of range"),
            ("tlog 1 /tmp/t bad-name", "MAT variable name 'bad-name'"),
            ("wait bogus", "unknown event 'bogus'"),
            ("wait 99999", "unknown event '99999'"),
            ("wait paused abc", "time 'abc' is not a number"),
            ("wait paused -1", "time -1 is below 0"),
            ("sleep -1", "time -1 is below 0"),
            ("sleep inf", "time inf is not a finite number"),
            ("sleep x", "time 'x' is not a number"),
            ("blobput a @" + missing, "cannot read " + missing + ": No such file or directory"),
            ("blobput " + "i" * 300 + " d", "blob id is 300 bytes long"),
            ("blobput a @" + big, "a message of 140268 bytes does not fit the target's store"),
            ('run "0.1', "a quote is not closed"),
            ("run 0.1 0.2", "wrong arguments for 'run'"),
            ("frobnicate", "unknown command 'frobnicate'"),
        ]
        for line, words in cases:
            with self.subTest(line[:40]):
                r, shown, sent = self.run_line(line)
                self.assertIs(r, False)
                self.assertEqual(len(shown), 1, shown)
                self.assertTrue(shown[0].startswith("host: error: "), shown)
                self.assertIn(words, shown[0])
                self.assertEqual(sent, [], "nothing goes to the target")
        self.assertEqual(self.con.failures, len(cases))
        self.assertTrue(self.con.execute("sigcount"))           # the console goes on

    def test_a_refused_step_leaves_the_step_of_run(self):
        self.assertFalse(self.con.execute("setstep 0.0003"))    # the target refuses it
        self.assertTrue(self.con.execute("run"))
        runs = [p for c, p in self.target.wait_messages(lambda ms: len(ms) >= 2) if c == 0 and p[2] == 9]
        self.assertAlmostEqual(struct.unpack_from("<f", runs[0], 5)[0], 0.05, places=6)

    def test_restore_while_running_says_so_at_once(self):
        self.target.model_state = 5
        r, shown, sent = self.run_line("restore /tmp/s_1.snap")
        self.assertIs(r, False)
        self.assertIn("host: error: restore of /tmp/s_1.snap: the model is running, and the target "
                      "restores a snapshot only while paused (pause first)", shown)
        self.assertEqual([(c, p[2]) for c, p in sent], [(0, 17)], "no restore sent")
        self.target.model_state = 4
        self.assertTrue(self.con.execute("restore /tmp/s_1.snap"))


class LeaveTest(Watchdog):
    """An orderly end of a session: nothing in flight is left unacknowledged."""

    def test_a_frame_in_flight_at_the_close_is_acknowledged(self):
        target = FakeTarget()
        link = hs.HostLink(keepalive=0.2, ack_timeout=10.0)
        try:
            link.connect(target.recv_port, target.send_port, timeout=5)
            self.assertTrue(target.wait_connected())
            real_answer = target._answer
            last_sent = threading.Event()

            def answer(client, payload):
                real_answer(client, payload)
                if client == 0 and payload[2] == 14:
                    # the target's send side writes one more frame after its receive side has
                    # closed, and waits for its acknowledgement
                    try:
                        target.req.settimeout(10)
                        target.req.recv(1)                 # the host closed its end too
                        time.sleep(0.05)
                        target.send(system_slot(5, -1.0, 0, 1, "last words\n"))
                    finally:
                        last_sent.set()
            target._answer = answer
            time.sleep(0.5)                                # a few keep-alives first
            link.request_signals(52)
            self.assertTrue(link.leave(timeout=5))
            self.assertTrue(last_sent.wait(5))
            self.assertEqual(target.errors, [])
            self.assertEqual(target.acks, sum(1 for c, p in target.messages if c == 0 and p[2] == 16)
                             + 2, "every piece acknowledged")
            self.assertTrue(any(m.data.endswith(b"last words\n") for m in link.frames()))
            codes = [(c, p[2] if c == 0 else struct.unpack_from("<h", p, 0)[0])
                     for c, p in target.messages]
            self.assertEqual(codes[-3:], [(4, 52), (0, 16), (0, 14)],
                             "answers awaited, then the disconnect, and nothing after it")
            self.assertFalse(link.request_link_open or link.frame_link_open)
        finally:
            link.close()
            target.close()


class SigintTest(Watchdog):
    """Once a SIGINT is taken, its copies (a machine forwards one to every process of the
    group, a second Ctrl-C) must not reach the terminal as a traceback."""

    # A copy that lands in the instant the handler changes is caught by the interpreter's
    # catcher and handed over after the change. The child makes that instant last: it puts
    # the catcher back under the new handler and raises the signal. With SIG_IGN there the
    # interpreter fails with "Signal 2 ignored due to race condition".
    CHILD = r"""
import ctypes, signal, sys
sys.path.insert(0, sys.argv[1])
import host_standin as hs
libc = ctypes.CDLL(None, use_errno=True)
catcher = ctypes.create_string_buffer(512)     # wider than the C library's struct sigaction
signal.signal(signal.SIGINT, lambda signum, frame: None)
assert libc.sigaction(signal.SIGINT, None, catcher) == 0
hs.ignore_sigint()
assert libc.sigaction(signal.SIGINT, catcher, None) == 0
signal.raise_signal(signal.SIGINT)
print("ended")
"""

    def test_a_ctrl_c_while_a_wait_has_let_its_lock_go_is_the_interrupt(self):
        # the Ctrl-C lands just after the condition's wait released its lock, before it would
        # take it back: the console must see the KeyboardInterrupt (it then writes the frames
        # it kept), not "cannot release un-acquired lock", and the link's lock stays usable
        link = hs.HostLink(keepalive=0.2, ack_timeout=1.0)
        try:
            link.frame_link_open = True  # as while a target sends frames
            real = link._cond._release_save

            def released_then_interrupted():
                real()
                link._cond._release_save = real
                raise KeyboardInterrupt
            link._cond._release_save = released_then_interrupted
            with self.assertRaises(KeyboardInterrupt):
                link.wait_for_position(lambda m: False, timeout=5)
            self.assertTrue(link._cond.acquire(timeout=1), "the lock is free again")
            link._cond.release()
        finally:
            link.frame_link_open = False
            link.close()

    def test_a_copy_caught_while_the_handler_changes_is_not_reported(self):
        r = subprocess.run([sys.executable, "-c", self.CHILD, os.path.dirname(HERE)],
                           capture_output=True, text=True, timeout=25)
        self.assertNotIn("race condition", r.stderr)
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "ended"), r.stderr)


class OutLines:
    """A console output that keeps its lines."""

    def __init__(self):
        self.lines = []
        self._part = ""

    def write(self, text):
        self._part += text
        *done, self._part = self._part.split("\n")
        self.lines += done

    def flush(self):
        pass


class KeepAliveTest(Watchdog):

    def test_idle_link_gets_feedback_requests_and_busy_link_none(self):
        target = FakeTarget()
        # the idle time that asks for a keep-alive is ten times the traffic's period, so that a
        # stalled machine's late sleep between two requests does not pass for an idle link
        link = hs.HostLink(keepalive=1.0, ack_timeout=10.0)
        try:
            link.connect(target.recv_port, target.send_port, timeout=20)
            target.wait_connected(timeout=20)
            msgs = target.wait_messages(lambda ms: len(ms) >= 3, timeout=20)
            self.assertGreaterEqual(len(msgs), 3)
            self.assertTrue(all(c == 0 and p[2] == 16 for c, p in msgs))
            # Answers to keep-alive requests are marked as such (a console hides them).
            target.send(system_slot(16, 0.0, 0, struct.unpack_from("<h", msgs[0][1], 3)[0], ""))
            m = link.wait_for(lambda x: x.code == 16, 20)
            self.assertTrue(m.keepalive)
            # busy from here on; every keep-alive sent before is recorded once this request is
            link.request_signals(52)
            target.wait_messages(lambda ms: ms[-1][0] == 4, timeout=20)
            n = len(target.messages)
            for _ in range(30):                     # traffic every 0.1 s for 3 s: no keep-alive needed
                link.request_signals(52)
                time.sleep(0.1)
            target.wait_messages(lambda ms: len(ms) >= n + 30, timeout=20)
            later = target.messages[n:]
            self.assertTrue(all(c == 4 for c, _ in later), later)
        finally:
            link.close()
            target.close()


class ScriptTest(Watchdog):

    def test_script_run_pause_reset(self):
        target = FakeTarget()
        try:
            def startup():
                target.wait_connected()
                target.send(system_slot(5, -1.0, 0, 1, "         Model initialised\n"))
                target.send(system_slot(20, -1.0, 0, 1, ""))
            threading.Thread(target=startup, daemon=True).start()
            r = subprocess.run([sys.executable, STANDIN, "--recv-port", str(target.recv_port),
                                "--send-port", str(target.send_port), "--feedback-timeout", "5",
                                "--linger", "5", "--script",
                                "wait started 5; run; sleep 0.2; wait running 1; pause; "
                                "wait running 0.2; reset"],
                               capture_output=True, text=True, timeout=25)
            out = r.stdout
            # Everything passes but the second wait: no run after the pause.
            self.assertEqual(r.returncode, 1, out + r.stderr)
            self.assertEqual(out.count("host: error:"), 1, out)
            self.assertIn("host: error: no notification running within 0.2 s", out)
            for line in ["         Model initialised",
                         "notification: step loop started (20)",
                         "notification: running (9)",
                         "feedback: execute (9), request",
                         "feedback: pause (7), request",
                         "notification: paused (7)",
                         "notification: reset done (22)",
                         "feedback: reset (13), request 1",
                         "host: frame link closed by the target"]:
                self.assertIn(line, out)
        finally:
            target.close()

    def test_script_of_every_service(self):
        target = FakeTarget()
        work = tempfile.mkdtemp()
        try:
            blob = os.path.join(work, "blob.bin")
            r = subprocess.run([sys.executable, STANDIN, "--recv-port", str(target.recv_port),
                                "--send-port", str(target.send_port), "--feedback-timeout", "5",
                                "--keepalive", "0", "--script",
                                "params all; params 7; param 0 1.5 2.5; setsig 0 1 2 3; sigcount; "
                                "signals; blobput a hello; blobget a " + blob + "; blobs; "
                                "snap /tmp/s first take; snapidx /tmp/s 2; restore /tmp/s_1.snap; "
                                "setstep 0.0003; params -1"],
                               capture_output=True, text=True, timeout=25)
            out = r.stdout
            # all pass but the page past the last, the refused step and the refused page
            self.assertEqual(r.returncode, 1, out + r.stderr)
            self.assertEqual(out.count("host: error:"), 3, out)
            for line in ["parameters: 2 of 4 values (2 page(s)): 0 1",
                         "parameters: 2 of 4 values (2 page(s)): 2 3",
                         "host: parameters: 4 values in 2 page(s)",
                         "host: error: page 7 is past the last page of the parameter "
                         "vector (4 values in 2 page(s), pages 0 to 1)",
                         "parameters: Successfully updated model parameters (cmd 46, value 0)",
                         "signals (node 1): 3 signals",
                         "signals (node 1): 3 values (index=value): 0=1 1=2 2=3",
                         "blob: 5 bytes", "blobs: 1 ids", "blobs: a",
                         "host: " + blob + ": 5 bytes of blob a",
                         "snapshot: Snapshot successfully taken. (cmd 48, value 0)",
                         "snapshot: Snapshot successfully restored. (cmd 49, value 0)",
                         "feedback: change of the calculation step (8), request",
                         "'change of the calculation step' refused",
                         "host: error: page -1 refused by the target: Parameters: "
                         "read-back of page -1 refused"]:
                self.assertIn(line, out)
            with open(blob, "rb") as f:
                self.assertEqual(b"hello", f.read())
            msgs = target.wait_messages(lambda m: len(m) >= 16)
            sent = [(c, struct.unpack_from("<h", p, 2 if c == 2 else 0)[0]) for c, p in msgs
                    if c in (1, 2, 4, 5)]
            # setsig asks the count of console values before it sends
            self.assertEqual([(1, 47), (1, 47), (1, 47), (1, 46), (4, 52), (4, 50), (4, 52), (4, 51), (5, 53),
                              (5, 54), (5, 55), (5, 56), (2, 48), (2, 48), (2, 49), (1, 47)], sent)
            change = [p for c, p in msgs if c == 1 and struct.unpack_from("<h", p, 0)[0] == 46][0]
            self.assertEqual((46, 1, 1, 2), struct.unpack_from("<hhhi", change, 0))
            self.assertEqual((0, 2, 1.5, 2.5), struct.unpack_from("<ii2d", change, 26))
            snapidx = [p for c, p in msgs if c == 2][1]
            self.assertEqual((1, 48, 2), struct.unpack_from("<hh2xh", snapidx, 0))
        finally:
            target.close()
            shutil.rmtree(work, ignore_errors=True)

    def test_unreachable_target_fails_clearly(self):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        r = subprocess.run([sys.executable, STANDIN, "--recv-port", str(port), "--send-port",
                            str(port), "--connect-timeout", "0.5", "--script", "run"],
                           capture_output=True, text=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        self.assertIn("host: error: cannot connect", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
