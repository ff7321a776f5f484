#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (fuzz/corpus/<target>/) from the
messages the host and controller stand-ins build (tools/host_standin.py,
tools/controller_standin.py), as the tests send them, and the loader
stand-in's command line and environment. The snapshot files are taken by the
snapshot service itself: run the snapshot target with XELO_FUZZ_WRITE_SEEDS
(scripts/fuzz.sh --seeds does both).

    python3 fuzz/make_corpus.py [CORPUS_DIR]
"""
import argparse
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.dont_write_bytecode = True

import controller_standin as ctl  # noqa: E402
import host_standin as host  # noqa: E402


def host_payloads():
    """(host client, payload) of the requests the tests send."""
    out = []
    # system control: the commands, the steps of 8 and 9, trim and time vector
    for code in (1, 2, 3, 4, 5, 6, 7, 10, 13, 14, 15, 16, 17):
        out.append((0, host.encode_system_control(code, request_value=code)))
    out.append((0, host.encode_system_control(8, request_value=8, step=0.001)))
    out.append((0, host.encode_system_control(9, request_value=9, step=0.0005)))
    out.append((0, host.encode_system_control(11, name="trim.mat", trim_option=1)))
    out.append((0, host.encode_system_control(12, name="times.mat")))
    out.append((0, host.encode_system_control(11, name="../up.mat")))
    # parameters: a change of two entries, a read-back of page 0 and page 99
    out.append((1, host.encode_parameter_change([(0, [1.5]), (2, [2.5, 3.5])])))
    out.append((1, host.encode_parameter_change([(4, [9.0])], subsystems=2)))
    out.append((1, host.encode_parameter_read(request_value=3, page=0)))
    out.append((1, host.encode_parameter_read(request_value=4, page=99)))
    # snapshots: take (plain, indexed, with a comment), restore
    out.append((2, host.encode_snapshot(48, "fix", comment="a comment")))
    out.append((2, host.encode_snapshot(48, "fix", comment="c" * 2049, index=3)))
    out.append((2, host.encode_snapshot(49, "fix_2.snap")))
    out.append((2, host.encode_snapshot(49, "/tmp/abs.snap")))
    # probe control is not built yet: its requests are dropped
    out.append((3, b"\x00" * 12))
    # return signals: set values, ask for values and count
    out.append((4, host.encode_signal_values([(0, 1.25), (2, -3.0)])))
    out.append((4, host.encode_signal_request(51)))
    out.append((4, host.encode_signal_request(52)))
    # blobs: put and get on the echo id, the big ones, none, id count and list
    out.append((5, host.encode_blob(53, "echo", b"hello blob")))
    out.append((5, host.encode_blob(54, "echo")))
    out.append((5, host.encode_blob(54, "blob65536")))
    out.append((5, host.encode_blob(54, "blob65537")))
    out.append((5, host.encode_blob(54, "noblob")))
    out.append((5, host.encode_blob(54, "unknown")))
    out.append((5, host.encode_blob(55)))
    out.append((5, host.encode_blob(56)))
    out.append((5, host.encode_blob(53, "echo", b"x" * 300, master_sync_only=True)))
    return out


def host_clients():
    return [bytes([client]) + payload for client, payload in host_payloads()]


def recv_header():
    msgs = [host.encode_message(c, p) for c, p in host_payloads()]
    seeds = msgs[:]
    seeds.append(b"".join(msgs[:12]))                        # many in one stream
    seeds.append(b"".join(msgs[12:]))
    seeds.append(msgs[0][:5])                                # a header cut short
    seeds.append(msgs[20][:40])                              # a payload cut short
    seeds.append(struct.pack("<ii", 6, 4) + b"\0" * 4)       # host client 6
    seeds.append(struct.pack("<ii", 1, -1))                  # negative length
    seeds.append(struct.pack("<ii", 5, 131065) + b"\0" * 64)  # the largest payload, cut
    seeds.append(host.encode_message(0, host.encode_system_control(14)) + msgs[1])  # disconnect, then more
    seeds.append(host.encode_message(0, host.encode_system_control(13)))           # reset
    return seeds


def status(word0):
    return struct.pack("<6I", word0, 0, 0, 0, 0, 0)


def reply28(blocks):
    """Message 28 as the controller stand-in builds it: count, then (length, node, stage) blocks."""
    body = ctl.COUNT.pack(len(blocks)) + b"".join(ctl.BLOCK_HEAD.pack(len(d), n, s) + d for n, s, d in blocks)
    return ctl.message(ctl.MSG_EXTRA_REPLY, body)


def table26(nodes):
    body = ctl.COUNT.pack(len(nodes)) + b"".join(ctl.NODE_ENTRY.pack(n, 5000 + n, b"\0" * 6) for n in nodes)
    return ctl.message(ctl.MSG_NODE_TABLE, body)


def status23(node, word0=2):
    return ctl.message(ctl.MSG_STATUS, ctl.STATUS.pack(node, status(word0)))


def controller():
    seeds = []
    rate = bytes((i * 7) & 0xFF for i in range(828))
    # mode 0: the reply of a set-up block exchange
    seeds.append(b"\x00\x00" + reply28([(1, 0, rate)]))
    seeds.append(b"\x00\x00" + reply28([(1, 0, rate), (2, 0, rate), (3, 0, b"")]))
    seeds.append(b"\x00\x00" + reply28([(1, 1, b"L" * 108), (2, 1, b"M" * 108)]))
    seeds.append(b"\x00\x00" + ctl.HEADER.pack(6, ctl.MSG_EXTRA_REPLY) + b"\x01")   # short header
    seeds.append(b"\x00\x00" + reply28([(1, 0, rate)])[:-1])                     # one byte short
    # mode 1: the master with k slaves: their status, then the table
    for k in range(4):
        stream = b"".join(status23(2 + i) for i in range(k)) + table26(list(range(1, k + 2)))
        seeds.append(bytes([1, k]) + stream)
    # mode 2: a slave: the master's status, then the table
    for k in range(1, 4):
        seeds.append(bytes([2, k]) + status23(1) + table26(list(range(1, k + 2))))
    return seeds


def cmdline():
    args = ["0.1", "1", "1", "1", "1", ""]  # step, node, instance, master, mode (the loader's six)
    env = {
        "nODE_mAP_lOG_nAME": "1 hosta 2 hosta 3 hostb",
        "nODE_mAP_lOG_sUBsYSnAME": "1 sm_master 2 ss_slave1 3 ss_slave2",
        "nODE_mAP_lOG_eXEnAME": "1 xelofuzz_1_sm_master 2 xelofuzz_2_ss_slave1 3 xelofuzz_3_ss_slave2",
        "nODE_mAP_nAME_iPaDDR": "hosta 127.0.0.1 hostb 10.0.0.2",
        "DISABLE_INT": "xelofuzz_2_ss_slave1", "XELO_DEBUG": "ON", "DEBUG_MAIN_PROC": "on",
        "XeLoAuToRuN": "RECONNECT", "CACHE_INIT_LOOP": "3", "COMM_RT": "UDP/IP", "MONITORING": "ON",
        "MONITORING_BLOCK": "off", "RECV_FROM_HOST": "main_thread", "SNAPSHOT": "OFF", "TCPIP_DELAY": "5",
        "TCPIP_PERIOD": "10", "MAX_OVERRUNS": "4", "TIMING_OUTP": "off", "NO_ACQ": "QZR", "HIGH_PRIO": "300",
        "MSG_PRECISION_FACTOR": "2", "MORVEX_LOAD": "1", "MORVEX_OUT_PATH": "/tmp/out",
    }
    names = ["nODE_mAP_lOG_nAME", "nODE_mAP_lOG_sUBsYSnAME", "nODE_mAP_lOG_eXEnAME", "nODE_mAP_nAME_iPaDDR",
             "DISABLE_INT", "XELO_DEBUG", "DEBUG_MAIN_PROC", "XeLoAuToRuN", "CACHE_INIT_LOOP", "COMM_RT",
             "MONITORING", "MONITORING_BLOCK", "RECV_FROM_HOST", "SNAPSHOT", "TCPIP_DELAY", "TCPIP_PERIOD",
             "MAX_OVERRUNS", "TIMING_OUTP", "NO_ACQ", "HIGH_PRIO", "MSG_PRECISION_FACTOR", "MORVEX_LOAD",
             "MORVEX_OUT_PATH"]

    def seed(argv, values):
        fields = list(argv) + [values.get(n, "\x01") for n in names]
        return bytes([len(argv) + 1]) + b"\0".join(f.encode() for f in fields)

    seeds = [seed(args, env), seed(args, {}), seed(["0.001", "2", "65537", "0", "2", ""], env)]
    seeds.append(seed(["1e309", "23", "65536", "x", "5", ""], {"MAX_OVERRUNS": "2000000"}))
    seeds.append(seed(args[:4], {"nODE_mAP_lOG_nAME": "1", "nODE_mAP_lOG_sUBsYSnAME": "99 x 0 y"}))
    long = "h" * 1500  # longer than a query's result buffer
    seeds.append(seed(args, {"nODE_mAP_lOG_nAME": "1 %s 2 %s" % (long, long), "nODE_mAP_lOG_sUBsYSnAME": "1 " + long,
                             "nODE_mAP_nAME_iPaDDR": long + " 127.0.0.1", "DISABLE_INT": long}))
    return seeds


def startup_env():
    names = ["CPU_ASSIGNMENT", "nODE_mAP_lOG_nAME", "nODE_mAP_lOG_sUBsYSnAME", "TimeFactor", "XELO_PACING_SPIN_US",
             "XELO_PRINT_MAX", "PRINT_LOG_LEVEL", "WATCHDOG", "QNXNTO_XELORT_ROOT", "OHCI_MAX_REC_BYTES",
             "XELO_SUBSYS_THREAD_STACK", "OHCI_SPEED", "XELO_PORT_BACKEND", "OriginalModelName", "OriginalModelPath",
             "LastLoaderMachineName"]
    # as the loader stand-in and the tests set them
    loader = {
        "CPU_ASSIGNMENT": "ss_slave1 2 sm_master 1", "nODE_mAP_lOG_nAME": "1 hosta 2 hosta 3 hostb",
        "nODE_mAP_lOG_sUBsYSnAME": "1 sm_master 2 ss_slave1 3 ss_slave2", "TimeFactor": "2",
        "XELO_PACING_SPIN_US": "50", "XELO_PRINT_MAX": "1000", "PRINT_LOG_LEVEL": "DEBUG_INIT", "WATCHDOG": "2000",
        "QNXNTO_XELORT_ROOT": "/opt/x", "OHCI_MAX_REC_BYTES": "3000", "XELO_SUBSYS_THREAD_STACK": "200000",
        "OHCI_SPEED": "200", "XELO_PORT_BACKEND": "simulated", "OriginalModelName": "rigmodel",
        "OriginalModelPath": "\\server\\share", "LastLoaderMachineName": "loaderhost",
    }
    edges = {
        "CPU_ASSIGNMENT": "sm_master 2147483647 ss_slave1 99999999999 ss_slave2", "TimeFactor": "1e308",
        "nODE_mAP_lOG_nAME": "1 hosta 2 hosta 3 hosta", "nODE_mAP_lOG_sUBsYSnAME": "1 sm_master 2 ss_slave1 3 ss_slave2",
        "XELO_PACING_SPIN_US": "1000001", "XELO_PRINT_MAX": "99999999999", "PRINT_LOG_LEVEL": "DEBUG_ALL",
        "WATCHDOG": "abc", "QNXNTO_XELORT_ROOT": "", "OHCI_MAX_REC_BYTES": "100000",
        "XELO_SUBSYS_THREAD_STACK": "-5", "OHCI_SPEED": "400 ", "XELO_PORT_BACKEND": "hardware",
        "OriginalModelName": "m", "OriginalModelPath": "\\p",
    }
    long = "n" * 1500  # longer than a registry field
    longs = {"OriginalModelName": long, "OriginalModelPath": "\\" + long, "LastLoaderMachineName": long,
             "QNXNTO_XELORT_ROOT": "/" + long, "CPU_ASSIGNMENT": long + " 3", "TimeFactor": "0.5" + "0" * 500,
             "XELO_SUBSYS_THREAD_STACK": "67108864", "WATCHDOG": "2147483648", "XELO_PRINT_MAX": "-7"}

    def seed(cpus, node, pathSize, step, values):
        return bytes([cpus, node, pathSize, step]) + b"\0".join(values.get(n, "\x01").encode() for n in names)

    return [seed(3, 1, 255, 0, loader), seed(1, 1, 20, 1, {}), seed(32, 2, 8, 3, edges), seed(16, 3, 30, 4, longs),
            seed(2, 1, 40, 0, {"TimeFactor": "abc", "WATCHDOG": "OFF", "PRINT_LOG_LEVEL": "debug_run"}),
            # a stack above the system minimum that a thread's own data fills
            seed(2, 1, 40, 0, {"XELO_SUBSYS_THREAD_STACK": "20000"})]


def acq_settings():
    # as the acquisition tests set them: (groups registered, fixed signals, MaxDynamicSignals, AcquisitionMemory)
    cases = [(0b1111, 1, "2/3/10/24/5", "0,100,26,50,1,1000,2,100000000"), (0b1, 0, "1/0/4", "0,"),
             (0b11, 3, "1/25/4", None), (0b110, 2, "1/2/-1", "1,10"), (0b1, 1, "1/2/40000", None),
             (0b10, 1, "3/1/5/2", "1,5,1,7"), ((1 << 24) - 1, 3, "24/" + "/".join("%d/32767" % g for g in range(24)),
                                                 ",".join("%d,1" % g for g in range(25))),
             (0, 0, None, None), (0b1, 1, "", "0,-1,0,2147483647,0,2147483648")]

    def text(v):
        return (v if v is not None else "\x01").encode()

    return [struct.pack("<IB", mask, fixed) + text(d) + b"\0" + text(m) for mask, fixed, d, m in cases]


def registry():
    """Registry images as other programs leave them: (flags, length byte, node, instance, count, lock value,
    entries as (in use, pid, companion pid, logical node, instance, companion flag))."""
    def image(flags, count, lock, entries, node=2, instance=1, cut=0, version=2):
        out = struct.pack("<BBBH", flags, cut, node, instance) + struct.pack("<IiII", version, count, lock, 0)
        for i in range(20):
            use, pid, companion, lnode, inst, cflag = entries[i] if i < len(entries) else (0, 0, 0, 0, 0, 0)
            head = struct.pack("<BxxxiiiHHHxxiiiH", use, pid, companion, 0, 0, 0, 0, 0, lnode, 0, inst)
            out += head + b"\0" * (40 - len(head)) + bytes([cflag])
        return out
    alive, dead = 1, 999999  # the machine's first process, and a process that is gone
    return [image(0, 0, 1, []),
            image(0, 2, 1, [(1, alive, 0, 2, 1, 0), (1, dead, 0, 3, 1, 0)]),                 # one left by a crash
            image(0, 1, 1, [(1, dead, alive, 4, 0, 1)], node=4, instance=0),                 # a watched companion
            image(0, 20, 1, [(1, alive, 0, n + 1, 1, 0) for n in range(20)]),                # full
            image(2, 1, 0, [(1, alive, 0, 2, 1, 0)]),                                        # the lock held
            image(2, 1, 0, [(1, dead, 0, 2, 1, 0)]),                                         # held by a dead holder
            image(1, 1, 1, [(1, alive, 0, 2, 1, 0)], version=1),                             # another layout
            image(4, 1, 1, [(1, alive, 0, 2, 1, 0)], cut=8),                                 # cut short
            image(8, 0, 1, []),                                                              # none
            image(0, 2147483647, 1, [(1, alive, 0, 2, 1, 0)]),
            image(0, -2147483648, 1, [(1, dead, 0, 2, 1, 0)]),
            image(2, 0, 0xFFFFFFFF, [(1, -1, -1, 2, 1, 1)])]


def rate_record(node, ts, name, on_machine=2, io=0, qzr=0, links=(), type_of_clock=1, factor=1, clock=b"",
                spin=0, sem=0):
    """A rate record (828 bytes) as a subsystem sends it and the plan writes it into its slot."""
    links = list(links)[:23]
    recv = b"".join(struct.pack("<Id", n, period) for n, period in links) + b"\0" * 12 * (23 - len(links))
    out = struct.pack("<IIIIBBBBdBxxxII", 2, node, on_machine, 0, 0, io, 0, 0, ts, 0, qzr, 0)
    out += recv + b"\0" * 276 + struct.pack("<IIBBxxIII", len(links), 0, 0, 0, type_of_clock, factor, 0)
    out += clock.ljust(100, b"\0")[:100] + name.ljust(100, b"\0")[:100] + struct.pack("<IIbxxx", sem, 0, spin)
    assert len(out) == 828
    return out


def mrate_region():
    """(flags, steps, write-at sleep) and the region's words and slots 0 to 2, then a peer's changes."""
    def region(flags=0, steps=0, write_at=0, arrivals=(1, 1), qzr_machine=0, boss=None, own=None, changes=b""):
        head = struct.pack("<BBBB", flags, steps, write_at, 0)
        words = struct.pack("<IIIIId", arrivals[0], arrivals[1], qzr_machine, 0, 0, 0.0)
        creator = struct.pack("<IIIIQ", 0x4554524D, 0, 1, 1, 0).ljust(828, b"\0")
        boss = boss if boss is not None else rate_record(1, 0.001, b"sm_master")
        own = own if own is not None else b"\0" * 828
        return head + words + creator + boss + own + changes

    def change(offset, data):
        return struct.pack("<HB", offset, len(data)) + data
    own_slot = 28 + 2 * 828  # node 2's slot
    long_name = change(own_slot + 616, b"c" * 200)  # clock and subsystem names without their ends
    return [region(),
            region(steps=1, boss=rate_record(1, 0.001, b"sm_master", io=1)),        # clocked by the boss
            region(steps=3, boss=rate_record(1, 0.01, b"sm_master", links=[(2, 0.01)])),
            region(arrivals=(0, 0)),                                                # the boss never arrives
            region(arrivals=(2, 1)),                                                # a region of another run
            region(flags=2),                                                        # its creator gone
            region(flags=1),                                                        # not marked made
            region(flags=8),                                                        # its semaphore held
            region(flags=16, qzr_machine=1),
            region(boss=rate_record(3, 0.001, b"sm_master")),                       # a record of another node
            region(boss=rate_record(1, 0.001, b"sm_master", links=[(2, 0.001)] * 23)),
            region(steps=4),                                                        # below half the model's step
            region(write_at=8, changes=long_name),                                  # during the second meeting
            region(write_at=8, changes=change(own_slot + 604, struct.pack("<I", 2)) + long_name),  # and clocked
            region(steps=1, boss=rate_record(1, 0.001, b"sm_master", io=1), changes=long_name),
            region(steps=1, boss=rate_record(1, 0.001, b"sm_master", io=1),
                   changes=change(8, struct.pack("<I", 1)) + change(own_slot + 824, b"\x7f")),  # released by spin
            region(changes=change(28 + 828 + 604, struct.pack("<III", 2, 0, 0xFFFFFFFF)))]  # node 1 clocked, factor 0


def local_maps():
    """(flags, the map as the boss made it, the map after its assignment), three 135-byte entries each."""
    def entry(node, flags=0, conns=()):
        out = bytes([node, flags, len(conns)])
        for c in conns:
            out += bytes(c)
        return out.ljust(135, b"\0")

    def local_map(count, *entries):
        return (bytes([count]) + b"".join(entries)).ljust(1 + 3 * 135, b"\0")
    made = local_map(2, entry(1), entry(2))
    both = (3, 0x0F, 0, 1, 0, 0)  # node 3, sent and received, on cards 0 and 1
    done = local_map(2, entry(1, 2), entry(2, 3, [both]))
    return [bytes([0]) + made + done,
            bytes([0]) + made + local_map(2, entry(1, 2), entry(2, 3, [(3, 0x0F, 1, 1, 0, 0)])),  # one card both ways
            bytes([0]) + made + local_map(2, entry(1, 2), entry(2, 3, [(3, 0x07, 0, 0, 0, 0)])),  # a direction left
            bytes([0]) + made + local_map(2, entry(1, 2), entry(2, 3, [(3, 0x0F, 9, 200, 0, 0)])),  # cards it lacks
            bytes([0]) + made + local_map(200, entry(1, 2), entry(2, 3, [both] * 30)),
            bytes([0]) + local_map(1, entry(1)) + done,                                           # no entry of its own
            bytes([1]) + made + done, bytes([2]) + made + done, bytes([4]) + made + done,
            bytes([8]) + made + done,                                                             # Lumeric
            bytes([8]) + made + local_map(2, entry(1, 2), entry(2, 3, [(3, 0x0F, 1, 0, 1, 0)])),  # a port it lacks
            bytes([8]) + made + local_map(2, entry(1, 2), entry(2, 3, [(3, 0x0F, 40, 99, 0, 0)])),
            bytes([8]) + local_map(1, entry(1)) + done]


def lines(*rows):
    return ("\n".join(rows) + "\n").encode()


TRIM_GENERAL = ["[General]", "Version=3", "Modal=1", "Flight_Trimming|2|5|7", "TrimInputPerturbation=0.002",
                "TrimMaxIteration=50", "TrimRelaxationFactor=0.5", "TrimStatePerturbation=0.003",
                "TrimTolerance=1e-6", ""]
TRIM_SIZE = ["[Size]", "Inputs=2", "Outputs=2", "States=2", "Parameters=0", "Others", ""]
TRIM_ENTRIES = ["[Inputs]", "0|thrust|false|1.5|0.01", "1|rudder|true|-2|0.02", "", "[Outputs]",
                "0|speed|true|3.25", "1|heading|false|4", "", "[States]", "0|x|false|10|true|0.1",
                "1|y|true|20|false|0.001"]
FLIGHT = ["[Configurations]", "0|Flight_alt|1000", "1|Flight_cg|0.25", "2|Flight_flapslat|1", "3|Flight_lgdown|0",
          "4|Flight_Speed_value|120", "5|Flight_weight|5000"]


def trim_file():
    """The trim file of a model with the fuzz target's names, as the trim
    tests read it, with a series' [Configurations] section, and variants
    that end at each section."""
    whole = TRIM_GENERAL + TRIM_SIZE + TRIM_ENTRIES
    seeds = [lines(*whole), lines(*(whole + [""] + FLIGHT))]
    seeds.append(lines(*(TRIM_GENERAL[:3] + ["Flight_Trimming=0"] + TRIM_GENERAL[4:] + TRIM_SIZE[:1] +
                         ["Inputs=3", "Outputs=3", "States=3"] + TRIM_SIZE[4:] + TRIM_ENTRIES[:3] +
                         ["2=spare_in=true=0=0.5"] + TRIM_ENTRIES[3:])))
    seeds.append(lines(*(TRIM_GENERAL + TRIM_SIZE[:1] + ["Inputs=0", "Outputs=0", "States=0"] + TRIM_SIZE[4:] +
                         ["[Inputs]", "", "[Outputs]", "", "[States]"] + FLIGHT)))
    seeds.append(lines(*TRIM_GENERAL))
    seeds.append(lines(*(TRIM_GENERAL + TRIM_SIZE)))
    return seeds


TV = ["Version\t2", "NbInputs\t3", "NbTimes\t2", "StopTime\t5.5", "DiscreteInputs\t0|2", "Time\tthrust\tRUDDER\tflap",
      "0\t1\t2\t3", "1.5\t4\t5\t6"]


def time_vector():
    """The time-vector file of the trim tests and its forms: without the
    DiscreteInputs line, a single index, a long row, more names than inputs."""
    seeds = [lines(*TV), lines(*(TV[:4] + TV[5:])), lines(*(TV[:4] + ["DiscreteInputs\t1"] + TV[5:]))]
    seeds.append(lines(*(["VERSION 2", "nbinputs 1", "NBTIMES 3", "StopTime 2"] + ["TIME GEAR FLAP"] +
                         ["0 1", "1 2", "2 3"])))
    seeds.append(lines(*(TV[:1] + ["NbInputs\t1", "NbTimes\t1"] + TV[3:4] + ["Time\tgear", "0\t" + "9" * 12000])))
    return seeds


def sim_settings():
    """XELO_SIM_OHCI (first byte 0) and XELO_SIM_LUMERIC (first byte 1)
    values as the end-to-end tests give them, and a few that are refused."""
    ohci = ["bus.file,0x0011223344556677", "bus.file,1,2", "bus,ffffffffffffffff,0", "bus,", "nobus", "bus,12x"]
    lumeric = ["1b,0,cable0", "1b,0,cable0;10,1,cable0", "1b,0,chain:2,chain:3", "10,1,,cable1",
               "1b,0,chain:2;1b,0,chain:2", "1b,16,cable0", "zz,0,cable0", "1b,0", "26,3,a,b,c,d,e"]
    return [b"\x00" + v.encode() for v in ohci] + [b"\x01" + v.encode() for v in lumeric]


def sfun_params():
    """The blocks with the parameters of the rig models and the blocks' tests:
    block, flags, trim counts, parameters (rows, columns, characters or
    doubles, values), the model's widths, the inputs."""
    def number(v):
        return bytes([1, 1, 0]) + struct.pack("<d", v)

    def numbers(vs):
        return bytes([1, len(vs), 0]) + b"".join(struct.pack("<d", v) for v in vs)

    def text(t):
        return bytes([1, len(t), 1]) + t.encode()

    def seed(block, flags, params, widths=(0, 0), inputs=(), trim=(0, 0)):
        return (bytes([block, flags, trim[0], trim[1], len(params)]) + b"".join(params) + bytes(widths) +
                b"".join(struct.pack("<d", v) for v in inputs))

    rpm = [100.0, -100.0, 0.0, 2500.0, -2500.0, 1e9, float("nan"), 1.0]
    steps = [10.0, -10.0, 0.0, 400.0, -400.0, 1.0, 2.0, 3.0, float("inf")]
    return [
        seed(0, 0, [number(3), numbers([1.5, -2.0, 3.25])], (0, 3)),
        seed(0, 8, [number(3), numbers([1.5])], (0, 3), trim=(3, 0)),
        seed(0, 0, [number(-1), numbers([])]),
        seed(1, 0, [number(1)], (4, 0), [1.0, 2.0, 3.0, 4.0]),
        seed(1, 8, [number(26)], (2, 0), [1.0, 2.0], trim=(0, 2)),
        seed(2, 1, [text("0x350"), number(1), number(0)], (0, 16)),
        seed(2, 1, [text("350"), number(3), number(1)], (0, 8)),
        seed(2, 2, [text("0x350"), number(2), number(1)], (0, 17)),
        seed(3, 0, [text("0x280"), number(0), number(1), number(1), number(1), number(0), number(1)]),
        seed(3, 0, [text("0x0"), number(2), number(2), number(2), number(3), number(1000.0), number(2)]),
        seed(3, 1, [text("0x280"), number(6), number(1), number(1), number(1), number(0), number(1)]),
        seed(4, 0, [], (0, 0), rpm),
        seed(5, 0, [], (0, 0), steps),
        seed(4, 0, [number(1)]),
    ]


