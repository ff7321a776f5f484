#!/usr/bin/env python3
"""Host program stand-in: connects to a target program's two host links, acknowledges every
frame piece, reassembles frames per target client, shows prints, notifications and feedback,
keeps the link alive and sends the console's commands. Usable as a library (`HostLink`) and
as a command-line console (`python3 host_standin.py --help`). Standard library only.

Wire formats are written out here field by field from the host link's published tables, so
that a layout fault on the target's side shows against this independent reading of them.
"""

import argparse
import inspect
import json
import math
import os
import re
import shlex
import signal
import socket
import struct
import sys
import threading
import time
from dataclasses import dataclass, field

# ---------------------------------------------------------------------------------------------
# Host link constants
# ---------------------------------------------------------------------------------------------

# Host clients (messages from the host).
HOST_CLIENT_SYSTEM = 0
HOST_CLIENT_PARAMETERS = 1
HOST_CLIENT_SNAPSHOTS = 2
HOST_CLIENT_PROBE = 3
HOST_CLIENT_SIGNALS = 4
HOST_CLIENT_BLOBS = 5

# Target clients (frames to the host); 6 to 35 are acquisition groups 1 to 30.
TARGET_CLIENT_SYSTEM = 0
TARGET_CLIENT_PROBE = 1
TARGET_CLIENT_PARAMETERS = 2
TARGET_CLIENT_SNAPSHOTS = 3
TARGET_CLIENT_SIGNALS = 4
TARGET_CLIENT_BLOBS = 5
TARGET_CLIENT_FIRST_ACQ = 6
TARGET_CLIENT_MAX = 35

FRAME_MARKER = 31
HOST_REQUEST_HEADER_SIZE = 8
# The target keeps each message, header and payload, in one stretch of its 131073-byte store; a
# longer one breaks the link.
HOST_MESSAGE_PAYLOAD_MAX = 131073 - HOST_REQUEST_HEADER_SIZE
CLIENT_FRAME_HEADER_SIZE = 35
PIECE_DATA_MAX = 1400
# A piece longer than this is taken as a broken stream, not as a frame (the target's own pieces
# are at most 1435 bytes; an entry with a larger total grows the sender's buffer, blobs reach
# about 64 KiB, an id list a few MiB at most).
PIECE_TOTAL_LIMIT = 16 * 1024 * 1024
ACQ_PREFIX_SIZE = 7          # int16 buffer index, int32 frame length, byte continuous
ACQ_FRAME_HEADER_SIZE = 26   # AcqFrameHeader
SILENCE_LIMIT_S = 7.0        # the target drops a silent host after this

# System-control command codes (host client 0).
SYS_PAUSE = 7
SYS_CALC_STEP = 8
SYS_EXECUTE = 9
SYS_SINGLE_STEP = 10
SYS_TRIM = 11
SYS_SET_TIME_VECTOR = 12
SYS_RESET = 13
SYS_DISCONNECT = 14
SYS_FEEDBACK_REQUEST = 16
SYS_INFOS = 17

SYS_PRINT = 5
SYS_REFUSED = 22             # first small value of a feedback that refuses its command
SYS_PATH_NOTIFICATION = 29
SYS_FILE_NAME = 30
SYS_ASYNC_PURGING = 21
SYS_ASYNC_RESET_DONE = 22

COMMAND_NAMES = {
    SYS_PAUSE: "pause",
    SYS_CALC_STEP: "change of the calculation step",
    SYS_EXECUTE: "execute",
    SYS_SINGLE_STEP: "single step",
    SYS_TRIM: "trim",
    SYS_SET_TIME_VECTOR: "set time vector",
    SYS_RESET: "reset",
    SYS_DISCONNECT: "disconnect",
    SYS_FEEDBACK_REQUEST: "feedback request",
    SYS_INFOS: "information",
}

NOTIFICATION_NAMES = {
    7: "paused",
    9: "running",
    11: "trim done",
    14: "stopped by the model",
    15: "closed",
    18: "QZR mode off",
    19: "QZR mode on",
    20: "step loop started",
}

ASYNC_FEEDBACK_NAMES = {
    SYS_ASYNC_PURGING: "purging target requests",
    SYS_ASYNC_RESET_DONE: "reset done",
}

MODEL_STATE_NAMES = {4: "paused", 5: "running", 1: "not running"}

# Parameter, snapshot, signal, blob and probe codes.
PARAM_SET = 46
PARAM_READ = 47
SNAP_TAKE = 48
SNAP_RESTORE = 49
SIG_SET = 50
SIG_VALUES = 51
SIG_COUNT = 52
BLOB_PUT = 53
BLOB_GET = 54
BLOB_ID_COUNT = 55
BLOB_ID_LIST = 56
ACQ_FRAME = 57

PROBE_DECIMATION = 32
PROBE_SAMPLES = 33
PROBE_LOW_WATER = 34
PROBE_REPEAT = 35
PROBE_NOP_36 = 36
PROBE_NOP_37 = 37
PROBE_CONTINUOUS = 38
PROBE_SIGNAL_LIST = 39
PROBE_START = 40
PROBE_STOP = 41
PROBE_ONE_FRAME = 42
PROBE_CONSOLE_READY = 43
PROBE_FILE = 44
PROBE_MONITORING_INFO = 45
PROBE_HEADER_SIZE = 20
PROBE_MONITORING_GROUP = 24
# Sub-commands after which the target reads no further record (their advance is 0; console
# ready advances only on the master), so an encoder puts them last.
PROBE_LAST_ONLY = (PROBE_START, PROBE_STOP, PROBE_ONE_FRAME, PROBE_CONSOLE_READY)

SNAPSHOT_PATH_FIELD = 303    # path text from byte 8 up to the comment at 311
BLOB_ID_FIELD = 256
PROBE_FILE_PATH_FIELD = 304
PROBE_FILE_NAME_FIELD = 28

# Registry of the machine's subsystems ("XELORT").
REGISTRY_PATH = "/dev/shm/XELORT"
REGISTRY_SIZE = 83936
REGISTRY_VERSION = 2
REGISTRY_ENTRIES = 20
REGISTRY_ENTRY_BASE = 16
REGISTRY_ENTRY_SIZE = 4196


class ProtocolError(Exception):
    """The peer broke the host link's framing, or a value does not fit its field."""


class LinkError(Exception):
    """A socket operation failed or timed out."""


def _sigint_not_taken(signum, frame):
    pass


def ignore_sigint():
    """SIGINT is not taken from now on. A handler that does nothing rather than SIG_IGN: a
    copy of the signal that arrived while the handler was being changed (a machine forwards
    copies, a second Ctrl-C) is then passed to it, where with SIG_IGN Python reports it on the
    terminal as a traceback ("Signal 2 ignored due to race condition")."""
    signal.signal(signal.SIGINT, _sigint_not_taken)


# ---------------------------------------------------------------------------------------------
# Little-endian field helpers
# ---------------------------------------------------------------------------------------------

def _i16(b, o):
    return struct.unpack_from("<h", b, o)[0]


def _u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def _i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


def _f64(b, o):
    return struct.unpack_from("<d", b, o)[0]


def _cstring(b, start, length=None):
    """Text from `start`, `length` bytes at most, cut at its first NUL."""
    end = len(b) if length is None else min(len(b), start + max(0, length))
    raw = bytes(b[start:end])
    nul = raw.find(b"\0")
    if nul >= 0:
        raw = raw[:nul]
    return raw.decode("utf-8", errors="replace")


def _frame_text(b, start, length):
    """A frame's text of `length` bytes from `start`; ValueError when it runs past the frame."""
    if length < 0 or start + length > len(b):
        raise ValueError(f"text of {length} bytes at {start} runs past the frame's "
                         f"{len(b)} data bytes")
    return _cstring(b, start, length)


def _field_text(text, width, what):
    """NUL-terminated text padded to `width` bytes; refuses text that does not fit."""
    raw = text.encode("utf-8") if isinstance(text, str) else bytes(text)
    if b"\0" in raw:
        raise ProtocolError(f"{what} contains a NUL byte")
    if len(raw) > width - 1:
        raise ProtocolError(f"{what} is {len(raw)} bytes long; at most {width - 1} fit")
    return raw + b"\0" * (width - len(raw))


# ---------------------------------------------------------------------------------------------
# Messages from the host: HostRequestHeader and the payloads of the host clients
# ---------------------------------------------------------------------------------------------

def encode_message(client, payload):
    """One message: HostRequestHeader (int32 host client, int32 payload length) and payload."""
    if not 0 <= client <= 5:
        raise ProtocolError(f"host client {client} out of range 0 to 5")
    payload = bytes(payload)
    if len(payload) > HOST_MESSAGE_PAYLOAD_MAX:
        raise ProtocolError(f"a message of {len(payload)} bytes does not fit the target's store "
                            f"(at most {HOST_MESSAGE_PAYLOAD_MAX} bytes)")
    return struct.pack("<ii", client, len(payload)) + payload


def decode_message_header(raw):
    """(host client, payload length) of an 8-byte HostRequestHeader."""
    if len(raw) < HOST_REQUEST_HEADER_SIZE:
        raise ProtocolError("host request header shorter than 8 bytes")
    return struct.unpack_from("<ii", raw, 0)


def encode_system_control(code, request_value=0, step=None, name=None, trim_option=0):
    """Payload of a system-control request (host client 0).

    Bytes 0-1 unused, byte 2 the command code, int16 at 3 the request value (echoed in the
    feedback), then by code: float32 step size at 5 (codes 8 and 9; 0.0 for the others),
    trim option byte at 5 and file name from 6 (code 11), file name from 5 (code 12)."""
    if not 0 <= code <= 255:
        raise ProtocolError(f"system command code {code} does not fit a byte")
    head = struct.pack("<2xBh", code, _clip_int16(request_value))
    if code == SYS_TRIM:
        return head + struct.pack("<B", trim_option & 0xFF) + _text_nul(name or "")
    if code == SYS_SET_TIME_VECTOR:
        return head + _text_nul(name or "")
    if code in (SYS_CALC_STEP, SYS_EXECUTE):
        if step is None or not step > 0.0:
            raise ProtocolError("a step size above 0 is needed for this command")
        return head + struct.pack("<f", float(step))
    return head + struct.pack("<f", 0.0)


def _text_nul(text):
    raw = text.encode("utf-8")
    if b"\0" in raw:
        raise ProtocolError("text contains a NUL byte")
    return raw + b"\0"


def _clip_int16(v):
    v = int(v)
    if not -32768 <= v <= 32767:
        raise ProtocolError(f"value {v} does not fit 16 bits")
    return v


def encode_parameter_change(entries, subsystems=1):
    """Payload of a parameter change (host client 1, code 46).

    `entries`: list of (index of the first value in the parameter vector, list of values).
    Layout: int16 code, int16 subsystems holding the change, int16 N, int32 V, int32 page (not
    read), 12 reserved bytes, N int32 indexes, N int32 counts, V doubles."""
    indexes, counts, values = [], [], []
    for index, vals in entries:
        vals = [float(v) for v in (vals if isinstance(vals, (list, tuple)) else [vals])]
        if not vals:
            raise ProtocolError("a parameter entry needs at least one value")
        if int(index) < 0:
            raise ProtocolError(f"parameter index {index} is negative")
        indexes.append(int(index))
        counts.append(len(vals))
        values.extend(vals)
    head = struct.pack("<hhhii12x", PARAM_SET, _clip_int16(subsystems), _clip_int16(len(indexes)),
                       len(values), 0)
    return (head + struct.pack(f"<{len(indexes)}i", *indexes)
            + struct.pack(f"<{len(counts)}i", *counts)
            + struct.pack(f"<{len(values)}d", *values))


def encode_parameter_read(request_value=0, page=0):
    """Payload of a parameter read-back (host client 1, code 47): one page of the vector."""
    return struct.pack("<hhhii12x", PARAM_READ, _clip_int16(request_value), 0, 0, int(page))


def encode_signal_values(pairs):
    """Payload of new console signal values (host client 4, code 50).

    int16 code, int16 unused, int16 K, int16 length 10K + 4, then K records {u16 position,
    double value}."""
    k = len(pairs)
    body = b"".join(struct.pack("<Hd", int(pos), float(val)) for pos, val in pairs)
    return struct.pack("<hhhh", SIG_SET, 0, _clip_int16(k), _clip_int16(10 * k + 4)) + body


def encode_signal_request(code=SIG_VALUES):
    """Payload asking for the console signals' values (51) or their count (52)."""
    if code not in (SIG_VALUES, SIG_COUNT):
        raise ProtocolError(f"signal request code {code} is not 51 or 52")
    return struct.pack("<hhhh", code, 0, 0, 4)


def encode_snapshot(code, path, comment="", index=None):
    """Payload of a snapshot request (host client 2): 48 take, 49 restore.

    int16 use-index flag at 0, int16 code at 2, int16 index at 6, path text from 8, the
    snapshot's comment from 311."""
    if code not in (SNAP_TAKE, SNAP_RESTORE):
        raise ProtocolError(f"snapshot code {code} is not 48 or 49")
    head = struct.pack("<hh2xh", 0 if index is None else 1, code, 0 if index is None else index)
    return head + _field_text(path, SNAPSHOT_PATH_FIELD, "snapshot path") + _text_nul(comment)


