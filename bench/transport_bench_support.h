// What the transport round-trip benchmarks share: the figures line of a set
// of round trips, the raw futex ping-pong in shared memory that stands beside
// every transport, and the two-machine set-up of a transport between two
// subsystems (forked children, node 1 and node 2) that join the controller
// stand-in and then become machines of their own.
#pragma once
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommRt.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "plat/clock.h"
#include "plat/sem.h"
#include "xelo_controller.h"
#include "xelo_transport_node.h"

// Prints the median, the 99th percentile and the maximum of the round trips
// ns (sorted here) in microseconds on one line, the name what left-aligned in
// width columns; "failed" when there are none.
inline void BenchReportRoundTrips(const char* what, int width, uint32_t bytes, std::vector<uint64_t>& ns) {
    if (ns.empty()) {
        printf("%-*s %5u bytes: failed\n", width, what, bytes);
        fflush(stdout);
        return;
    }
    std::sort(ns.begin(), ns.end());
    const double med = ns[ns.size() / 2] / 1000.0, p99 = ns[ns.size() * 99 / 100] / 1000.0, max = ns.back() / 1000.0;
    printf("%-*s %5u bytes: median %8.1f us  p99 %8.1f us  max %8.1f us  (%zu round trips)\n", width, what, bytes, med,
           p99, max, ns.size());
    fflush(stdout);
}

// rounds round trips of bytes (at most kCap) through a raw futex ping-pong of
// the platform's semaphore with a forked child in shared memory; the figures
// line as "raw futex ping-pong" in width columns.
template <uint32_t kCap>
void BenchRawFutex(uint32_t bytes, int rounds, int width) {
    struct Pair {
        VeSem ping, pong;
        uint8_t data[2][kCap];
    };
    Pair* p = static_cast<Pair*>(mmap(nullptr, sizeof(Pair), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (p == MAP_FAILED) return;
    VeSemInit(&p->ping, 1, 0);
    VeSemInit(&p->pong, 1, 0);
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < rounds; i++) {
            VeSemWait(&p->ping);
            memcpy(p->data[1], p->data[0], bytes);
            VeSemPost(&p->pong);
        }
        _exit(0);
    }
    std::vector<uint64_t> ns;
    ns.reserve(size_t(rounds));
    static uint8_t local[kCap] = {};
    for (int i = 0; i < rounds; i++) {
        const uint64_t t0 = PlatNowNs();
        memcpy(p->data[0], local, bytes);
        VeSemPost(&p->ping);
        VeSemWait(&p->pong);
        memcpy(local, p->data[1], bytes);
        ns.push_back(PlatNowNs() - t0);
    }
    waitpid(child, nullptr, 0);
    munmap(p, sizeof(Pair));
    BenchReportRoundTrips("raw futex ping-pong", width, bytes, ns);
}

// The two-machine transport benchmarks' figures column width.
constexpr int kTransportWidth = 32;

// One subsystem's start in a forked child: its system-control memory named
// after sysPrefix, the executive's state of node of two, joining the
// controller at controller, then a machine of its own (network and mount
// namespace, a fresh /dev/shm of shmSize). 0, or the child's exit status on
// failure (2 the memory, 3 the controller, 4 the machine; the last reported
// on stderr under prog).
inline int TransportNodeStart(int node, const char* sysPrefix, const std::string& controller, const char* shmSize,
                              const char* prog, SystemControlMemory** mem, int* fd) {
    const std::string name = sysPrefix + std::to_string(getpid());
    if (XeloSystemCtrl_Init(name.c_str(), mem, fd, 1000) != 0) return 2;
    shm_unlink(("/" + name).c_str());  // stays mapped; the name goes before the machine changes
    global_print_level = 4;
    if (xelotest::JoinAsTransportNode(node, 2, "1 alpha 2 beta", controller.c_str()) != 0) return 3;
    if (xelotest::EnterOwnMachine(shmSize) != 0) {
        perror((std::string(prog) + ": a machine of its own").c_str());
        return 4;
    }
    return 0;
}

// The round trips of a started subsystem through the transport kind: node 1
// sends a step's message of bytes and waits for node 2's, which receives and
// sends it back, as the step loop of two subsystems in lock step does; node 1
// prints the figures line as what. Closes the connection layer. 0, or 6 when
// the set-up or a transfer failed or a message came back changed.
inline int TransportRoundTrips(int node, uint16_t kind, const char* what, uint32_t bytes, int rounds) {
    std::vector<uint8_t> in(bytes), out(bytes);
    RtConn r{}, s{};
    r.period = s.period = 0.001;
    CommRtBlock ib{in.data(), bytes}, ob{out.data(), bytes};
    CommRtBlkList il{1, bytes, &ib}, ol{1, bytes, &ob};
    const int peer = node == 1 ? 2 : 1;
    CommRtRecvInit(&r, peer, &il);
    CommRtSendInit(&s, peer, &ol);
    int rc = CommRtInit(kind, nullptr);
    XeloExecState.store(XELO_STATE_RUNNING);
    std::vector<uint64_t> ns;
    ns.reserve(size_t(rounds));
    for (int i = 0; rc == 0 && i < rounds; i++) {
        if (node == 1) {
            memcpy(out.data(), &i, sizeof i);
            const uint64_t t0 = PlatNowNs();
            if (CommRtXfer(&s) != 0 || CommRtXfer(&r) != 0 || memcmp(in.data(), &i, sizeof i) != 0) {
                rc = 6;
                break;
            }
            ns.push_back(PlatNowNs() - t0);
        } else {
            if (CommRtXfer(&r) != 0) rc = 6;
            memcpy(out.data(), in.data(), bytes);
            if (rc == 0 && CommRtXfer(&s) != 0) rc = 6;
        }
    }
    if (node == 1) {
        if (rc != 0) ns.clear();
        BenchReportRoundTrips(what, kTransportWidth, bytes, ns);
    }
    CommRtClose();
    return rc;
}

// Runs the two subsystems of a transport benchmark what: the controller
// stand-in, a temporary folder whose file fileName the nodes share, and
// node(node, controller address, that file, bytes, rounds) in a forked child
// for node 1 and node 2; reports a stand-in that did not start and a
// subsystem that ended with a failure.
inline void TransportPair(const char* what, const char* fileName,
                          int (*node)(int, const std::string&, const std::string&, uint32_t, int), uint32_t bytes,
                          int rounds) {
    xelotest::RecordingController ctrl{{"--subsystems", "2", "--timeout", "300"}};
    xelotest::TempDir dir;
    if (ctrl.address.empty()) {
        printf("%s: the controller stand-in did not start\n", what);
        return;
    }
    fflush(stdout);
    pid_t kids[2];
    for (int n = 1; n <= 2; n++) {
        kids[n - 1] = fork();
        if (kids[n - 1] == 0) _exit(node(n, ctrl.address, dir.File(fileName), bytes, rounds));
    }
    for (pid_t k : kids) {
        int st = 0;
        if (k > 0) waitpid(k, &st, 0);
        if (k > 0 && (!WIFEXITED(st) || WEXITSTATUS(st) != 0))
            printf("%s: a subsystem ended with status 0x%x\n", what, st);
    }
    ctrl.Exit();
}