def host_sfun():
    """ferrant (0) and Q7 (1) with no dialog parameters, hits on the inputs of
    the S-functions' tests (ferrant's climb, NaN, 0), a parameter too many,
    and calls of the MEX entry in other forms (2, 3)."""
    def d(*vs):
        return b"".join(struct.pack("<d", v) for v in vs)

    ferrant_hit = d(1.0, 0.5, 0.25) + d(*[1.0] * 8) + d(*[0.0] * 8)
    nan_hit = d(float("nan"), 0.0, float("inf")) + d(*[float("nan")] * 8) + d(*[-1e308] * 8)
    q7_hit = d(*[0.5] * 64)
    return [
        bytes([0, 0, 4]) + ferrant_hit * 4,
        bytes([0, 0, 2]) + nan_hit + ferrant_hit,
        bytes([0, 1, 2]) + d(1.0, 2.0) + bytes([1]) + ferrant_hit,
        bytes([1, 0, 3]) + q7_hit * 3,
        bytes([1, 2, 1, 3, 0]) + bytes([1]) + q7_hit,
        bytes([2, 1, 1, 1, 1, 0]) + d(101.0),
        bytes([3, 0, 1, 2, 1, 0]) + d(0.5),
        bytes([2, 1, 2, 1, 1, 1]) + d(142.0),
    ]