def encode_blob(code, blob_id="", data=b"", subsystems=1, master_sync_only=False):
    """Payload of a blob request (host client 5): 53 put, 54 get, 55 id count, 56 id list.

    int16 code, int32 subsystems at 2, byte master-sync-only at 6, 256-byte id from 7, int32
    data length L at 263, data from 267. The target copies L + 268 bytes of the request, so one
    trailing zero byte is sent behind the data."""
    data = bytes(data)
    return (struct.pack("<hiB", code, int(subsystems), 1 if master_sync_only else 0)
            + _field_text(blob_id, BLOB_ID_FIELD, "blob id")
            + struct.pack("<i", len(data)) + data + b"\0")


def probe_record(code, *args):
    """One probe sub-command record, as many bytes as the target advances past it.

    Arguments by code: 32, 33, 34 one int; 35 and 38 two ints; 36, 37, 40, 41, 42, 43 none;
    39 (ids, pairs) with pairs a list of (int, int); 44 (on, path, variable name)."""
    if code in (PROBE_DECIMATION, PROBE_SAMPLES, PROBE_LOW_WATER):
        return _pad(struct.pack("<ii", code, int(args[0])), 24)
    if code in (PROBE_REPEAT, PROBE_CONTINUOUS):
        return _pad(struct.pack("<iii", code, int(args[0]), int(args[1])), 28)
    if code == PROBE_NOP_36:
        return _pad(struct.pack("<i", code), 24)
    if code == PROBE_NOP_37:
        return _pad(struct.pack("<i", code), 40)
    if code == PROBE_SIGNAL_LIST:
        ids, pairs = list(args[0]), list(args[1])
        if len(ids) > 0xFFFF or len(pairs) > 0xFFFF:
            raise ProtocolError("signal list too long")
        body = struct.pack("<iII", code, len(ids), len(pairs))
        body += struct.pack(f"<{len(ids)}i", *ids)
        for a, b in pairs:
            body += struct.pack("<ii", int(a), int(b))
        return _pad(body, 28 + 4 * (len(ids) + 2 * len(pairs)))
    if code in (PROBE_START, PROBE_STOP, PROBE_ONE_FRAME):
        return struct.pack("<i", code)
    if code == PROBE_CONSOLE_READY:
        return _pad(struct.pack("<i", code), 22)
    if code == PROBE_FILE:
        on, path, name = args
        return _pad(struct.pack("<iB", code, 1 if on else 0)
                    + _field_text(path, PROBE_FILE_PATH_FIELD, "file path")
                    + _field_text(name, PROBE_FILE_NAME_FIELD, "variable name"), 357)
    if code == PROBE_MONITORING_INFO:
        return struct.pack("<i", code)
    raise ProtocolError(f"unknown probe sub-command {code}")


def _pad(raw, size):
    return raw + b"\0" * (size - len(raw)) if len(raw) < size else raw


def encode_probe(group_index, records, subsystems=1, synchronise=False, master_only=False):
    """Payload of a probe-control message (host client 3): the 20-byte header (int32 group
    index 0 to 24, uint32 sub-command count, int32 subsystems, int32 synchronise, int32 master
    only) followed by the records, each made by `probe_record`."""
    if not 0 <= group_index <= 24:
        raise ProtocolError(f"acquisition group index {group_index} out of range 0 to 24")
    for r in records[:-1]:
        if _i32(r, 0) in PROBE_LAST_ONLY:
            raise ProtocolError(f"probe sub-command {_i32(r, 0)} must be the last of a message")
    return (struct.pack("<iIiii", group_index, len(records), int(subsystems),
                        1 if synchronise else 0, 1 if master_only else 0)
            + b"".join(records))


# ---------------------------------------------------------------------------------------------
# Frames to the host: ClientFrameHeader, pieces and reassembly
# ---------------------------------------------------------------------------------------------

@dataclass
class FrameHeader:
    """The 35-byte packed ClientFrameHeader of one piece."""
    marker: int
    client: int
    counter: int
    last: int
    code: int
    value: float
    small1: int      # offset 19
    small2: int      # offset 21
    small3: int      # offset 23
    text_length: int
    step: int
    total_length: int


def decode_frame_header(raw):
    """FrameHeader of the first 35 bytes of `raw`; ProtocolError when they are no header."""
    if len(raw) < CLIENT_FRAME_HEADER_SIZE:
        raise ProtocolError("frame header shorter than 35 bytes")
    h = FrameHeader(marker=_i16(raw, 0), client=_i16(raw, 2), counter=_i32(raw, 4), last=raw[8],
                    code=_i16(raw, 9), value=_f64(raw, 11), small1=_i16(raw, 19),
                    small2=_i16(raw, 21), small3=_i16(raw, 23), text_length=_i16(raw, 25),
                    step=_i32(raw, 27), total_length=_i32(raw, 31))
    if h.marker != FRAME_MARKER:
        raise ProtocolError(f"frame marker {h.marker}, expected {FRAME_MARKER}")
    if not 0 <= h.client <= TARGET_CLIENT_MAX:
        raise ProtocolError(f"target client {h.client} out of range 0 to {TARGET_CLIENT_MAX}")
    if not CLIENT_FRAME_HEADER_SIZE <= h.total_length <= PIECE_TOTAL_LIMIT:
        raise ProtocolError(f"piece total length {h.total_length} out of range")
    return h


def encode_frame_header(client, counter, last, code, value=0.0, small1=0, small2=0, small3=0,
                        text_length=0, step=0, total_length=CLIENT_FRAME_HEADER_SIZE):
    """A ClientFrameHeader (used by tests and fake targets)."""
    return struct.pack("<hhiBhdhhhhii", FRAME_MARKER, client, counter, last, code, value, small1,
                       small2, small3, text_length, step, total_length)


@dataclass
class Message:
    """One reassembled frame of a target client: the first piece's header and all data bytes
    behind the headers, in piece order."""
    client: int
    header: FrameHeader
    data: bytes
    pieces: int
    received_at: float = field(default_factory=time.monotonic)
    keepalive: bool = False

    @property
    def code(self):
        return self.header.code

    @property
    def value(self):
        return self.header.value

    def decoded(self):
        return decode(self)


class Reassembler:
    """Joins the pieces of each target client into frames. Pieces of different clients may
    interleave; each client's pieces carry frame counters 0, 1, 2 ... and the last piece of a
    request has byte 8 set. An acquisition frame (clients 6 to 35) spans several requests and
    is complete when its announced frame length (plus the 7-byte prefix) has arrived."""

    def __init__(self):
        self._partial = {}

    def add(self, header, data):
        """Feeds one piece; returns (completed Message or None, warning text or None)."""
        warning = None
        p = self._partial.get(header.client)
        if p is not None and header.counter != p["next"]:
            warning = (f"client {header.client}: piece {header.counter} arrived where piece "
                       f"{p['next']} was due; {len(p['data'])} bytes dropped")
            p = None
            del self._partial[header.client]
        if p is None:
            if header.counter != 0:
                w = f"client {header.client}: piece {header.counter} without its frame's start"
                return None, (warning + "; " + w) if warning else w
            p = {"header": header, "data": bytearray(), "next": 0, "pieces": 0, "expect": None}
            self._partial[header.client] = p
        p["data"] += data
        p["next"] += 1
        p["pieces"] += 1
        if header.client >= TARGET_CLIENT_FIRST_ACQ and header.code == ACQ_FRAME:
            if p["expect"] is None and len(p["data"]) >= ACQ_PREFIX_SIZE:
                frame_length = _i32(p["data"], 2)
                if frame_length < ACQ_FRAME_HEADER_SIZE or frame_length > PIECE_TOTAL_LIMIT:
                    del self._partial[header.client]
                    return None, _join(warning, f"client {header.client}: acquisition frame "
                                       f"length {frame_length} out of range; frame dropped")
                p["expect"] = ACQ_PREFIX_SIZE + frame_length
            if p["expect"] is None or len(p["data"]) < p["expect"]:
                return None, warning
            if len(p["data"]) > p["expect"]:
                warning = _join(warning, f"client {header.client}: acquisition frame has "
                                f"{len(p['data']) - p['expect']} bytes beyond its length")
            elif not header.last:
                warning = _join(warning, f"client {header.client}: acquisition frame complete "
                                "on a piece not marked last")
        elif not header.last:
            return None, warning
        del self._partial[header.client]
        return Message(client=header.client, header=p["header"], data=bytes(p["data"]),
                       pieces=p["pieces"]), warning

    def pending(self):
        """Clients with a frame in progress."""
        return sorted(self._partial)


def _join(a, b):
    return b if not a else a + "; " + b


# ---------------------------------------------------------------------------------------------
# Decoding frames into what they mean
# ---------------------------------------------------------------------------------------------

def decode(msg):
    """A dict describing `msg`: 'kind' and the fields of that kind. Never raises: a frame too
    short for its kind gives kind 'malformed' with the reason."""
    try:
        return _decode(msg)
    except (struct.error, IndexError, ValueError) as e:
        return {"kind": "malformed", "client": msg.client, "code": msg.code, "reason": str(e)}


def _decode(msg):
    h, d, c = msg.header, msg.data, msg.client
    if c == TARGET_CLIENT_SYSTEM:
        # Data is the slot from byte 35: ready, taken, byte 37, int32 38, int16 42, int16 44,
        # then the text from byte 46.
        if len(d) < 11:
            raise ValueError(f"system request of {len(d)} data bytes, at least 11 expected")
        text = _frame_text(d, 11, h.text_length)
        base = {"client": c, "code": h.code, "value": h.value, "small1": h.small1,
                "small3": h.small3, "step": h.step, "text": text}
        if h.code == SYS_PRINT:
            return dict(base, kind="print")
        if h.code == SYS_INFOS and h.value == 0.0:
            return dict(base, kind="model_info", state=_i16(d, 7), word44=_i16(d, 9))
        if h.code == SYS_PATH_NOTIFICATION:
            return dict(base, kind="path")
        if h.code == SYS_FILE_NAME:
            return dict(base, kind="file_name", flag=chr(d[2]) if 32 <= d[2] < 127 else d[2],
                        file_value=_i32(d, 3))
        if h.value == -1.0 and h.code in ASYNC_FEEDBACK_NAMES:
            return dict(base, kind="async_feedback", name=ASYNC_FEEDBACK_NAMES[h.code])
        if h.value == -1.0:
            return dict(base, kind="notification",
                        name=NOTIFICATION_NAMES.get(h.code, f"notification {h.code}"))
        return dict(base, kind="feedback", request_value=h.small3,
                    name=COMMAND_NAMES.get(h.code, f"command {h.code}"))
    if c == TARGET_CLIENT_PROBE:
        if h.code == PROBE_MONITORING_INFO:
            words = struct.unpack_from("<7i", d, 0)
            names_len = max(0, words[6])
            names = [n.decode("utf-8", "replace") for n in bytes(d[28:28 + names_len]).split(b"\0")
                     if n]
            return {"kind": "monitoring_info", "client": c, "code": h.code,
                    "time_origin": (words[1] << 32) | (words[0] & 0xFFFFFFFF),
                    "start_offset_us": words[2], "comm_probes": words[3], "probes": words[4],
                    "cpu_mhz": words[5], "names": names}
        return {"kind": "probe_feedback", "client": c, "code": h.code, "group_index": _i16(d, 0)}
    if c == TARGET_CLIENT_PARAMETERS:
        if h.code == PARAM_READ and h.text_length == 0:
            n, pages, count = _i16(d, 0), _i16(d, 2), _i32(d, 4)
            return {"kind": "param_values", "client": c, "code": h.code, "request_value": h.small3,
                    "node": h.small2, "pages": pages, "param_count": count,
                    "values": list(struct.unpack_from(f"<{n}d", d, 8))}
        return {"kind": "param_feedback", "client": c, "code": h.code, "value": h.small1,
                "text": _frame_text(d, 16, h.text_length)}
    if c == TARGET_CLIENT_SNAPSHOTS:
        return {"kind": "snapshot_feedback", "client": c, "code": h.code, "value": h.small1,
                "first": h.value == 0.0, "text": _frame_text(d, 1, h.text_length)}
    if c == TARGET_CLIENT_SIGNALS:
        n = _u16(d, 0)
        if h.code == SIG_VALUES:
            return {"kind": "signal_values", "client": c, "code": h.code, "node": h.small2,
                    "values": list(struct.unpack_from(f"<{n}d", d, 2))}
        return {"kind": "signal_count", "client": c, "code": h.code, "node": h.small2, "count": n}
    if c == TARGET_CLIENT_BLOBS:
        if h.code == BLOB_GET and h.text_length == 0:
            length = _i32(d, 0)
            if not 0 <= length <= len(d) - 4:
                raise ValueError(f"blob length {length} beyond the frame")
            return {"kind": "blob", "client": c, "code": h.code, "node": h.small2,
                    "request_value": h.small3, "data": bytes(d[4:4 + length])}
        if h.code == BLOB_ID_COUNT and h.text_length == 0:
            return {"kind": "blob_id_count", "client": c, "code": h.code, "count": _i32(d, 0)}
        if h.code == BLOB_ID_LIST and h.text_length == 0:
            n = _i32(d, 0)
            if not 0 <= n <= (len(d) - 4) // BLOB_ID_FIELD:
                raise ValueError(f"blob id count {n} beyond the frame")
            ids = [_cstring(d, 4 + BLOB_ID_FIELD * i, BLOB_ID_FIELD) for i in range(n)]
            return {"kind": "blob_ids", "client": c, "code": h.code, "ids": ids}
        return {"kind": "blob_feedback", "client": c, "code": h.code, "value1": h.small3,
                "value2": h.small1, "text": _frame_text(d, 1, h.text_length)}
    if h.code == ACQ_FRAME:
        return decode_acquisition(msg)
    return {"kind": "unknown", "client": c, "code": h.code, "length": len(d)}


