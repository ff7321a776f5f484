#!/usr/bin/env python3
"""Independent reader of a live system-control memory (the per-process region
through which prints and system requests reach the host).

Decodes the region from its documented byte offsets alone, checks the
invariants every region and every written slot must satisfy, and prints the
decoded fields one record a line for the calling test:

  HEADER key=value ...
  LIST name=low|high write=.. read=.. posted=.. handled=.. entries=c:f,c:f,...
  SLOT index=.. ready=.. taken=.. code=.. value=.. v19=.. v21=.. v23=.. len=..
       step=.. total=.. counter=.. last=.. b37=.. v38=.. v42=.. v44=.. text=<hex>

Usage: sysmem_reader.py NAME [--pid PID]
Exit status 0 when every check passed, 1 otherwise (the failures on stderr).
"""
import mmap
import os
import struct
import sys

SLOT_SIZE = 558
SLOTS_AT = 16412
FIXED = 16416
LIST_ENTRIES = 1000
LIST_SIZE = 8016
LOW_LIST_AT = 60
HIGH_LIST_AT = 8076
SYSTEM_AREA_AT = 16092

failures = []


def fail(text):
    failures.append(text)


def i32(buf, off):
    return struct.unpack_from("<i", buf, off)[0]


def u32(buf, off):
    return struct.unpack_from("<I", buf, off)[0]


def i16(buf, off):
    return struct.unpack_from("<h", buf, off)[0]


def read_list(buf, name, at):
    write, read, posted, handled = struct.unpack_from("<iiii", buf, at + 8000)
    pending = (posted - handled) & 0xFFFFFFFF
    if not 0 <= write < LIST_ENTRIES or not 0 <= read < LIST_ENTRIES:
        fail("%s list index out of range: write %d read %d" % (name, write, read))
    if pending > LIST_ENTRIES:
        fail("%s list holds %d entries" % (name, pending))
    shown = min(posted & 0xFFFFFFFF, LIST_ENTRIES)
    entries = []
    for k in range(shown):
        client, frame = struct.unpack_from("<ii", buf, at + 8 * k)
        entries.append("%d:%d" % (client, frame))
    if (posted % LIST_ENTRIES) != write and posted >= 0:
        fail("%s list write index %d does not follow its posted count %d" % (name, write, posted))
    print("LIST name=%s write=%d read=%d posted=%d handled=%d entries=%s"
          % (name, write, read, posted, handled, ",".join(entries)))


def read_slot(buf, index):
    at = SLOTS_AT + SLOT_SIZE * index
    (marker, client, counter, last, code, value, v19, v21, v23, length, step, total) = struct.unpack_from(
        "<hhiBhdhhhhii", buf, at)
    ready, taken, b37 = buf[at + 35], buf[at + 36], buf[at + 37]
    v38 = i32(buf, at + 38)
    v42 = i16(buf, at + 42)
    v44 = i16(buf, at + 44)
    where = "slot %d" % index
    if marker != 31:
        fail("%s: marker %d" % (where, marker))
    if client != 0:
        fail("%s: target client %d" % (where, client))
    if ready != 1:
        fail("%s: not ready (%d)" % (where, ready))
    if not 0 <= length <= 511:
        fail("%s: text length %d" % (where, length))
        length = max(0, min(length, 511))
    if total != length + 46:
        fail("%s: total length %d for text length %d" % (where, total, length))
    text = bytes(buf[at + 46: at + 46 + length])
    if buf[at + 46 + length] != 0:
        fail("%s: no NUL behind the text" % where)
    print("SLOT index=%d ready=%d taken=%d code=%d value=%r v19=%d v21=%d v23=%d len=%d step=%d total=%d "
          "counter=%d last=%d b37=%d v38=%d v42=%d v44=%d text=%s"
          % (index, ready, taken, code, value, v19, v21, v23, length, step, total, counter, last, b37, v38,
             v42, v44, text.hex()))


def main():
    if len(sys.argv) < 2:
        print("usage: sysmem_reader.py NAME [--pid PID]", file=sys.stderr)
        return 2
    name = sys.argv[1]
    pid = None
    if "--pid" in sys.argv:
        pid = int(sys.argv[sys.argv.index("--pid") + 1])
    path = "/dev/shm/" + name
    with open(path, "rb") as f:
        file_size = os.fstat(f.fileno()).st_size
        buf = mmap.mmap(f.fileno(), file_size, access=mmap.ACCESS_READ)

    (reserved, creator, write, send, startup, startup_sent, flood, wait, size, slot_area) = struct.unpack_from(
        "<10i", buf, 0)
    pump = buf[40]
    ctime = i32(buf, 44)
    cycles = struct.unpack_from("<Q", buf, 48)[0]
    mhz = i32(buf, 56)
    handle = u32(buf, SYSTEM_AREA_AT)
    released = i32(buf, SYSTEM_AREA_AT + 4)
    take = i32(buf, SYSTEM_AREA_AT + 8)
    log_raw = bytes(buf[SYSTEM_AREA_AT + 12: SYSTEM_AREA_AT + 12 + 304])
    announced = i32(buf, SYSTEM_AREA_AT + 316)

    slots = slot_area // SLOT_SIZE
    if reserved != 0:
        fail("word 0 is %d" % reserved)
    if pid is not None and creator != pid:
        fail("creator pid %d, expected %d" % (creator, pid))
    if slot_area % SLOT_SIZE != 0 or slots < 6:
        fail("slot area of %d bytes" % slot_area)
    if size != SLOT_SIZE * slots + FIXED:
        fail("region size word %d for %d slots" % (size, slots))
    if file_size != size:
        fail("object of %d bytes, size word %d" % (file_size, size))
    if not 0 <= write < max(slots, 1) or not 0 <= send < max(slots, 1):
        fail("slot indexes write %d send %d for %d slots" % (write, send, slots))
    if pump not in (0, 1):
        fail("pump flag %d" % pump)
    if b"\0" not in log_raw:
        fail("log name not NUL-terminated")
    log_name = log_raw.split(b"\0", 1)[0]
    if any(buf[SLOTS_AT + SLOT_SIZE * slots + k] for k in range(4)):
        fail("the 4 bytes behind the ring are not 0")
    if any(buf[41 + k] for k in range(3)):
        fail("bytes 41 to 43 are not 0")

    print("HEADER reserved=%d pid=%d write=%d send=%d startup=%d startup_sent=%d flood=%d wait=%d size=%d "
          "slot_area=%d slots=%d pump=%d ctime=%d cycles=%d mhz=%d handle=%d released=%d take=%d announced=%d "
          "filesize=%d logname=%s"
          % (reserved, creator, write, send, startup, startup_sent, flood, wait, size, slot_area, slots, pump,
             ctime, cycles, mhz, handle, released, take, announced, file_size, log_name.hex()))
    read_list(buf, "low", LOW_LIST_AT)
    read_list(buf, "high", HIGH_LIST_AT)
    # Slots written so far, oldest first (the writer starts at slot 0).
    used = take if 0 <= take <= slots else slots
    first = 0 if take <= slots else write
    for k in range(used):
        read_slot(buf, (first + k) % slots)
    buf.close()
    for text in failures:
        print("FAIL " + text, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