def snapshot_cuts(root):
    """The service's own file cut short at every 64th byte, its recorded size
    set to the cut length, so that the walk meets the end of the file in
    every kind of item (the size check alone would refuse them all)."""
    path = os.path.join(root, "snapshot_restore", "plain.seed")
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        whole = f.read()
    seeds = []
    for n in range(40, len(whole), 64):
        cut = bytearray(whole[:n])
        cut[2:6] = struct.pack("<i", n)
        seeds.append(bytes(cut))
    return seeds


# IEEE 1394: the cards of the fuzz targets join in the order a, b, c, so
# their node numbers are 0, 1 and 2; b receives.
NODE_A, NODE_B, NODE_C = 0xFFC0, 0xFFC1, 0xFFC2


def received(q, data=b""):
    """A packet as the receiving controller stores it: header quadlets, the
    data padded to a quadlet, the trailer (S400, ack_complete)."""
    body = b"".join(struct.pack("<I", x) for x in q) + data + b"\0" * (-len(data) % 4)
    return body + struct.pack("<I", (2 << 21) | (0x11 << 16))


def block_write(src, data, dest=NODE_B, length=None):
    q0 = (dest << 16) | (5 << 10) | (1 << 8) | (1 << 4)
    return received([q0, (src << 16) | 0x000F, 0, (len(data) if length is None else length) << 16], data)