def decode_acquisition(msg, signals=None):
    """An acquisition frame of group client - 5: the 7-byte prefix, the AcqFrameHeader, the
    pair table and the samples (oldest first). `signals` overrides the values per sample,
    which otherwise is the fixed plus dynamic count (1 when both are 0: the dummy signal)."""
    d = msg.data
    buffer_index, frame_length, continuous = _i16(d, 0), _i32(d, 2), d[6]
    a = d[ACQ_PREFIX_SIZE:ACQ_PREFIX_SIZE + frame_length]
    decimation, fixed, dynamic, pairs_n = _i32(a, 0), _i16(a, 4), _i16(a, 6), _i16(a, 8)
    start = _f64(a, 10)
    if pairs_n < 0 or ACQ_FRAME_HEADER_SIZE + 8 * pairs_n > len(a):
        raise ValueError(f"pair count {pairs_n} beyond the frame")
    pairs = [struct.unpack_from("<ii", a, ACQ_FRAME_HEADER_SIZE + 8 * i) for i in range(pairs_n)]
    sample_bytes = a[ACQ_FRAME_HEADER_SIZE + 8 * pairs_n:]
    count = len(sample_bytes) // 8
    values = list(struct.unpack_from(f"<{count}d", sample_bytes, 0))
    v = signals if signals else (fixed + dynamic if fixed + dynamic > 0 else 1)
    if count % v:
        raise ValueError(f"{count} values are no whole number of samples of {v} signals")
    samples = [values[i:i + v] for i in range(0, count, v)]
    return {"kind": "acquisition", "client": msg.client, "code": msg.code,
            "group": msg.client - TARGET_CLIENT_FIRST_ACQ + 1, "buffer_index": buffer_index,
            "frame_length": frame_length, "continuous": continuous, "decimation": decimation,
            "fixed": fixed, "dynamic": dynamic, "start": start, "pairs": pairs,
            "signals": v, "samples": samples}


def describe(msg):
    """The frame as a person reads it on the console (one or more lines, no final newline)."""
    m = decode(msg)
    k = m["kind"]
    if k == "print":
        return m["text"].rstrip("\n")
    if k == "notification":
        extra = f", value {m['small1']}" if m["small1"] else ""
        text = f": {m['text']}" if m["text"] else ""
        return f"notification: {m['name']} ({m['code']}{extra}){text}"
    if k == "async_feedback":
        return f"notification: {m['name']} ({m['code']})"
    if k == "feedback":
        text = f": {m['text']}" if m["text"] else ""
        refused = ", refused" if m["small1"] == SYS_REFUSED else ""
        return f"feedback: {m['name']} ({m['code']}), request {m['request_value']}{refused}{text}"
    if k == "model_info":
        state = MODEL_STATE_NAMES.get(m["state"], f"state {m['state']}")
        return f"model information: {state} ({m['state']}), step {m['step']}"
    if k == "path":
        return f"target working directory: {m['text']}"
    if k == "file_name":
        return f"target file: {m['text']} (mode {m['flag']}, value {m['file_value']})"
    if k == "probe_feedback":
        return f"acquisition: probe command {m['code']} applied to group {m['group_index'] + 1}"
    if k == "monitoring_info":
        return (f"monitoring: {m['probes']} probes ({m['comm_probes']} communication), "
                f"CPU {m['cpu_mhz']} MHz: {', '.join(m['names'])}")
    if k == "param_values":
        return (f"parameters: {len(m['values'])} of {m['param_count']} values "
                f"({m['pages']} page(s)): " + " ".join(f"{v:g}" for v in m["values"][:20])
                + (" ..." if len(m["values"]) > 20 else ""))
    if k == "param_feedback":
        return f"parameters: {m['text'] or 'feedback'} (cmd {m['code']}, value {m['value']})"
    if k == "snapshot_feedback":
        return f"snapshot: {m['text'] or 'feedback'} (cmd {m['code']}, value {m['value']})"
    if k == "signal_values":
        return (f"signals (node {m['node']}): {len(m['values'])} values (index=value): "
                + " ".join(f"{i}={v:g}" for i, v in enumerate(m["values"])))
    if k == "signal_count":
        return f"signals (node {m['node']}): {m['count']} signals"
    if k == "blob":
        return f"blob: {len(m['data'])} bytes"
    if k == "blob_id_count":
        return f"blobs: {m['count']} ids"
    if k == "blob_ids":
        return f"blobs: {', '.join(m['ids']) or '(none)'}"
    if k == "blob_feedback":
        return f"blobs: {m['text'] or 'feedback'} (cmd {m['code']}, value {m['value2']})"
    if k == "acquisition":
        return (f"acquisition group {m['group']}: frame of {len(m['samples'])} samples of "
                f"{m['signals']} signals, start {m['start']:g}, decimation {m['decimation']}")
    if k == "malformed":
        return f"malformed frame of client {m['client']} (code {m['code']}): {m['reason']}"
    return f"frame of client {m['client']}, code {m['code']}, {m['length']} data bytes"


# ---------------------------------------------------------------------------------------------
# MAT-files (MATLAB Level 4)
# ---------------------------------------------------------------------------------------------

class MatFileWriter:
    """A MATLAB Level 4 file of one double matrix, written column by column: the header (type 0,
    rows, columns, imaginary 0, name length with NUL, name) goes out with 0 columns when the
    file opens and is rewritten with the final column count when it closes."""

    def __init__(self, path, name, rows):
        name_raw = name.encode("ascii", "replace")
        if not name_raw or len(name_raw) > 31:
            raise ValueError("a MAT variable name needs 1 to 31 characters")
        self.path, self.name, self.rows, self.columns = path, name_raw, rows, 0
        self._f = open(path, "wb")
        self._write_header()

    def _write_header(self):
        self._f.write(struct.pack("<5i", 0, self.rows, self.columns, 0, len(self.name) + 1))
        self._f.write(self.name + b"\0")

    def add_column(self, column):
        if len(column) != self.rows:
            raise ValueError(f"column of {len(column)} values, {self.rows} expected")
        self._f.write(struct.pack(f"<{self.rows}d", *column))
        self.columns += 1

    def close(self):
        if self._f is None:
            return
        self._f.seek(0)
        self._write_header()
        self._f.close()
        self._f = None


def read_mat_file(path):
    """[(name, rows, columns, column-major values)] of every matrix of a Level 4 MAT-file."""
    out = []
    with open(path, "rb") as f:
        raw = f.read()
    pos = 0
    while pos + 20 <= len(raw):
        mtype, rows, cols, imag, namelen = struct.unpack_from("<5i", raw, pos)
        if mtype != 0 or imag != 0 or namelen < 1 or rows < 0 or cols < 0:
            raise ValueError(f"unsupported MAT matrix header at {pos}")
        name = _cstring(raw, pos + 20, namelen)
        pos += 20 + namelen
        n = rows * cols
        if pos + 8 * n > len(raw):
            raise ValueError("MAT matrix shorter than its header says")
        out.append((name, rows, cols, list(struct.unpack_from(f"<{n}d", raw, pos))))
        pos += 8 * n
    return out


# ---------------------------------------------------------------------------------------------
# Finding the ports: the machine's registry and the controller stand-in's log
# ---------------------------------------------------------------------------------------------

@dataclass
class RegistryEntry:
    index: int
    pid: int
    send_port: int
    recv_port: int
    logical_node: int
    model_state: int
    model_name: str
    subsystem_name: str
    loop_started: int


def read_registry(path=REGISTRY_PATH):
    """The in-use entries of the machine's subsystem registry; ProtocolError when the file is
    not a registry of this layout."""
    with open(path, "rb") as f:
        raw = f.read(REGISTRY_SIZE)
    if len(raw) < REGISTRY_SIZE:
        raise ProtocolError(f"{path}: {len(raw)} bytes, a registry has {REGISTRY_SIZE}")
    version = struct.unpack_from("<I", raw, 0)[0]
    if version != REGISTRY_VERSION:
        raise ProtocolError(f"{path}: layout version {version}, expected {REGISTRY_VERSION}")
    entries = []
    for i in range(REGISTRY_ENTRIES):
        e = REGISTRY_ENTRY_BASE + REGISTRY_ENTRY_SIZE * i
        if raw[e] != 1:
            continue
        entries.append(RegistryEntry(
            index=i, pid=_i32(raw, e + 4), send_port=_u16(raw, e + 16), recv_port=_u16(raw, e + 18),
            logical_node=_i32(raw, e + 28), model_state=_i32(raw, e + 32),
            model_name=_cstring(raw, e + 38, 1024), subsystem_name=_cstring(raw, e + 3110, 1030),
            loop_started=raw[e + 4140]))
    return entries


def process_runs(pid):
    """True while process `pid` of this machine exists and is not a zombie."""
    if pid is None or pid <= 0:
        return False
    try:
        with open(f"/proc/{pid}/stat", "r", errors="replace") as f:
            state = f.read().rsplit(")", 1)[-1].split()[:1]
        return state not in (["Z"], ["X"])
    except FileNotFoundError:
        return False
    except OSError:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            pass
        return True


