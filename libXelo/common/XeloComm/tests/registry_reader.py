#!/usr/bin/env python3
"""Independent reader of the machine's subsystem registry "XELORT".

Decodes /dev/shm/XELORT with mmap and struct from the registry's published
layout (not from the C++ header) and compares it with what the test expects.

  registry_reader.py EXPECT_JSON [PATH]

EXPECT_JSON: {"count": n, "entries": {"<index>": {"<field>": value, ...}}}.
Every entry listed must match in the fields given; every listed entry must
also have zero in its unused bytes and after the NUL of each text field.
Exit 0 when all matches, 1 with one line per mismatch otherwise.
"""
import json
import mmap
import os
import struct
import sys

REGISTRY_SIZE = 83936
HEADER_SIZE = 16
ENTRY_SIZE = 4196
ENTRIES = 20
VERSION = 2

# (name, offset, struct format or text width) within an entry.
NUMBERS = [
    ("in_use", 0, "<B"),
    ("pid", 4, "<i"),
    ("companion_pid", 8, "<i"),
    ("loader_word", 12, "<i"),
    ("send_port", 16, "<H"),
    ("recv_port", 18, "<H"),
    ("udp_port", 20, "<H"),
    ("sim_mode", 24, "<i"),
    ("logical_node", 28, "<i"),
    ("model_state", 32, "<i"),
    ("instance_id", 36, "<H"),
    ("loop_started", 4140, "<B"),
    ("companion_flag", 4141, "<B"),
]
TEXTS = [
    ("model_name", 38, 1024),
    ("model_path", 1062, 1024),
    ("loader_name", 2086, 1024),
    ("subsys_name", 3110, 1030),
]
UNUSED = [(1, 3), (22, 2), (4142, 54)]


def decode_entry(buf, base):
    entry = {}
    for name, off, fmt in NUMBERS:
        entry[name] = struct.unpack_from(fmt, buf, base + off)[0]
    problems = []
    for name, off, width in TEXTS:
        raw = bytes(buf[base + off: base + off + width])
        nul = raw.find(b"\0")
        if nul < 0:
            problems.append(f"{name}: no NUL within {width} bytes")
            nul = width
        elif any(raw[nul:]):
            problems.append(f"{name}: bytes after the NUL are not zero")
        entry[name] = raw[:nul].decode("latin-1")
    for off, width in UNUSED:
        if any(buf[base + off: base + off + width]):
            problems.append(f"unused bytes at {off} (+{width}) are not zero")
    return entry, problems


def main():
    expect = json.loads(sys.argv[1])
    path = sys.argv[2] if len(sys.argv) > 2 else "/dev/shm/XELORT"
    errors = []
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size != REGISTRY_SIZE:
            print(f"size {size}, expected {REGISTRY_SIZE}")
            return 1
        buf = mmap.mmap(f.fileno(), REGISTRY_SIZE, prot=mmap.PROT_READ)
        version, count = struct.unpack_from("<Ii", buf, 0)
        lock_value = struct.unpack_from("<I", buf, 8)[0]
        if version != VERSION:
            errors.append(f"version {version}, expected {VERSION}")
        if "count" in expect and count != expect["count"]:
            errors.append(f"count {count}, expected {expect['count']}")
        if "lock" in expect and lock_value != expect["lock"]:
            errors.append(f"lock value {lock_value}, expected {expect['lock']}")
        for index, fields in expect.get("entries", {}).items():
            i = int(index)
            if not 0 <= i < ENTRIES:
                errors.append(f"entry {i} out of range")
                continue
            entry, problems = decode_entry(buf, HEADER_SIZE + i * ENTRY_SIZE)
            errors += [f"entry {i}: {p}" for p in problems]
            for name, want in fields.items():
                if name not in entry:
                    errors.append(f"entry {i}: unknown field {name}")
                elif entry[name] != want:
                    errors.append(f"entry {i}: {name} = {entry[name]!r}, expected {want!r}")
        buf.close()
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