def block_read(src, hi, lo, length, label=9):
    return received([(NODE_B << 16) | (label << 10) | (1 << 8) | (5 << 4), (src << 16) | hi, lo, length << 16])


def ohci_receive():
    data = [bytes((i * 7 + n) & 0xFF for i in range(n)) for n in (0, 1, 6, 12, 64, 1000, 2048)]
    stream = b"".join(block_write(NODE_A if i % 2 else NODE_C, d) for i, d in enumerate(data))
    others = b"".join([
        received([(NODE_B << 16) | (0 << 4), NODE_A << 16, 0, 0x01020304]),               # write quadlet
        received([(NODE_B << 16) | (2 << 4), NODE_A << 16, 0]),                           # write response
        received([(NODE_B << 16) | (4 << 4), NODE_A << 16 | 0xFFFF, 0xF0000404]),          # read quadlet
        received([(NODE_B << 16) | (6 << 4), NODE_A << 16, 0, 0x31333934]),               # read quadlet response
        received([(NODE_B << 16) | (7 << 4), NODE_A << 16, 0, 8 << 16], b"12345678"),     # read block response
        received([(NODE_B << 16) | (9 << 4), NODE_A << 16, 0, 8 << 16], b"abcdefgh"),     # lock request
        struct.pack("<II", (10 << 4), 8 << 16) + b"isochdat" + b"\0" * 4,                   # isochronous block
        received([(11 << 4), NODE_A << 16, 0, 4 << 16], b"lock"),                          # lock response
        received([(14 << 4), 0, 0]),                                                      # reserved 14
    ])
    done = block_write(NODE_A, b"\xca\xfe\xba\xbe" + b"\0" * 8, dest=0xFFFF)
    reads = block_read(NODE_A, 0x0001, 0x20000000, 8) + block_read(NODE_C, 0xFFFF, 0xF0000400, 16)
    odd = b"".join([
        block_write(NODE_A, data[4], length=60000),                                      # above max_rec
        received([(NODE_B << 16) | (3 << 4), NODE_A << 16, 0, 0]),                        # invalid tCode
        block_write(0xFFC0 | 40, data[4]),                                               # a node not on the bus
        block_write(NODE_A, data[5])[:500],                                              # cut short
    ])
    seeds = []
    for mode, piece in ((0x43, 255), (0x07, 15), (0x40, 3), (0x0B, 0), (0x63, 63), (0x13, 255)):
        for body in (stream, others, done + stream[:200], reads + stream[:300], odd + stream):
            seeds.append(bytes([mode, piece]) + body)
    seeds.append(bytes([0x05, 255]) + stream * 5)                                        # both buffers many times over
    return seeds