def process_ended(pid):
    """True when process pid (of this machine) has ended: gone, or ended and not yet reaped."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return True
    return state in ("Z", "X")


def find_registry_ports(path=REGISTRY_PATH, pid=None, name=None, timeout=10.0):
    """(receive port, send port) of the registry entry chosen by pid or by model or subsystem
    name (the only entry when neither is given), waiting up to `timeout` s for the entry and
    both its ports. LinkError when none appears in time or the choice is ambiguous, and at once
    when the process of the given pid does not run (the registry is this machine's)."""
    deadline = time.monotonic() + timeout
    last_problem = "no registry"
    while True:
        if pid is not None and not process_runs(pid):
            raise LinkError(f"registry: no process {pid} runs on this machine")
        try:
            entries = read_registry(path)
            chosen = [e for e in entries
                      if (pid is None or e.pid == pid)
                      and (name is None or name in (e.model_name, e.subsystem_name))]
            if len(chosen) == 1 and chosen[0].recv_port and chosen[0].send_port:
                return chosen[0].recv_port, chosen[0].send_port
            if len(chosen) > 1:
                last_problem = ("several entries match: "
                                + ", ".join(f"pid {e.pid} {e.model_name}" for e in chosen))
            elif chosen:
                last_problem = f"entry of pid {chosen[0].pid} has no ports yet"
            else:
                last_problem = "no matching entry"
        except FileNotFoundError:
            last_problem = f"{path} does not exist"
        except ProtocolError as e:
            last_problem = str(e)
        if time.monotonic() >= deadline:
            raise LinkError(f"registry: {last_problem}")
        time.sleep(0.1)


_LOG_PORTS = re.compile(r"\bpid (\d+)\b.*\bports (\d+)/(\d+)")   # "... pid P, ... ports R/S"
_LOG_NODE = re.compile(r"\bnode (\d+)\b")


def parse_pid_ports(raw):
    """(logical node, pid, receive port, send port) of a message 24 as the target sends it to
    the controller: u16 length 23 and code 24 in the 5-byte header, u16 logical node at 5, u32
    pid at 7, u16 receive port at 19, u16 send port at 21; None for any other message."""
    if len(raw) < 23 or _u16(raw, 0) != 23 or raw[2] != 24:
        return None
    return (_u16(raw, 5), struct.unpack_from("<I", raw, 7)[0], _u16(raw, 19), _u16(raw, 21))


def find_controller_log_ports(path, pid=None, node=None, timeout=10.0):
    """(receive port, send port) of a subsystem's message 24 in the controller stand-in's
    output: its --record file (JSON lines with the message bytes in "hex") or its log
    ("node N: pid P, ... ports R/S"). The last report of the given pid or logical node (the
    only one when neither is given) counts; waits up to `timeout` s for it."""
    deadline = time.monotonic() + timeout
    while True:
        reports = {}
        try:
            with open(path, "r", errors="replace") as f:
                for line in f:
                    rep = None
                    if line.lstrip().startswith("{"):
                        try:
                            rec = json.loads(line)
                            if rec.get("dir", "in") == "in":
                                rep = parse_pid_ports(bytes.fromhex(rec.get("hex", "")))
                        except (ValueError, AttributeError):
                            rep = None
                    else:
                        m = _LOG_PORTS.search(line)
                        n = _LOG_NODE.search(line)
                        if m:
                            rep = (int(n.group(1)) if n else -1, int(m.group(1)),
                                   int(m.group(2)), int(m.group(3)))
                    if rep and (pid is None or rep[1] == pid) and (node is None or rep[0] == node):
                        reports[rep[1]] = rep
        except FileNotFoundError:
            pass
        if len(reports) == 1:
            rep = next(iter(reports.values()))
            if rep[2] and rep[3]:
                return rep[2], rep[3]
        if time.monotonic() >= deadline:
            what = "several subsystems (choose --pid or --node)" if len(reports) > 1 else \
                "no report of the host-link ports (message 24)"
            raise LinkError(f"{path}: {what}")
        time.sleep(0.1)


# ---------------------------------------------------------------------------------------------
# The link
# ---------------------------------------------------------------------------------------------

def _connect_tcp(host, port, timeout):
    """A TCP connection to host:port, retried while refused, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.settimeout(max(0.1, min(2.0, deadline - time.monotonic())))
        try:
            s.connect((host, port))
            return s
        except OSError as e:
            s.close()
            if time.monotonic() >= deadline:
                raise LinkError(f"cannot connect to {host}:{port}: {e}") from e
            time.sleep(0.1)


class HostLink:
    """Both host links of one target program.

    The request link goes to the target's receive port: the host writes messages there and
    reads one acknowledgement byte per message. The frame link goes to the target's send port:
    the target writes frame pieces there and the host answers each complete piece with one
    byte. A reader thread serves the frame link; a keep-alive thread sends a feedback request
    whenever the request link has been idle for `keepalive` seconds (None: never), so that the
    target's 7 s silence watchdog does not drop the link.

    `on_message(msg)` runs in the reader thread for each reassembled frame, `on_event(text)`
    for link events and protocol warnings.

    `leave()` ends a session the way the target's host link expects (see there); `close()` only
    drops both connections, so that a frame the target is sending then finds its
    acknowledgement missing."""

    def __init__(self, on_message=None, on_event=None, keepalive=2.0, ack_timeout=10.0,
                 piece_timeout=10.0):
        self.on_message = on_message
        self.on_event = on_event
        self.keepalive = keepalive
        self.ack_timeout = ack_timeout
        self.piece_timeout = piece_timeout
        self._req = None
        self._frm = None
        self._send_lock = threading.Lock()
        self._cond = threading.Condition()
        self._messages = []
        self._warnings = []
        self._stop = threading.Event()
        self._keeper_stop = threading.Event()
        self._keeper_thread = None
        self._threads = []
        self._last_rx = time.monotonic()   # the frame link's last bytes
        self._rx_partial = 0               # bytes of a piece not yet complete
        self._last_send = time.monotonic()
        self._request_value = 0
        self._keepalive_values = set()
        self.acks_sent = 0
        self.pieces_received = 0
        self.request_link_open = False
        self.frame_link_open = False
        self.reset_sent = False
        self._address = None
        self._drop_reason = ""   # why send_message last dropped the request link
        # What this host last sent each acquisition group (index): its continuous flag and
        # whether that leaves it running; None where nothing was sent.
        self._groups = {}
        # The target's reason when it refused the last acquisition asked for ("" if none).
        self.acquisition_refusal = ""

    # -- connection -------------------------------------------------------------------------

    def connect(self, recv_port, send_port, host="127.0.0.1", timeout=10.0):
        """Connects the request link to the target's receive port first (the target waits for
        it before it accepts the other), then the frame link to its send port, and starts the
        reader and keep-alive threads. LinkError when either connection fails in `timeout`."""
        if self._req is not None:
            raise LinkError("already connected")
        deadline = time.monotonic() + timeout
        self._req = _connect_tcp(host, recv_port, timeout)
        try:
            self._frm = _connect_tcp(host, send_port, max(0.1, deadline - time.monotonic()))
        except LinkError:
            self._req.close()
            self._req = None
            raise
        self._stop.clear()
        self._keeper_stop.clear()
        self._last_rx = time.monotonic()
        self._rx_partial = 0
        self._address = (host, recv_port, send_port)
        self._drop_reason = ""
        self.reset_sent = False
        self.request_link_open = True
        self.frame_link_open = True
        self._last_send = time.monotonic()
        self._event(f"connected to {host}: receive port {recv_port}, send port {send_port}")
        self._threads = [threading.Thread(target=self._reader, name="frames", daemon=True)]
        self._keeper_thread = None
        if self.keepalive:
            self._keeper_thread = threading.Thread(target=self._keeper, name="keepalive",
                                                   daemon=True)
            self._threads.append(self._keeper_thread)
        for t in self._threads:
            t.start()

    def close(self):
        """Stops the threads and closes both links at once (no disconnect command is sent, and
        a frame in flight stays unacknowledged: `leave` is the orderly end)."""
        self._stop.set()
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(timeout=5.0)
        self._threads = []
        for s in (self._req, self._frm):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
        self._req = self._frm = None
        self.request_link_open = self.frame_link_open = False
        with self._cond:
            self._cond.notify_all()

    def reconnect(self, timeout=10.0):
        """Leaves the target (`leave`) and connects again to the same ports (after a disconnect
        command the target accepts a new host); the frames received so far are kept."""
        if self._address is None:
            raise LinkError("never connected")
        host, recv_port, send_port = self._address
        self.leave()
        self.connect(recv_port, send_port, host, timeout)

    def leave(self, timeout=10.0, settle=0.3):
        """Ends the session the way the target's host link expects an orderly close, then
        closes both links:
        1. the keep-alive stops, so that nothing follows the disconnect command;
        2. a feedback request (its answer hidden as a keep-alive's) waits, bounded, until the
           target has handled every earlier message and sent what it answered at once: the
           target drops the frame link when the request link closes, and a frame it has not
           sent by then is lost;
        3. the disconnect command (14), acknowledged; then the target closes the request link,
           and so does the host once it sees that;
        4. the frame link stays open, every piece acknowledged, until it has been quiet for
           `settle` s with no piece in progress: a frame the target was sending when its
           receive side closed still gets its acknowledgement.
        Without an open request link (after a disconnect or a reset) only step 4 runs. Returns
        True when every step ended within `timeout` s; the links are closed either way."""
        deadline = time.monotonic() + timeout
        orderly = True
        self._keeper_stop.set()
        if self._keeper_thread is not None and self._keeper_thread is not threading.current_thread():
            self._keeper_thread.join(timeout=max(0.1, deadline - time.monotonic()))
        if self._req is not None and self.request_link_open and not self.reset_sent:
            try:
                # the answers may take half the time, the close needs the rest
                if not self._answers_sent(time.monotonic() + timeout / 2):
                    self._event("leaving: the target did not answer the last requests in time")
                self.send_message(HOST_CLIENT_SYSTEM,
                                  encode_system_control(SYS_DISCONNECT, self.next_request_value()))
                if not self._request_link_ended(deadline):
                    orderly = False
                    self._event("leaving: the target did not close the request link in time")
            except (LinkError, ProtocolError) as e:
                orderly = False
                self._event(f"leaving: {e}")
            if self.request_link_open:
                self._drop_request_link()
        if not self._frames_settled(settle, deadline):
            orderly = False
            self._event("leaving: frames still arriving; links closed all the same")
        self.close()
        return orderly

    def _answers_sent(self, deadline):
        """Sends a feedback request whose answer is hidden and waits for it until `deadline`:
        the target handles messages in order, so it has then sent every answer it gave at
        once to the messages before."""
        since = self.mark()
        rv = self.next_request_value()
        self._keepalive_values.add(rv)
        self.send_command(SYS_FEEDBACK_REQUEST, request_value=rv)
        return self.wait_feedback(SYS_FEEDBACK_REQUEST, rv, max(0.0, deadline - time.monotonic()),
                                  since) is not None

    def _request_link_ended(self, deadline):
        """True once the target closed the request link (its end of file) before `deadline`."""
        sock = self._req
        with self._send_lock:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                try:
                    sock.settimeout(min(left, 0.5))
                    if not sock.recv(1):
                        return True
                except socket.timeout:
                    continue
                except OSError:
                    return True   # reset: closed as well

    def _frames_settled(self, settle, deadline):
        """True once the frame link has been quiet for `settle` s with no piece in progress,
        or closed, before `deadline`."""
        quiet_from = time.monotonic()
        with self._cond:
            while True:
                if not self.frame_link_open:
                    return True
                now = time.monotonic()
                since = now - max(quiet_from, self._last_rx)
                if self._rx_partial == 0 and since >= settle:
                    return True
                if now >= deadline:
                    return False
                self._wait_cond(min(0.05, deadline - now, max(0.01, settle - since)))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- frames -----------------------------------------------------------------------------

    def frames(self):
        """Every frame received so far, oldest first (a copy)."""
        with self._cond:
            return list(self._messages)

    def warnings(self):
        with self._cond:
            return list(self._warnings)

    def mark(self):
        """Position in the frame list, for wait_for's `since`."""
        with self._cond:
            return len(self._messages)

    def wait_for(self, predicate, timeout=10.0, since=0):
        """The first frame from position `since` on for which `predicate(msg)` is true, waiting
        up to `timeout` s; None on time-out or when the frame link closed without it."""
        return self.wait_for_position(predicate, timeout, since)[0]

    def _wait_cond(self, seconds):
        """Waits on the link's condition, its lock held. A Ctrl-C can land in the instant the
        wait has let the lock go and not yet taken it back; the lock is then taken again
        before the KeyboardInterrupt goes on, so that the caller's `with` ends as it should
        (else its release fails with "cannot release un-acquired lock", in place of the
        interrupt, and the console loses what it was keeping)."""
        try:
            self._cond.wait(seconds)
        except KeyboardInterrupt:
            if not self._cond._is_owned():
                self._cond.acquire()
            raise

    def wait_for_position(self, predicate, timeout=10.0, since=0):
        """(frame, position after it) as wait_for gives it; (None, position reached)."""
        deadline = time.monotonic() + timeout
        pos = since
        with self._cond:
            while True:
                while pos < len(self._messages):
                    m = self._messages[pos]
                    pos += 1
                    if predicate(m):
                        return m, pos
                left = deadline - time.monotonic()
                if left <= 0 or (not self.frame_link_open and pos >= len(self._messages)):
                    return None, pos
                self._wait_cond(min(left, 0.2))

    def wait_closed(self, timeout=10.0):
        """True once the target closed the frame link (within `timeout` s)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.frame_link_open:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._wait_cond(min(left, 0.2))
        return True

    def wait_notification(self, code, timeout=10.0, since=0):
        return self.wait_for(lambda m: m.client == 0 and m.value == -1.0 and m.code == code,
                             timeout, since)

    def wait_feedback(self, code, request_value=None, timeout=10.0, since=0):
        """The feedback frame of a system command (client 0, value 0.0, the command's code and,
        when given, its request value)."""
        return self.wait_for(lambda m: m.client == 0 and m.value == 0.0 and m.code == code
                             and (request_value is None or m.header.small3 == request_value),
                             timeout, since)

    def _reader(self):
        sock = self._frm
        sock.settimeout(0.2)
        buf = bytearray()
        header = None
        piece_started = None
        reassembler = Reassembler()
        try:
            while not self._stop.is_set():
                need = CLIENT_FRAME_HEADER_SIZE if header is None else header.total_length
                if len(buf) < need:
                    try:
                        chunk = sock.recv(max(4096, need - len(buf)))
                    except socket.timeout:
                        if piece_started and time.monotonic() - piece_started > self.piece_timeout:
                            raise LinkError(f"piece incomplete for {self.piece_timeout} s "
                                            f"({len(buf)} of {need} bytes)")
                        continue
                    if not chunk:
                        if buf:
                            self._warn(f"frame link closed inside a piece ({len(buf)} bytes)")
                        self._event("frame link closed by the target")
                        return
                    if piece_started is None:
                        piece_started = time.monotonic()
                    buf += chunk
                    with self._cond:
                        self._last_rx = time.monotonic()
                        self._rx_partial = len(buf)
                    continue
                if header is None:
                    header = decode_frame_header(buf)
                    continue
                piece = bytes(buf[:header.total_length])
                del buf[:header.total_length]
                # The acknowledgement goes out as soon as the whole piece is in.
                sock.settimeout(self.ack_timeout)
                sock.sendall(b"\x01")
                sock.settimeout(0.2)
                self.acks_sent += 1
                self.pieces_received += 1
                msg, warning = reassembler.add(header, piece[CLIENT_FRAME_HEADER_SIZE:])
                header = None
                piece_started = time.monotonic() if buf else None
                with self._cond:
                    self._rx_partial = len(buf)
                if warning:
                    self._warn(warning)
                if msg is not None:
                    self._deliver(msg)
        except ProtocolError as e:
            self._warn(f"frame link: {e}; closing the link")
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        except (OSError, LinkError) as e:
            if not self._stop.is_set():
                self._warn(f"frame link: {e}")
        finally:
            with self._cond:
                self.frame_link_open = False
                self._cond.notify_all()

    def _deliver(self, msg):
        if (msg.client == 0 and msg.code == SYS_FEEDBACK_REQUEST and msg.value == 0.0
                and msg.header.small3 in self._keepalive_values):
            msg.keepalive = True
        with self._cond:
            self._messages.append(msg)
            self._cond.notify_all()
        if self.on_message:
            try:
                self.on_message(msg)
            except Exception as e:  # a console callback must not kill the reader
                self._event(f"message callback failed: {e}")

    def _warn(self, text):
        with self._cond:
            self._warnings.append(text)
        self._event("warning: " + text)

    def _event(self, text):
        if self.on_event:
            try:
                self.on_event(text)
            except Exception:
                pass

    # -- messages ---------------------------------------------------------------------------

    def next_request_value(self):
        """A fresh request value (1 to 32767) that the target echoes in its feedback."""
        with self._send_lock:
            self._request_value = self._request_value % 32767 + 1
            return self._request_value

    def send_message(self, client, payload):
        """Writes one message on the request link and waits for its acknowledgement byte.
        LinkError when the link is down, the write stalls or no byte comes in `ack_timeout` s
        (the link is then closed: a late byte would be taken for the next message's)."""
        raw = encode_message(client, payload)
        with self._send_lock:
            sock = self._req
            if sock is None or not self.request_link_open:
                why = f" (dropped: {self._drop_reason})" if sock is not None and self._drop_reason else ""
                raise LinkError("request link is not connected" + why)
            if self.reset_sent:
                raise LinkError("the target reads no request after a reset")
            try:
                sock.settimeout(self.ack_timeout)
                sock.sendall(raw)
                ack = sock.recv(1)
            except OSError as e:
                self._drop_reason = f"request link: {e}"
                self._drop_request_link()
                raise LinkError(self._drop_reason) from e
            self._last_send = time.monotonic()
            if not ack:
                self._drop_reason = "request link closed by the target before the acknowledgement"
                self._drop_request_link()
                raise LinkError(self._drop_reason)

    def _drop_request_link(self):
        self.request_link_open = False
        sock = self._req
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass
        self._event("request link closed")

    def send_command(self, code, step=None, name=None, trim_option=0, request_value=None):
        """Sends system-control command `code` (host client 0); returns its request value."""
        rv = self.next_request_value() if request_value is None else request_value
        self.send_message(HOST_CLIENT_SYSTEM,
                          encode_system_control(code, rv, step=step, name=name,
                                                trim_option=trim_option))
        if code == SYS_DISCONNECT:
            self._drop_request_link()
        elif code == SYS_RESET:
            self.reset_sent = True   # the target's receive side ends for good
        return rv

    def run(self, step):
        return self.send_command(SYS_EXECUTE, step=step)

    def pause(self):
        return self.send_command(SYS_PAUSE)

    def single_step(self):
        return self.send_command(SYS_SINGLE_STEP)

    def reset(self):
        return self.send_command(SYS_RESET)

    def set_step(self, step):
        return self.send_command(SYS_CALC_STEP, step=step)

    def request_feedback(self):
        return self.send_command(SYS_FEEDBACK_REQUEST)

    def request_info(self):
        return self.send_command(SYS_INFOS)

    def disconnect(self):
        """Command 14: the target closes the request link (and drops the frame link)."""
        return self.send_command(SYS_DISCONNECT)

    def set_parameters(self, entries, subsystems=1):
        self.send_message(HOST_CLIENT_PARAMETERS, encode_parameter_change(entries, subsystems))

    def read_parameters(self, page=0, request_value=0):
        self.send_message(HOST_CLIENT_PARAMETERS, encode_parameter_read(request_value, page))

    def set_signals(self, pairs):
        self.send_message(HOST_CLIENT_SIGNALS, encode_signal_values(pairs))

    def request_signals(self, code=SIG_VALUES):
        self.send_message(HOST_CLIENT_SIGNALS, encode_signal_request(code))

    def snapshot(self, code, path, comment="", index=None):
        self.send_message(HOST_CLIENT_SNAPSHOTS, encode_snapshot(code, path, comment, index))

    def blob(self, code, blob_id="", data=b"", subsystems=1, master_sync_only=False):
        self.send_message(HOST_CLIENT_BLOBS,
                          encode_blob(code, blob_id, data, subsystems, master_sync_only))

    def probe(self, group_index, records, subsystems=1, synchronise=False, master_only=False,
              keep_samples=False):
        """Sends a probe message; the record of what this host left the group with follows it
        (its sample count too, unless `keep_samples`: a frame's own count set back)."""
        self.send_message(HOST_CLIENT_PROBE,
                          encode_probe(group_index, records, subsystems, synchronise, master_only))
        self._note_probe(group_index, records, keep_samples)

    def _note_probe(self, group_index, records, keep_samples=False):
        """Keeps the record of what was sent: continuous on arms the group, off lets it end
        after one last frame; start runs it, stop stops it; one frame runs it on when it is
        continuous (or as the target set it up: continuous) and stops it after the frame
        otherwise."""
        g = self._groups.setdefault(group_index, {"continuous": None, "runs": None})
        for r in records:
            code = _i32(r, 0)
            if code == PROBE_CONTINUOUS:
                g["continuous"] = _i32(r, 4) != 0
                g["runs"] = g["continuous"]
            elif code == PROBE_START:
                g["runs"] = True
            elif code == PROBE_STOP:
                g["runs"] = False
            elif code == PROBE_ONE_FRAME:
                g["runs"] = g["continuous"] is not False
            elif code == PROBE_SAMPLES and not keep_samples:
                g["samples"] = _i32(r, 4)

    def group_stopped(self, group):
        """True when what this host last sent acquisition group `group` (1 to 25) left it
        stopped; False when it left it running or sent it nothing (the target sets every
        group up armed and continuous)."""
        return self._groups.get(group - 1, {}).get("runs") is False

    def _keeper(self):
        while not self._stop.wait(0.1):
            if self._keeper_stop.is_set():
                return
            if not self.request_link_open or self.reset_sent:
                continue
            if time.monotonic() - self._last_send < self.keepalive:
                continue
            try:
                rv = self.next_request_value()
                self._keepalive_values.add(rv)
                self.send_command(SYS_FEEDBACK_REQUEST, request_value=rv)
            except (LinkError, ProtocolError) as e:
                self._warn(f"keep-alive: {e}")

    # -- acquisition ------------------------------------------------------------------------

    def acquire(self, group, frames=1, timeout=10.0, subsystems=1, on_frame=None, samples=None,
                got=None, step=0.0):
        """Collects `frames` console frames of acquisition group `group` (1 to 25): arms the
        group (one frame, or continuous for several), with `samples` samples a frame when
        given (code 33; else as the group has it, one sample for the target's default; the wait
        for a frame then grows by the time its samples take, `step` s each), and signals
        console ready after each frame. The group is left as this host's record found
        it: one that this host had left stopped is stopped again, any other runs on, and a
        sample count given is set back. Returns the frames received, appended to `got` when
        given (fewer when `timeout` s pass without one, or at once when the target prints that
        it refuses the group's acquisition, its reason then in `acquisition_refusal`, or that
        the group logs to a file, its line then in `acquisition_to_file`)."""
        if not 1 <= group <= 25:
            raise ProtocolError(f"acquisition group {group} out of range 1 to 25")
        index, client = group - 1, group - 1 + TARGET_CLIENT_FIRST_ACQ
        found = dict(self._groups.get(index, {"continuous": None, "runs": None}))
        refused = f"Acquisition of group {group} refused: "
        to_file = f"Acquisition of group {group}: no frame to the console"
        # the target's cut of a sample count that does not fit the group's buffer
        cut = re.compile(rf"group {group} : the number of samples \(-?\d+\) has been set to (\d+)")
        self.acquisition_refusal = self.acquisition_to_file = ""
        want = [samples]

        def frame_or_refusal(x):
            if x.client == TARGET_CLIENT_SYSTEM and x.code == SYS_PRINT:
                text = x.decoded().get("text") or ""
                if samples is not None and cut.search(text):
                    want[0] = int(cut.search(text).group(1))
                return refused in text or to_file in text
            return x.client == client and x.code == ACQ_FRAME
        since = self.mark()
        size = [] if samples is None else [probe_record(PROBE_SAMPLES, samples)]
        if frames == 1:
            self.probe(index, size + [probe_record(PROBE_ONE_FRAME)], subsystems, keep_samples=True)
        else:
            self.probe(index, size + [probe_record(PROBE_CONTINUOUS, 1, 0), probe_record(PROBE_START)],
                       subsystems, keep_samples=True)
        got = [] if got is None else got
        start = len(got)
        try:
            while len(got) - start < frames:
                self.probe(index, [probe_record(PROBE_CONSOLE_READY)], subsystems)
                m, since = self.wait_for_position(frame_or_refusal,
                                                  timeout + (want[0] or 0) * step, since)
                if m is None:
                    break
                if m.client == TARGET_CLIENT_SYSTEM:
                    text = m.decoded()["text"]
                    if refused in text:
                        self.acquisition_refusal = text[text.index(refused) + len(refused):].strip()
                    else:
                        self.acquisition_to_file = text[text.index(to_file):].strip()
                    break
                if samples is not None and _frame_samples(m) != want[0]:
                    continue  # a frame of the count in force before: it is not one asked for
                got.append(m)
                if on_frame:
                    on_frame(m)
        finally:
            if self.request_link_open and not self.reset_sent:
                back = []
                if samples is not None:
                    back.append(probe_record(PROBE_SAMPLES, found.get("samples", 1)))
                if found["runs"] is False and not self.group_stopped(group):
                    if frames != 1:
                        back.append(probe_record(PROBE_CONTINUOUS, 1 if found["continuous"] else 0, 0))
                    back.append(probe_record(PROBE_STOP))
                if back:
                    self.probe(index, back, subsystems, keep_samples=samples is not None)
        return got


def _frame_samples(msg):
    """The number of samples an acquisition frame holds (None when it cannot be read)."""
    a = decode(msg)
    return len(a["samples"]) if a.get("kind") == "acquisition" else None


def write_acquisition_mat(path, frames, name, step=1.0, signals=None):
    """Writes acquisition frames to a Level 4 MAT-file: one column per sample, the first row
    the sample's time (its pass number, start + k x decimation, times `step`), then the
    signals. Returns (rows, columns)."""
    writer = None
    try:
        for m in frames:
            a = decode_acquisition(m, signals)
            if writer is None:
                writer = MatFileWriter(path, name, a["signals"] + 1)
            if a["signals"] + 1 != writer.rows:
                raise ValueError("frames with different signal counts")
            for k, sample in enumerate(a["samples"]):
                writer.add_column([(a["start"] + k * a["decimation"]) * step] + sample)
        if writer is None:
            writer = MatFileWriter(path, name, 1)
        return writer.rows, writer.columns
    finally:
        if writer is not None:
            writer.close()


# ---------------------------------------------------------------------------------------------
# Console
# ---------------------------------------------------------------------------------------------

CONSOLE_HELP = """commands:
  help [command]        these lines, or those of one command (help setsig)
  run [step]            execute (code 9) with the step in seconds (default --step)
  pause                 pause (7)
  step                  single step (10)
  reset                 reset (13): the target stops and closes
  setstep <s>           change of the calculation step (8): the target takes it at once, in
                        any state (a running model steps at the new pace from the next
                        step on); a later run without a step sends it again
  info                  model information (17)
  feedback              feedback request (16)
  param <index> <value> [<value> ...]
                        parameter change from index (host client 1, code 46); a value is a
                        number: inf, -inf and nan are sent when written as such, a number
                        beyond a double (1e400) is refused
  params [page|all]     read back one page of the parameter vector (47), or every page
  signals               values of the console signals (host client 4, code 51), each shown
                        as index=value
  setsig <pos> <value> [<pos> <value> ...]
                        set console signals (50): a position the model lacks (sigcount
                        gives the count; positions 0 to count - 1) is refused before
                        anything is sent; values as for param; fails when the target
                        ignores a value
  sigcount              number of console signals (52)
  blobput <id> <text>   put a blob (host client 5, code 53); @file sends a file's bytes
  blobget <id> [file]   get a blob (54), optionally written to a file on this host
  blobs                 number and list of the registered blob ids (55, 56)
  snap <path> [comment] take a snapshot (host client 2, code 48); the words after the path are
                        the comment: a path with a space is quoted (snap "my snap" before
                        the trim); the target appends "_N.snap"
                        to the path, N its count of snapshots so far: snap s1 writes
                        s1_N.snap (s1_2.snap, say), and snap s1.snap writes s1.snap_N.snap,
                        so restore s1.snap finds nothing; the target's "Snapshot taken"
                        line names the file; a relative path is taken in the target's
                        working directory
  snapidx <path> <n> [comment]
                        take a snapshot named <path>_N.snap, N the smaller of n and the
                        target's count of snapshots
  restore <file>        restore a snapshot (49) by its whole file name as the target wrote it
                        (restore s1_2.snap); the target restores only while paused
  trim <file> [mode]    trim the paused model from a trim file (system code 11; mode 0
                        single, 1 of a series, 2 last of a series); waits for its result
  trimabort             abort a running trim (11 with an empty name)
  timevector <file>     load a time-vector file (12); waits for its feedback
  acq <group> <file.mat> [frames] [samples] [name]
                        log frames of acquisition group 1-25 to a MAT-file on this host
                        (its time row: sample pass x --model-step); the group is left as
                        this console found it. samples: the samples of a frame (probe code
                        33; the fourth word when it is a whole number, a name starts with a
                        letter). Without it a frame holds one sample, and one-sample frames
                        come every second step (a frame takes one pass to get its buffer and
                        the next to store its sample): acq 1 f.mat 20 holds steps k, k + 2,
                        ..., acq 1 f.mat 1 20 holds 20 consecutive steps. A group that logs
                        to a file sends the console no frame: the target says so and acq
                        fails at once. Ctrl-C writes the frames received so far
  acqstart <group> | acqstop <group>
                        start acquisition group 1-25 (continuous) or stop it (probe 38,
                        40/41); fails when the target refuses the group
  tlog <group> <path> <name> | tlog <group> off
                        make the target log group 1-25 to a MAT-file itself (probe code 44);
                        waits until the target has opened the file or refused it (while the
                        model does not run it opens the file at its next run: tlog says so);
                        a relative path is taken in the target's working directory, and the
                        target makes the directories of the path that do not exist.
                        tlog <group> off waits until the file this console asked for is
                        closed (while the model does not run: at its next run or its
                        reset); a file closed with 0 columns is said
  wait <event> [s]      wait for a notification since the last other command began:
                        started, running, paused, closed, stopped, trimmed, or a code
  sleep <s>             wait
  disconnect            disconnect (14): the target closes the request link
  reconnect             close both links and connect again
  quit                  leave in order: the last answers, the disconnect (14), then the
                        links close (after a reset: once the target closed them)
The console connects when it starts. Its exit status: 0 when every command worked, 1 when
any command failed (each failure is a "host: error:" line: a bad argument, a request the
model cannot take or the target refused), 2 when it could not connect."""

WAIT_EVENTS = {"started": 20, "running": 9, "paused": 7, "closed": 15, "stopped": 14,
               "trimmed": 11}

FLOAT32_MAX = 3.4028234663852886e38
INT32_MAX = 2 ** 31 - 1
SIGNALS_PER_MESSAGE = (32767 - 4) // 10      # the length field 10K + 4 is an int16
MODEL_STATE_RUNNING = 5


class ArgumentError(Exception):
    """A console argument that its command cannot use; the text says why."""


def _int_arg(text, what, low, high):
    """`text` as a whole number from `low` to `high`; ArgumentError otherwise."""
    try:
        v = int(text, 10)
    except ValueError:
        raise ArgumentError(f"{what} '{text}' is not a whole number") from None
    if not low <= v <= high:
        raise ArgumentError(f"{what} {v} is out of range {low} to {high}")
    return v


def _float_arg(text, what, finite=True, positive=False, low=None, high=None):
    """`text` as a number (finite unless told otherwise, above 0 when `positive`, within
    `low`/`high` when given); ArgumentError otherwise."""
    try:
        v = float(text)
    except ValueError:
        raise ArgumentError(f"{what} '{text}' is not a number") from None
    if not math.isfinite(v) and text.strip().lstrip("+-").lower() not in ("inf", "infinity", "nan"):
        raise ArgumentError(f"{what} {text} does not fit a double (at most about 1.8e308; "
                            "inf and nan are taken written as such)")
    if finite and not math.isfinite(v):
        raise ArgumentError(f"{what} {text} is not a finite number")
    if positive and not v > 0.0:
        raise ArgumentError(f"{what} {text} is not above 0")
    if low is not None and v < low:
        raise ArgumentError(f"{what} {text} is below {low:g}")
    if high is not None and v > high:
        raise ArgumentError(f"{what} {text} is above {high:g}")
    return v


def _step_arg(text):
    return _float_arg(text, "step", positive=True, high=FLOAT32_MAX)


def _seconds_arg(text):
    return _float_arg(text, "time", low=0.0, high=1e6)


def _group_arg(text):
    return _int_arg(text, "acquisition group", 1, 25)


def _split_line(line):
    try:
        return shlex.split(line)
    except ValueError as e:
        why = {"No closing quotation": "a quote is not closed",
               "No escaped character": "the line ends in a backslash"}.get(str(e), str(e))
        raise ArgumentError(f"cannot read the line: {why}") from None


def _mat_name_arg(name):
    if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]{0,30}", name):
        raise ArgumentError(f"MAT variable name '{name}' is not a letter followed by at most 30 "
                            "letters, digits or underscores")
    return name


def _file_line(text, opening):
    """The file named in a target line "<opening>PATH)" (its open or close), None for another."""
    at = text.find(opening)
    if at < 0:
        return None
    rest = text[at + len(opening):].rstrip()
    end = rest.find("): ")
    end = end if end >= 0 else (len(rest) - 1 if rest.endswith(")") else -1)
    return rest[:end] if end > 0 else None


def _opened_file(msg):
    """The file a target frame says it opened: the file's name it sends at the open (code 30,
    whatever the print level) or its "Open file done" line; None for another frame."""
    if msg.client != TARGET_CLIENT_SYSTEM:
        return None
    text = msg.decoded().get("text") or ""
    if msg.code == SYS_FILE_NAME:
        return text or None
    return _file_line(text, "Open file done (") if msg.code == SYS_PRINT else None


def _names_file(target_path, path):
    """True when the target's path is the file a console path names (a relative one is taken
    in the target's working directory)."""
    return target_path == path or (not path.startswith("/") and target_path.endswith("/" + path))


def _mat_columns(path):
    """The column count in a Level 4 MAT-file's header; None when it cannot be read here."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return None
    if len(head) < 20:
        return None
    kind, _, columns, _, _ = struct.unpack("<5i", head)
    return columns if kind == 0 else None


def _help_of(command):
    """The help lines of one command (its entry of the help text), [] for none."""
    lines, found = CONSOLE_HELP.splitlines(), []
    for i, line in enumerate(lines):
        if not line.startswith("  ") or line.startswith("   "):
            continue
        names = [part.split()[0] for part in line.strip().split("|") if part.split()]
        if command in names:
            found.append(line)
            for more in lines[i + 1:]:
                if not more.startswith("   "):
                    break
                found.append(more)
    return found


class Console:
    """The console's commands over a HostLink; prints what the target sends. A bad argument
    gets one line saying why and sends nothing; the console goes on."""

    def __init__(self, link, out=sys.stdout, step=0.1, subsystems=1, feedback_timeout=10.0,
                 verbose=False, model_step=None):
        self.link, self.out, self.step = link, out, step
        # The model's own step: the time between two passes in the model's time, which the
        # target's own files write; a change of the calculation step (run, setstep) changes
        # the pace of the passes, not it.
        self.model_step = model_step if model_step is not None else step
        self.subsystems, self.feedback_timeout, self.verbose = subsystems, feedback_timeout, verbose
        self._out_lock = threading.Lock()
        self.reset_sent = False
        self.failures = 0
        self.commands = 0          # command lines begun (each a known command with its arguments)
        self.current = None        # the command line under way
        self.trim_timeout = 60.0   # a trim runs in the target's step loop for as long as it takes
        self._command_mark = 0   # frame position when the last command other than wait/sleep began
        self._hidden = set()     # (target client, code, request value or None for any) of answers shown by their command
        self._files = []         # [group, path as typed, the target's path or None] of tlog's files
        self._files_lock = threading.Lock()
        self.target_pid = None   # the target program's process, when known: its end is said
        self._end_looked_for = False

    def show(self, text):
        with self._out_lock:
            self.out.write(text + "\n")
            self.out.flush()

    def on_message(self, msg):
        if msg.keepalive and not self.verbose:
            return
        if msg.client >= TARGET_CLIENT_FIRST_ACQ and not self.verbose:
            return  # acquisition frames are reported by the acq command
        if ((msg.client, msg.code, msg.header.small3) in self._hidden
                or (msg.client, msg.code, None) in self._hidden):
            return
        self.show(describe(msg))
        if msg.client == TARGET_CLIENT_SYSTEM and msg.code in (SYS_PRINT, SYS_FILE_NAME):
            self._watch_files(msg)

    def _watch_files(self, msg):
        """Follows the files tlog asked for: the target's path from its open (the file's name,
        code 30, or its "Open file done" line), and at the close a file that holds no column is
        said (read where this host reaches the path: on the target's machine)."""
        text = msg.decoded().get("text") or ""
        opened = _opened_file(msg)
        closed = _file_line(text, "Close file done (")
        if opened is None and closed is None:
            return
        with self._files_lock:
            for f in list(self._files):
                if opened is not None and f[2] is None and _names_file(opened, f[1]):
                    f[2] = opened
                elif closed is not None and f[2] == closed:
                    self._files.remove(f)
                    if _mat_columns(closed) == 0:
                        self.show(f"host: warning: {f[1]} closed with 0 columns: nothing was logged")

    def on_event(self, text):
        self.show("host: " + text)
        # a link that ends (closed, or reset by a program killed with frames unread) may be
        # the program's end
        ended = text.startswith(("frame link closed", "warning: frame link", "request link closed"))
        if ended and self.target_pid and not self._end_looked_for:
            self._end_looked_for = True
            threading.Thread(target=self._tell_target_end, daemon=True).start()

    def _tell_target_end(self, seconds=2.0):
        """Says that the target program ended, when it has within `seconds` of its frame link's
        close (a program that dies closes its links first)."""
        deadline = time.monotonic() + seconds
        while not process_ended(self.target_pid):
            if time.monotonic() >= deadline:
                return
            time.sleep(0.05)
        self.show(f"host: the target program (process {self.target_pid}) has ended")

    def fail(self, text):
        self.failures += 1
        self.show("host: error: " + text)
        return False

    def _unanswered(self, what, seconds):
        """The failure of an answer or notification that did not come: the target closed
        its frame link (then nothing more can come), or the time ran out."""
        if not self.link.frame_link_open:
            return self.fail(f"{what}: the target closed the frame link")
        return self.fail(f"{what} within {seconds:g} s")

    def execute(self, line):
        """Runs one console line; False when it failed, None for quit."""
        try:
            words = _split_line(line)
        except ArgumentError as e:
            return self.fail(str(e))
        if not words:
            return True
        cmd, args = words[0].lower(), words[1:]
        handler = getattr(self, "cmd_" + cmd, None)
        if handler is None:
            return self.fail(f"unknown command '{cmd}' (try help)")
        try:
            inspect.signature(handler).bind(*args)
        except TypeError:
            return self.fail(f"wrong arguments for '{cmd}' (try help)")
        if cmd not in ("wait", "sleep"):
            self._command_mark = self.link.mark()
        self.commands += 1
        self.current = line.strip()
        try:
            r = handler(*args)
        except LinkError as e:
            again = "; reconnect connects again" if "not connected" in str(e) else ""
            r = self.fail(f"{cmd}: {e}{again}")
        except (ArgumentError, ProtocolError, ValueError) as e:
            r = self.fail(f"{cmd}: {e}")
        except (OverflowError, struct.error) as e:
            r = self.fail(f"{cmd}: a value does not fit its field ({e})")
        except OSError as e:
            r = self.fail(f"{cmd}: {e.strerror or e}")
        self.current = None  # a Ctrl-C leaves it: the line it interrupted
        return r

    def _system(self, code, step=None, wait_feedback=True):
        since = self.link.mark()
        rv = self.link.send_command(code, step=step)
        if not wait_feedback:
            return True
        # The reset's feedback comes at close and carries the subsystem count, not the value.
        m = self.link.wait_feedback(code, None if code == SYS_RESET else rv,
                                    self.feedback_timeout, since)
        if m is None:
            return self._unanswered(f"no feedback for '{COMMAND_NAMES.get(code, code)}'",
                                    self.feedback_timeout)
        return self._accepted(m)

    def _accepted(self, feedback):
        """True for a system command's feedback that does not refuse it; a refusal is shown
        with the target's text."""
        if feedback.header.small1 == SYS_REFUSED:
            name = COMMAND_NAMES.get(feedback.code, feedback.code)
            return self.fail(f"'{name}' refused: {feedback.decoded()['text']}")
        return True

    def cmd_help(self, command=None):
        if command is None:
            self.show(CONSOLE_HELP)
            return True
        lines = _help_of({"exit": "quit", "execute": "run"}.get(command.lower(), command.lower()))
        if not lines:
            return self.fail(f"help: no command '{command}' (help lists them)")
        self.show("\n".join(lines))
        return True

    def _behind(self):
        """The model information asked behind the requests sent before it: the target reads
        one request a pass, in order, and its answer goes out behind every line those
        requests printed. (information, frame position after it); (None, position) when it
        did not come."""
        since = self.link.mark()
        key = (TARGET_CLIENT_SYSTEM, SYS_INFOS, None)
        self._hidden.add(key)
        try:
            self.link.request_info()
            m, pos = self.link.wait_for_position(
                lambda x: x.client == 0 and x.code == SYS_INFOS and x.value == 0.0,
                self.feedback_timeout, since)
        finally:
            self._hidden.discard(key)
        return (m.decoded() if m is not None else None), pos

    def _printed(self, since, until, *texts):
        """The first line the target printed between two frame positions that holds one of
        the texts (None: none)."""
        for m in self.link.frames()[since:until]:
            if m.client == TARGET_CLIENT_SYSTEM and m.code == SYS_PRINT:
                line = (m.decoded().get("text") or "").strip()
                if any(t in line for t in texts):
                    return re.sub(r"^(ERROR|WARNING):\s*", "", line)
        return None

    def cmd_run(self, step=None):
        return self._system(SYS_EXECUTE, step=_step_arg(step) if step else self.step)

    cmd_execute = cmd_run

    def cmd_pause(self):
        return self._system(SYS_PAUSE)

    def cmd_step(self):
        return self._system(SYS_SINGLE_STEP)

    def cmd_reset(self):
        self.reset_sent = True
        return self._system(SYS_RESET)

    def cmd_setstep(self, step):
        """The console's step for `run` changes only when the target took it."""
        step = _step_arg(step)
        if not self._system(SYS_CALC_STEP, step=step):
            return False
        self.step = step
        return True

    def cmd_feedback(self):
        self.link.request_feedback()
        return True

    def _model_info(self):
        """The model information the target answers to code 17, or None in time-out."""
        since = self.link.mark()
        self.link.request_info()
        m = self.link.wait_for(lambda x: x.client == 0 and x.code == SYS_INFOS and x.value == 0.0,
                               self.feedback_timeout, since)
        return m.decoded() if m else None

    def cmd_info(self):
        return True if self._model_info() else self.fail("no model information")

    def cmd_disconnect(self):
        self.link.disconnect()
        return True

    def cmd_reconnect(self):
        self.link.reconnect()
        return True

    def cmd_param(self, index, value, *more):
        index = _int_arg(index, "parameter index", 0, INT32_MAX)
        values = [_float_arg(v, "parameter value", finite=False) for v in (value,) + more]
        since = self.link.mark()
        self.link.set_parameters([(index, values)], self.subsystems)
        m = self.link.wait_for(lambda x: x.client == TARGET_CLIENT_PARAMETERS and x.code == PARAM_SET,
                               self.feedback_timeout, since)
        if m is None:
            return self.fail("no feedback for the parameter change")
        d = m.decoded()
        return True if d.get("value", 0) == 0 else self.fail(f"parameter change refused: {d['text']}")

    def cmd_params(self, page="0"):
        """One page, or with "all" every page until the last. The target answers a page past
        the last with the last one: the console says so instead of showing it."""
        if page.lower() != "all":
            return self._read_page(_int_arg(page, "page", -2 ** 31, INT32_MAX)) is not None
        first = self._read_page(0)
        if first is None:
            return False
        pages, values = first["pages"], list(first["values"])
        for k in range(1, pages):
            m = self._read_page(k)
            if m is None:
                return False
            values += m["values"]
        self.show(f"host: parameters: {len(values)} values in {pages} page(s)")
        return True

    def _read_page(self, page):
        since = self.link.mark()
        rv = self.link.next_request_value()
        key = (TARGET_CLIENT_PARAMETERS, PARAM_READ, rv)
        self._hidden.add(key)
        try:
            self.link.read_parameters(page, rv)
            m = self.link.wait_for(lambda x: x.client == TARGET_CLIENT_PARAMETERS
                                   and x.code == PARAM_READ
                                   and (x.header.small3 == rv or x.header.text_length > 0),
                                   self.feedback_timeout, since)
        finally:
            self._hidden.discard(key)
        if m is None:
            self.fail(f"no parameter values within {self.feedback_timeout:g} s")
            return None
        d = m.decoded()
        if d["kind"] != "param_values":
            if m.header.small3 == rv:
                self.show(describe(m))
            text = d.get("text") or "no values"
            self.fail(f"page {page} refused by the target: {text}")
            return None
        if page >= d["pages"]:
            last = d["pages"] - 1
            self.fail(f"page {page} is past the last page of the parameter vector "
                      f"({d['param_count']} values in {d['pages']} page(s), pages 0 to {last})")
            return None
        self.show(describe(m))
        return d

    def cmd_signals(self):
        since = self.link.mark()
        self.link.request_signals(SIG_VALUES)
        m = self.link.wait_for(lambda x: x.client == TARGET_CLIENT_SIGNALS and x.code == SIG_VALUES,
                               self.feedback_timeout, since)
        return True if m else self.fail("no signal values")

    def cmd_setsig(self, pos, value, *more):
        words = (pos, value) + more
        if len(words) % 2:
            raise ArgumentError("setsig takes pairs of position and value")
        if len(words) // 2 > SIGNALS_PER_MESSAGE:
            raise ArgumentError(f"at most {SIGNALS_PER_MESSAGE} signals go in one message")
        pairs = [(_int_arg(words[i], "signal position", 0, 0xFFFF),
                  _float_arg(words[i + 1], "signal value", finite=False))
                 for i in range(0, len(words), 2)]
        count = self._signal_count()
        if count is None:
            return self._unanswered("setsig: no signal count from the target (nothing was sent)",
                                    self.feedback_timeout)
        missing = [p for p, _ in pairs if p >= count]
        if missing:
            has = f"positions 0 to {count - 1}" if count else "none"
            raise ArgumentError(f"signal position {missing[0]} does not exist: the model has "
                                f"{count} console values ({has}); nothing was sent")
        since = self.link.mark()
        self.link.set_signals(pairs)
        _, until = self._behind()
        ignored = self._printed(since, until, "Ignoring received signal", "RECV_Param")
        if ignored:
            return self.fail(f"setsig: the target did not take it: {ignored}")
        return True

    def _signal_count(self):
        """The model's count of console values (code 52, not shown), None without an answer."""
        key = (TARGET_CLIENT_SIGNALS, SIG_COUNT, None)
        self._hidden.add(key)
        try:
            since = self.link.mark()
            self.link.request_signals(SIG_COUNT)
            m = self.link.wait_for(lambda x: x.client == TARGET_CLIENT_SIGNALS and x.code == SIG_COUNT,
                                   self.feedback_timeout, since)
        finally:
            self._hidden.discard(key)
        return m.decoded().get("count") if m is not None else None

    def cmd_sigcount(self):
        since = self.link.mark()
        self.link.request_signals(SIG_COUNT)
        m = self.link.wait_for(lambda x: x.client == TARGET_CLIENT_SIGNALS and x.code == SIG_COUNT,
                               self.feedback_timeout, since)
        return True if m else self.fail("no signal count")

    def _blob_answer(self, code, since):
        m = self.link.wait_for(lambda x: x.client == TARGET_CLIENT_BLOBS and x.code == code,
                               self.feedback_timeout, since)
        if m is None:
            self.fail(f"no answer to blob request {code}")
        return m

    def cmd_blobput(self, blob_id, data):
        if data.startswith("@"):
            try:
                with open(data[1:], "rb") as f:
                    raw = f.read()
            except OSError as e:
                raise ArgumentError(f"cannot read {data[1:]}: {e.strerror or e}") from None
        else:
            raw = data.encode("utf-8")
        since = self.link.mark()
        self.link.blob(BLOB_PUT, blob_id, raw, self.subsystems)
        m = self._blob_answer(BLOB_PUT, since)
        if m is None:
            return False
        d = m.decoded()
        if d.get("value2", 0) != 0:
            return self.fail(f"blob put refused: {d.get('text', '')}")
        return True

    def cmd_blobget(self, blob_id, path=None):
        since = self.link.mark()
        self.link.blob(BLOB_GET, blob_id, b"", self.subsystems)
        m = self._blob_answer(BLOB_GET, since)
        if m is None:
            return False
        d = m.decoded()
        if d["kind"] != "blob":
            return self.fail(f"blob get refused: {d.get('text', '')}")
        if path:
            try:
                with open(path, "wb") as f:
                    f.write(d["data"])
            except OSError as e:
                return self.fail(f"blobget: cannot write {path}: {e.strerror or e}")
            self.show(f"host: {path}: {len(d['data'])} bytes of blob {blob_id}")
        return True

    def cmd_blobs(self):
        since = self.link.mark()
        self.link.blob(BLOB_ID_COUNT, "", b"", self.subsystems)
        if self._blob_answer(BLOB_ID_COUNT, since) is None:
            return False
        since = self.link.mark()
        self.link.blob(BLOB_ID_LIST, "", b"", self.subsystems)
        return self._blob_answer(BLOB_ID_LIST, since) is not None

    def _snapshot(self, code, path, comment="", index=None):
        """A take is answered with code 48, or, when it failed, with 49 as every failed
        take or restore is; a restore with 49."""
        what = "restore of" if code == SNAP_RESTORE else "snapshot"
        answers = (SNAP_RESTORE,) if code == SNAP_RESTORE else (SNAP_TAKE, SNAP_RESTORE)
        since = self.link.mark()
        self.link.snapshot(code, path, comment, index)
        m = self.link.wait_for(lambda x: x.client == TARGET_CLIENT_SNAPSHOTS and x.code in answers,
                               self.feedback_timeout, since)
        if m is None:
            return self._unanswered(f"{what} {path}: no answer from the target",
                                    self.feedback_timeout)
        d = m.decoded()
        if d.get("value", 0) == 0:
            return True
        return self.fail(f"{what} {path} refused by the target: {d.get('text') or 'no reason given'}")

    def cmd_trim(self, path, mode="0"):
        """The trim is answered at once with the feedback of code 11 (refusing it when it
        cannot start), and its result comes with notification 11 (value 1 of the
        notification) once the trim has ended."""
        mode = _int_arg(mode, "multi-trim mode", 0, 2)
        since = self.link.mark()
        rv = self.link.send_command(SYS_TRIM, name=path, trim_option=mode)
        m = self.link.wait_feedback(SYS_TRIM, rv, self.feedback_timeout, since)
        if m is None:
            return self._unanswered("no feedback for 'trim'", self.feedback_timeout)
        if not self._accepted(m):
            return False
        m = self.link.wait_notification(SYS_TRIM, self.trim_timeout, since)
        if m is None:
            return self._unanswered("no trim result (still trimming?)", self.trim_timeout)
        return self._result("trim", m)

    def _result(self, what, m, done="done"):
        """Shows the result (value 1) that frame m carries, with its text; a failure when
        it is not 0."""
        d = m.decoded()
        if d.get("small1") != 0:
            return self.fail(f"{what} failed with result {d.get('small1')}"
                             + (f": {d['text']}" if d.get("text") else ""))
        self.show(f"{what} result 0: {d.get('text') or done}")
        return True

    def cmd_trimabort(self):
        since = self.link.mark()
        rv = self.link.send_command(SYS_TRIM, name="")
        m = self.link.wait_feedback(SYS_TRIM, rv, self.feedback_timeout, since)
        if m is None:
            return self.fail(f"no feedback for 'trimabort' within {self.feedback_timeout:g} s")
        return self._accepted(m)

    def cmd_timevector(self, path):
        """The target answers a time-vector file once it has read it (feedback 12 with its
        result), or refuses the command at once."""
        since = self.link.mark()
        self.link.send_command(SYS_SET_TIME_VECTOR, name=path)
        m = self.link.wait_for(lambda x: x.client == 0 and x.value == 0.0 and x.code == SYS_SET_TIME_VECTOR,
                               self.feedback_timeout, since)
        if m is None:
            return self._unanswered("no feedback for 'timevector'", self.feedback_timeout)
        return self._accepted(m) and self._result("time vector", m, "read")

    def cmd_snap(self, path, *comment):
        if comment:
            self.show(f"host: snapshot {path}, comment '{' '.join(comment)}' (a path with a space "
                      f"is quoted: snap \"{path} {' '.join(comment)}\")")
        return self._snapshot(SNAP_TAKE, path, " ".join(comment))

    def cmd_snapidx(self, path, index, *comment):
        return self._snapshot(SNAP_TAKE, path, " ".join(comment),
                              _int_arg(index, "snapshot index", 0, 32767))

    def cmd_restore(self, path):
        """The target carries out a restore only while the model is paused and drops one asked
        while it runs, without an answer: the console asks for the state first."""
        info = self._model_info()
        if info is not None and info.get("state") == MODEL_STATE_RUNNING:
            return self.fail(f"restore of {path}: the model is running, and the target restores "
                             "a snapshot only while paused (pause first)")
        return self._snapshot(SNAP_RESTORE, path)

    def cmd_acq(self, group, path, frames="1", *rest):
        group = _group_arg(group)
        frames = _int_arg(frames, "frame count", 1, 1000000)
        samples = name = None
        if len(rest) > 2:
            raise ArgumentError("acq takes a group, a file, and then at most a frame count, "
                                "a sample count and a name")
        if rest and re.fullmatch(r"[+-]?[0-9]+", rest[0]):
            samples, rest = _int_arg(rest[0], "samples a frame", 1, INT32_MAX), rest[1:]
        if len(rest) > 1:
            raise ArgumentError(f"acq: '{rest[1]}' after the name {rest[0]}")
        name = rest[0] if rest else None
        if name is None:
            base = re.sub(r"[^A-Za-z0-9_]", "_", os.path.splitext(os.path.basename(path))[0]) or "acq"
            name = ("v" + base if not base[0].isalpha() else base)[:31]
        name = _mat_name_arg(name)
        folder = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(folder):
            raise ArgumentError(f"no directory {folder} for {os.path.basename(path)}")
        got = []
        try:
            self.link.acquire(group, frames, self.feedback_timeout, self.subsystems,
                              on_frame=lambda m: self.show(describe(m)), samples=samples, got=got,
                              step=self.step)
        except KeyboardInterrupt:
            # what came is kept: the file is written before the console ends
            ignore_sigint()
            if got:
                try:
                    rows, cols = write_acquisition_mat(path, got, name, self.model_step)
                    self.show(f"host: interrupted: {len(got)} of {frames} frames received, written "
                              f"to {path}: variable {name}, {rows} rows, {cols} samples")
                except (OSError, ValueError) as e:
                    self.show(f"host: interrupted: {len(got)} of {frames} frames received, but "
                              f"{path} could not be written: {getattr(e, 'strerror', None) or e}")
            else:
                self.show(f"host: interrupted: 0 of {frames} frames received: {path} not written")
            raise
        if not got and self.link.acquisition_refusal:
            return self.fail(f"no frame of acquisition group {group}: the target refused it: "
                             f"{self.link.acquisition_refusal}")
        if not got and self.link.acquisition_to_file:
            return self.fail(f"no frame of acquisition group {group}: {self.link.acquisition_to_file}")
        if not got:
            return self.fail(f"no frame of acquisition group {group} within "
                             f"{self.feedback_timeout + (samples or 0) * self.step:g} s")
        rows, cols = write_acquisition_mat(path, got, name, self.model_step)
        self.show(f"host: {path}: variable {name}, {rows} rows (time and {rows - 1} signals), "
                  f"{cols} samples from {len(got)} frame(s)")
        if len(got) != frames:
            why = (f": {self.link.acquisition_to_file}" if self.link.acquisition_to_file else
                   f": the target refused it: {self.link.acquisition_refusal}"
                   if self.link.acquisition_refusal else "")
            return self.fail(f"{len(got)} of {frames} frames{why}")
        return True

    def _group_command(self, group, records, what):
        """Sends probe records to a group; fails when the target refuses the group."""
        number = _group_arg(group)
        since = self.link.mark()
        self.link.probe(number - 1, records, self.subsystems)
        info, until = self._behind()
        if info is None:
            return self._unanswered(f"{what} {number}: no answer behind it", self.feedback_timeout)
        refused = self._printed(since, until, f"Acquisition of group {number} refused")
        return self.fail(f"{what} {number}: {refused}") if refused else True

    def cmd_acqstart(self, group):
        return self._group_command(group, [probe_record(PROBE_CONTINUOUS, 1, 0),
                                           probe_record(PROBE_START)], "acqstart")

    def cmd_acqstop(self, group):
        return self._group_command(group, [probe_record(PROBE_CONTINUOUS, 0, 0),
                                           probe_record(PROBE_STOP)], "acqstop")

    def cmd_tlog(self, group, path, name=None):
        """Waits until the target has opened the file (a file in the target's message that
        names the path) or refused it; an off, until the file this console asked for closed."""
        number = _group_arg(group)
        off = path.lower() == "off"
        if off:
            record = probe_record(PROBE_FILE, 0, "", "")
        else:
            record = probe_record(PROBE_FILE, 1, path, _mat_name_arg(name or "data"))
            if self.link.group_stopped(number):
                self.show(f"host: group {number} was stopped by this console: the target logs no "
                          f"sample of it to {path} until it is started (acqstart {number})")
        since = self.link.mark()
        self.link.probe(number - 1, [record], self.subsystems)
        info, until = self._behind()
        if info is None:
            return self._unanswered(f"tlog {number}: no answer behind it", self.feedback_timeout)
        refused = self._printed(since, until, f"logging to file for group {number} refused",
                                f"Acquisition of group {number} refused",
                                f"file path of group {number} is")
        if refused:
            return self.fail(f"tlog {number}: refused by the target: {refused}")
        state = info.get("state")
        idle = state != MODEL_STATE_RUNNING
        state_name = MODEL_STATE_NAMES.get(state, f"in state {state}")
        if off:
            with self._files_lock:
                # a file not opened yet is not opened after the off
                self._files = [f for f in self._files if f[0] != number or f[2] is not None]
                asked = [f for f in self._files if f[0] == number]
            if not asked:
                return True
            if idle:
                self.show(f"host: the model is {state_name}: the target closes {asked[-1][1]} when "
                          "the model next runs, or at its reset")
                return True
            closed = self.link.wait_for(
                lambda x: x.client == 0 and x.code == SYS_PRINT
                and _file_line(x.decoded().get("text") or "", "Close file done (") == asked[-1][2],
                self.feedback_timeout, since)
            if closed is None:
                return self._unanswered(f"tlog {number} off: no close of {asked[-1][1]}",
                                        self.feedback_timeout)
            return True
        entry = [number, path, None]
        with self._files_lock:
            self._files.append(entry)
        if idle:
            self.show(f"host: the model is {state_name}: the target opens {path} when the model "
                      "next runs")
            return True

        def opened(x):
            if x.client != 0 or x.code not in (SYS_PRINT, SYS_FILE_NAME):
                return False
            text = x.decoded().get("text") or ""
            return any(_names_file(f, path) for f in
                       (_opened_file(x), _file_line(text, "Open file refused ("),
                        _file_line(text, "Open file failed (")) if f is not None)
        m = self.link.wait_for(opened, self.feedback_timeout, since)
        if m is None:
            return self._unanswered(f"tlog {number}: no open of {path}", self.feedback_timeout)
        text = (m.decoded().get("text") or "").strip()
        if _opened_file(m) is None:
            with self._files_lock:
                if entry in self._files:
                    self._files.remove(entry)
            return self.fail(f"tlog {number}: {text}")
        return True

    def cmd_wait(self, event, seconds="10"):
        """Waits for a notification that came, or comes, after the last other command began."""
        code = WAIT_EVENTS.get(event.lower())
        if code is None:
            try:
                code = _int_arg(event, "notification code", 0, 32767)
            except ArgumentError:
                raise ArgumentError(f"unknown event '{event}': " + ", ".join(WAIT_EVENTS)
                                    + " or a notification code") from None
        seconds = _seconds_arg(seconds)
        if self.link.wait_notification(code, seconds, self._command_mark) is None:
            return self._unanswered(f"no notification {event}", seconds)
        return True

    def cmd_sleep(self, seconds):
        time.sleep(_seconds_arg(seconds))
        return True

    def cmd_quit(self):
        return None

    cmd_exit = cmd_quit

    def interrupted(self):
        """Ctrl-C (SIGINT): the target paused (unless it was reset or its links are gone) and
        left in order, and a line of what was done."""
        done = (f"during '{self.current}' (command {self.commands}, {self.failures} failed before it)"
                if self.current is not None else f"after {self.commands} command(s), {self.failures} failed")
        if self.reset_sent or not self.link.request_link_open:
            self.show(f"host: interrupted (SIGINT) {done}; the target was "
                      f"{'reset' if self.reset_sent else 'no longer connected'}: it is not paused")
            return
        since = self.link.mark()
        try:
            self.link.send_command(SYS_PAUSE)
            paused = self.link.wait_notification(WAIT_EVENTS["paused"], self.feedback_timeout, since)
        except (LinkError, ProtocolError, OSError) as e:
            self.show(f"host: interrupted (SIGINT) {done}; the pause could not be sent: {e}")
            return
        self.show(f"host: interrupted (SIGINT) {done}; the target "
                  + ("is paused" if paused else f"did not say it paused within {self.feedback_timeout:g} s"))
        self.link.leave(timeout=max(self.feedback_timeout, 1.0))

    def finish(self, linger):
        """Leaving: after a reset, wait for the target to close the frame link; otherwise leave
        the target in order (`HostLink.leave`)."""
        if self.reset_sent:
            if not self.link.wait_closed(linger):
                self.show(f"host: the target did not close the link within {linger:g} s")
        elif not self.link.leave(timeout=max(self.feedback_timeout, 1.0)):
            self.show("host: the links were closed before the target had finished")


def _parse_args(argv):
    p = argparse.ArgumentParser(
        description="Host program stand-in: console for a target program's host links.",
        epilog="Exit status: 0 when every command worked, 1 when any command failed, 2 when the "
               "console could not connect. Type help at the prompt for the commands.")
    src = p.add_argument_group("where the target listens")
    src.add_argument("--recv-port", type=int, help="the target's receive port (host requests)")
    src.add_argument("--send-port", type=int, help="the target's send port (frames to the host)")
    src.add_argument("--registry", action="store_true",
                     help="take both ports from the machine's registry")
    src.add_argument("--registry-path", default=REGISTRY_PATH)
    src.add_argument("--pid", type=int, help="registry entry or log line of this process (with --registry, "
                     "its end is said when it closes its links)")
    src.add_argument("--node", type=int, help="controller log report of this logical node")
    src.add_argument("--model", help="registry entry of this model or subsystem name")
    src.add_argument("--controller-log",
                     help="take the ports from the controller stand-in's --record file or log")
    p.add_argument("--host", default="127.0.0.1", help="the target machine's address")
    p.add_argument("--connect-timeout", type=float, default=10.0)
    p.add_argument("--step", type=float, default=0.1, help="step for run (s), default 0.1")
    p.add_argument("--model-step", type=float,
                   help="the model's own step (s): the unit of acq's time row, as in the target's "
                        "own files (default --step)")
    p.add_argument("--subsystems", type=int, default=1,
                   help="subsystems of the model (parameter and probe acknowledgements)")
    p.add_argument("--keepalive", type=float, default=2.0,
                   help="idle seconds before a keep-alive; 0 for none (the target drops a "
                        "host silent for 7 s)")
    p.add_argument("--feedback-timeout", type=float, default=10.0)
    p.add_argument("--linger", type=float, default=30.0,
                   help="after a reset, seconds to wait for the target to close")
    p.add_argument("--script", help="commands separated by ';' run without a prompt")
    p.add_argument("--verbose", action="store_true", help="also show keep-alive answers "
                   "and acquisition frames")
    args = p.parse_args(argv)
    for name in ("recv_port", "send_port"):
        v = getattr(args, name)
        if v is not None and not 1 <= v <= 65535:
            p.error(f"--{name.replace('_', '-')} {v} is out of range 1 to 65535")
    if args.pid is not None and args.pid <= 0:
        p.error(f"--pid {args.pid} is no process id (above 0)")
    if not (math.isfinite(args.step) and 0.0 < args.step <= FLOAT32_MAX):
        p.error(f"--step {args.step:g} is not a step in seconds above 0")
    if args.model_step is not None and not (math.isfinite(args.model_step) and args.model_step > 0.0):
        p.error(f"--model-step {args.model_step:g} is not a step in seconds above 0")
    if not 1 <= args.subsystems <= 32767:
        p.error(f"--subsystems {args.subsystems} is out of range 1 to 32767")
    for name in ("connect_timeout", "feedback_timeout", "linger"):
        v = getattr(args, name)
        if not (math.isfinite(v) and 0.0 <= v <= 1e6):
            p.error(f"--{name.replace('_', '-')} {v:g} is not a time in seconds from 0 to 1e6")
    if not math.isfinite(args.keepalive):
        p.error("--keepalive must be a finite number of seconds")
    if not args.keepalive or args.keepalive <= 0:
        args.keepalive = None
    elif args.keepalive >= SILENCE_LIMIT_S:
        p.error(f"--keepalive must stay below {SILENCE_LIMIT_S:g} s")
    return args


def _ports(args):
    if args.registry:
        return find_registry_ports(args.registry_path, args.pid, args.model, args.connect_timeout)
    if args.controller_log:
        return find_controller_log_ports(args.controller_log, args.pid, args.node,
                                         args.connect_timeout)
    if args.recv_port and args.send_port:
        return args.recv_port, args.send_port
    raise LinkError("give --recv-port and --send-port, --registry or --controller-log")


def main(argv=None):
    args = _parse_args(sys.argv[1:] if argv is None else argv)
    out = sys.stdout
    link = HostLink(keepalive=args.keepalive)
    console = Console(link, out, step=args.step, subsystems=args.subsystems,
                      feedback_timeout=args.feedback_timeout, verbose=args.verbose,
                      model_step=args.model_step)
    link.on_message, link.on_event = console.on_message, console.on_event
    console.target_pid = args.pid if args.registry else None  # a process of this machine
    try:
        recv_port, send_port = _ports(args)
        link.connect(recv_port, send_port, args.host, args.connect_timeout)
    except (LinkError, ProtocolError, OSError) as e:
        console.show(f"host: error: {e}")
        return 2
    except KeyboardInterrupt:
        console.show("host: interrupted (SIGINT) while connecting: no command was sent")
        link.close()
        return 130
    try:
        if args.script is not None:
            for line in re.split(r"[;\n]", args.script):
                r = console.execute(line)
                if r is None:
                    break
        else:
            prompt = "host> " if sys.stdin.isatty() else ""
            if prompt:
                console.show("host: type help for the commands")
            while True:
                try:
                    line = input(prompt)
                except EOFError:
                    break
                if console.execute(line) is None:
                    break
        console.finish(args.linger)
    except KeyboardInterrupt:
        ignore_sigint()  # the end below is bounded; copies of the signal are not taken
        console.interrupted()
        return 130
    finally:
        link.close()
    return 1 if console.failures else 0


if __name__ == "__main__":
    sys.exit(main())
