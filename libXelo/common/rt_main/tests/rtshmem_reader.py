#!/usr/bin/env python3
# An independent reader of a subsystem's real-time shared memory
# ("RT_<model>_<pid>" under /dev/shm), written from the memory's layout table
# and not from the C++ headers: prints every field as "name=value" lines.
import mmap
import os
import struct
import sys

SIZE = 7528
NODES = 23
RTNODE = 60


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def i32(b, o):
    return struct.unpack_from("<i", b, o)[0]


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def f64(b, o):
    return struct.unpack_from("<d", b, o)[0]


def node_list(b, o, room):
    count = i32(b, o)
    shown = max(0, min(count, room))
    nodes = [i32(b, o + 4 + 4 * i) for i in range(shown)]
    return "%d:%s" % (count, ",".join(str(n) for n in nodes))


def rtnode(out, b, base, prefix):
    out.append("%s.inUse=%d" % (prefix, u32(b, base + 0)))
    out.append("%s.sentBeforeAnyRecv=%d" % (prefix, u32(b, base + 4)))
    out.append("%s.sendOrder=%d" % (prefix, u32(b, base + 8)))
    out.append("%s.statusSend=%d" % (prefix, u32(b, base + 12)))
    out.append("%s.statusRecv=%d" % (prefix, u32(b, base + 16)))
    c = base + 20  # the connection record
    out.append("%s.peer=%d" % (prefix, u16(b, c + 0)))
    out.append("%s.dataDescr=%d" % (prefix, u32(b, c + 4)))
    out.append("%s.context=%d" % (prefix, u32(b, c + 8)))
    out.append("%s.arg0=%d" % (prefix, u32(b, c + 12)))
    out.append("%s.arg1=%d" % (prefix, u32(b, c + 16)))
    out.append("%s.xferFunc=%d" % (prefix, u32(b, c + 20)))
    out.append("%s.commType=%d" % (prefix, u16(b, c + 24)))
    out.append("%s.decimation=%d" % (prefix, u16(b, c + 26)))
    out.append("%s.stepCounter=%d" % (prefix, u16(b, c + 28)))
    out.append("%s.period=%r" % (prefix, f64(b, c + 32)))


def main():
    if len(sys.argv) != 2:
        print("usage: rtshmem_reader.py <memory name>", file=sys.stderr)
        return 2
    path = "/dev/shm/" + sys.argv[1]
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        b = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    out = ["size=%d" % size]
    if size < SIZE:
        print("\n".join(out))
        return 1
    for n in range(NODES):
        rtnode(out, b, 0 + RTNODE * n, "recv%d" % n)
        rtnode(out, b, 1380 + RTNODE * n, "send%d" % n)
    out.append("exchangePending=%d" % u32(b, 2760))
    deferred = u32(b, 2856)
    out.append("deferred=%d:%s" % (deferred, ",".join(str(i32(b, 2764 + 4 * i)) for i in range(min(deferred, 23)))))
    out.append("ioRealTime=%d" % u32(b, 2860))
    out.append("word2864=%d" % u32(b, 2864))
    out.append("currentStep=%r" % f64(b, 2868))
    out.append("stepCounter=%r" % f64(b, 2876))
    out.append("recvXferLists=%d" % u32(b, 2884))
    out.append("statusXferLists=%d" % u32(b, 2888))
    out.append("dataSendList=%s" % node_list(b, 2892, 22))
    out.append("statusSendList=%s" % node_list(b, 2984, 22))
    out.append("slaveList=%s" % node_list(b, 3076, 22))
    out.append("masterList=%s" % node_list(b, 3168, 1))
    out.append("statusPeerList=%s" % node_list(b, 3176, 22))
    out.append("forwardList=%s" % node_list(b, 3268, 22))
    out.append("nbSendLinks=%d" % u32(b, 3360))
    out.append("nbRecvLinks=%d" % u32(b, 3364))
    out.append("stopWord=%d" % u32(b, 3368))
    out.append("heartbeat=%d" % u32(b, 3372))
    out.append("watchdogOn=%d" % u32(b, 3376))
    out.append("watchdogPid=%d" % i32(b, 3380))
    out.append("startSemaphore=%s" % b[3384:3392].hex())
    out.append("ioSync=%d" % u32(b, 3392))
    out.append("externalSync=%d" % u32(b, 3396))
    out.append("rateFactor=%d" % u32(b, 3400))
    out.append("unusedZero=%d" % (1 if b[3404:6498] == bytes(3094) and b[6501] == 0 and b[7526:7528] == bytes(2) else 0))
    out.append("defaultCommType=%d" % u16(b, 6498))
    out.append("ready=%d" % b[6500])
    out.append("workingDirectory=%s" % b[6502:7526].split(b"\0", 1)[0].decode("latin-1"))
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