def ohci_responder():
    add = lambda hi, lo, n, wait: bytes([0]) + struct.pack("<HIHB", hi, lo, n, wait)
    req = lambda who, index, n, label=5: bytes([2, label << 2, who, index]) + struct.pack("<H", n)
    req_at = lambda who, hi, lo, n: bytes([2, 0x14, who, 0xFF]) + struct.pack("<HIH", hi, lo, n)
    set_data = lambda index: bytes([3, index])
    seeds = [
        add(1, 0x20000000, 8, 0) + req(0, 0, 8) + req(1, 0, 16) + req_at(0, 1, 0x30000000, 8) + bytes([1, 0]),
        add(1, 0x20000000, 8, 1) + req(0, 0, 8) + req(1, 0, 8) + set_data(0) + set_data(0) + set_data(0) + req(0, 0, 8),
        add(1, 0x20000000, 1024, 1) + add(2, 0x40, 0, 0) + add(1, 0x20000000, 8, 0) + bytes([4, 0x5A]) + req(2, 0, 1024)
        + req(3 | (40 << 2), 1, 0) + bytes([5]) + bytes([1, 0xFF]) + struct.pack("<HI", 7, 7),
        b"".join(add(i, i, 16 * i, i & 1) for i in range(9)) + b"".join(req(i & 1, i, 16) for i in range(8)),
    ]
    return seeds


def ohci_localmap():
    def bus(guid_hi, guid_lo, address, card):
        return struct.pack("<III", guid_hi, guid_lo, address) + bytes([card])

    def subsystem(node, conns):
        body = bytes([node, 1, len(conns)]) + b"".join(bytes([p, f, ls, lr, rs, rr]) for p, f, ls, lr, rs, rr in conns)
        return body + b"\0" * (135 - len(body))

    cards = bytes([2, 1, 2]) + bus(0, 0xA1, 0x0100000A, 0) + bus(0, 0xB2, 0x0200000A, 0) + bytes([0, 0])
    subs = bytes([2]) + subsystem(1, [(2, 0x0F, 0, 0, 0, 0)]) + subsystem(3, [(2, 0x03, 1, 1, 0, 0), (4, 0x0D, 0, 1, 0, 1)])
    packet = cards + subs
    seeds = [struct.pack("<HB", split, same) + packet for split, same in ((0xFFFF, 1), (40, 1), (1, 0), (0, 1))]
    seeds.append(struct.pack("<HB", 0xFFFF, 1) + bytes([0, 0]))                                  # no cards, no subsystems
    seeds.append(struct.pack("<HB", 0xFFFF, 1) + bytes([5]) + packet[1:])                        # five cards
    seeds.append(struct.pack("<HB", 0xFFFF, 1) + bytes([1, 1, 64]) + bus(0, 1, 2, 0) * 64 + bytes([0]))  # 64 bus entries
    seeds.append(struct.pack("<HB", 0xFFFF, 0) + cards + bytes([23]) + subsystem(1, []) * 23)    # 23 subsystems
    seeds.append(struct.pack("<HB", 100, 1) + packet[:-20])                                    # cut short
    return seeds


def ohci_busreset():
    """Bus resets as the target takes them (ohci_busreset_fuzz.cpp): every
    field XORed onto a sound bus, so that zero bytes are a sound bus. Sound
    buses of many sizes, self-ID faults of each kind, the retries used up,
    and nodes whose ROM answers wrongly."""
    def flags(resets, verbose=False):
        return bytes([((resets - 1) << 2) | (3 if verbose else 0)])

    def reset(n, local=0, salt=0, events=0, nodeid=0, first=0, count=0, pairs=None):
        pairs = pairs or {}
        body = bytes([n, local, salt, events]) + struct.pack("<III", nodeid, first, count)
        for i in range(n):
            body += struct.pack("<II", *pairs.get(i, (0, 0)))
        return body

    def reply(behaviour=0, xor=0, wrong=0):
        return bytes([behaviour, wrong]) + struct.pack("<I", xor)

    def bswap(v):
        return struct.unpack(">I", struct.pack("<I", v))[0]

    sound = reply() * 3  # the bus name, GUID high and low of one node
    seeds = [flags(1) + reset(n, n // 2) for n in (1, 2, 4, 16, 63, 64)]
    seeds.append(flags(4) + reset(3, 0) + reset(5, 4, salt=7) + reset(2, 1, salt=200) + reset(1, 0))
    seeds.append(flags(2, verbose=True) + reset(3, 1, pairs={1: (1 << 23, 1 << 23)}) + reset(2, 0))
    faults = [
        reset(3, 0, pairs={1: (0, 0xFFFFFFFF)}),              # a complement wrong: ignored
        reset(2, 0, pairs={0: (0, 0xFFFFFFFF), 1: (0, 0xFFFFFFFF)}),  # every complement wrong: no packet 0
        reset(3, 0, pairs={1: (5 << 24, 5 << 24)}),            # monotony
        reset(3, 0, pairs={2: (1 << 6, 1 << 6)}),              # the root has a parent port
        reset(3, 0, count=1 << 16),                            # generation
        reset(3, 0, count=0x80000000),                         # selfIDError
        reset(3, 0, nodeid=0x80000000),                        # NodeID not valid
        reset(3, 0, nodeid=0x08000000),                        # no cable power
        reset(3, 1, nodeid=0x3E),                              # local node 63
        reset(4, 0, pairs={2: (1 << 22, 1 << 22)}),            # a link not active
        reset(3, 0, events=1),                                 # a reset not complete yet
        reset(0),                                              # no self-ID at all
    ]
    seeds += [flags(2) + f + reset(2, 0) for f in faults]      # each followed by a sound bus
    seeds.append(flags(24) + reset(0) * 23 + reset(2, 0))      # the retries used up, then a sound bus
    replies = [
        reply(xor=1) + reply() * 2,                            # bus name not "1394"
        reply(0x10) * 20,                                      # no response, every try
        reply(0x10) * 3 + sound,                               # no response, then answers
        reply(0x20, xor=0x1D) + sound,                         # another event code
        reply(0x30, wrong=0) + sound,                          # an error response code
        reply(0x30, wrong=1) + sound,                          # another tCode
        reply() + reply(0x30, wrong=2, xor=0x1234) + reply() * 2,  # another tLabel, GUID high
        reply() * 2 + reply(0x30, wrong=3, xor=0x5678) + reply(),  # another source, GUID low
        reply(0x40) + sound,                                   # the request context dead
        reply(0x80) + sound,                                   # its run bit does not set
        reply(0xC0) + reply() * 4,                             # the contexts ignore two clears
        reply(0x04) + reply(0x0D) + reply(0x06),               # acks busy, data error with no status, missing
        reply() + reply(xor=bswap(0x0011AA00)) + reply(xor=bswap(0x00010001)),  # GUID 0
        reply() + reply() + reply(xor=bswap(0x00010001) ^ bswap(0x0000FFFF)),   # the local card's GUID
    ]
    seeds += [flags(1) + reset(2, 0) + r for r in replies]
    seeds.append(flags(1) + reset(3, 0) + sound + reply() * 2 + reply(xor=bswap(0x00010001) ^ bswap(0x00010002)))
    seeds.append(flags(5) + b"".join(reset(63, 0, salt=63 * k) for k in range(5)))  # the remote table fills
    return seeds


def lm629_replies():
    """The propeller block's runs on cards that answer wrongly
    (lm629_replies_fuzz.cpp): the step count, eight steps of commands, then
    the replies XORed onto the cards' (none: sound cards)."""
    def seed(steps, commands, replies=b""):
        rows = [commands[k % len(commands)] for k in range(8)]
        return bytes([steps - 1]) + b"".join(struct.pack("<8h", *r) for r in rows) + replies

    moves = [[1500, -1500, 0, 3000, -3000, 100, -100, 2500], [1500, -1500, 0, 3000, -3000, 100, -100, 2500],
             [0] * 8, [-2000, 2000, 500, -500, 0, 0, 1000, -1000]]
    return [
        seed(8, moves),
        seed(1, [[0] * 8]),
        seed(4, moves, b"\x01" * 1500),                   # the first card's busy flag never clears
        seed(4, moves, b"\x00" * 700 + b"\x01" * 1200),   # a later card's, in the start
        seed(8, moves, b"\x40" * 64 + b"\x00" * 900 + b"\xff" * 400),  # reset status wrong, then every bit
        seed(8, moves, bytes((i * 37) & 0xFE for i in range(2000))),  # data and registers wrong, never busy
    ]


def dm6210_replies():
    """The analog input block's runs on a board that answers wrongly
    (dm6210_replies_fuzz.cpp): flags (range, external I/O, channels), the
    step count, then the replies XORed onto the board's."""
    def flags(rng, ext, channels):
        return (rng - 1) | (4 if ext else 0) | ((channels - 1) << 3)

    seeds = [bytes([flags(r, e, c), 3]) for r in (1, 2, 3) for e in (False, True) for c in (1, 8, 16)]
    seeds.append(bytes([flags(1, False, 16), 7]) + b"\x01" * 200)       # never ends a conversion
    seeds.append(bytes([flags(2, True, 16), 7]) + b"\x00" * 40 + b"\x01" * 200)
    seeds.append(bytes([flags(3, False, 16), 7]) + b"\xfe\xff" * 300)   # every sample wrong
    return seeds


def kvt_replies():
    """The synchronisation block's runs on a KVT card that answers wrongly
    (kvt_replies_fuzz.cpp): flags (bus, type, time base, precision, IRQ),
    clock, step, overrun limit, steps and their bytes, then the stream of
    chip reads and interrupts."""
    def seed(flags, steps, step_bytes=b"", stream=b"", step=19, limit=0, khz=0):
        return bytes([flags, khz, step, limit, steps - 1]) + step_bytes + stream

    seeds = [seed(f, 12) for f in (0x00, 0x01, 0x03, 0x05, 0x09, 0x11, 0x21, 0x20, 0x40, 0xC0)]
    seeds.append(seed(0x19, 12, khz=9))                                    # external clock
    seeds.append(seed(0x01, 12, bytes([0, 0, 1, 9, 2, 0, 0, 5, 40, 0, 0, 0, 0, 0])))  # step changes, pauses
    seeds.append(seed(0x00, 12, b"\x00" * 10 + b"\x0c\x04", limit=2))       # overruns past the grace, the limit
    seeds.append(seed(0x01, 12, b"\x00" * 10 + b"\x08\x04", limit=0))
    seeds.append(seed(0x01, 24, b"\x00" * 11 + b"\x04" * 13, limit=3))      # more overruns than the log holds
    seeds.append(seed(0x00, 3, stream=b"\xff" * 4))                          # the ISA probe reads wrong
    seeds.append(seed(0x01, 3, stream=b"\x00" + b"\x03" * 800))             # no interrupt in the self-test
    seeds.append(seed(0x01, 6, stream=b"\x00" * 7 + b"\x01" * 6 + b"\x03\x00\x03\x03"))  # not the card's, none
    seeds.append(seed(0x00, 6, stream=b"\x00" * 10 + b"\x01\x01\x03\x00\x01"))  # ISA: foreign ones counted
    return seeds


def write(root, target, seeds):
    d = os.path.join(root, target)
    os.makedirs(d, exist_ok=True)
    for s in seeds:
        with open(os.path.join(d, hashlib.sha1(s).hexdigest()), "wb") as f:
            f.write(s)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("corpus", nargs="?", default=os.path.join(HERE, "corpus"),
                   help="the corpus directory (default: fuzz/corpus beside this file)")
    root = p.parse_args(argv).corpus
    write(root, "host_clients", host_clients())
    write(root, "recv_header", recv_header())
    write(root, "controller", controller())
    write(root, "cmdline", cmdline())
    write(root, "startup_env", startup_env())
    write(root, "acq_settings", acq_settings())
    write(root, "registry", registry())
    write(root, "mrate_region", mrate_region())
    write(root, "local_maps", local_maps())
    write(root, "snapshot_restore", snapshot_cuts(root))
    write(root, "trim_file", trim_file())
    write(root, "time_vector", time_vector())
    write(root, "sim_settings", sim_settings())
    write(root, "sfun_params", sfun_params())
    write(root, "host_sfun", host_sfun())
    write(root, "ohci_receive", ohci_receive())
    write(root, "ohci_responder", ohci_responder())
    write(root, "ohci_localmap", ohci_localmap())
    write(root, "ohci_busreset", ohci_busreset())
    write(root, "lm629_replies", lm629_replies())
    write(root, "dm6210_replies", dm6210_replies())
    write(root, "kvt_replies", kvt_replies())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
