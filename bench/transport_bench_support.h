// What the transport round-trip benchmarks share: the figures line of a set
// of round trips, the raw futex ping-pong in shared memory that stands beside
// every transport, and the two-machine set-up of a transport between two
// subsystems (forked children, node 1 and node 2) that join the controller
// stand-in and then become machines of their own. A round trip that fails,
// comes back changed or ends a side with a failure is a failed check
// (bench_check.h).
#pragma once
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "CommRt.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"
#include "XeloSystemCtrl.h"
#include "bench_check.h"
#include "plat/clock.h"
#include "xelo_controller.h"
#include "xelo_transport_node.h"

// Prints the median, the 99th percentile and the maximum of the round trips
// ns (sorted here) in microseconds on one line, the name what left-aligned in
// width columns; "failed" when there are none, which is a failed check.
inline void BenchReportRoundTrips(const char* what, int width, uint32_t bytes, std::vector<uint64_t>& ns) {
    if (ns.empty()) {
        printf("%-*s %5u bytes: failed\n", width, what, bytes);
        BenchFail("%s, %u bytes: no round trip to show", what, bytes);
        return;
    }
    std::sort(ns.begin(), ns.end());
    const double med = ns[ns.size() / 2] / 1000.0, p99 = ns[ns.size() * 99 / 100] / 1000.0, max = ns.back() / 1000.0;
    printf("%-*s %5u bytes: median %8.1f us  p99 %8.1f us  max %8.1f us  (%zu round trips)\n", width, what, bytes, med,
           p99, max, ns.size());
    fflush(stdout);
}

// The raw futex ping-pong's two calls, made here on words of its own
// rather than through the platform's semaphore (which the transports use),
// so that it shows what the kernel's futex costs by itself.
// Waits until word holds want; false when deadline (PlatNowNs) passed first.
inline bool BenchFutexWaitFor(uint32_t* word, uint32_t want, uint64_t deadline) {
    for (;;) {
        const uint32_t seen = std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
        if (seen == want) return true;
        const uint64_t now = PlatNowNs();
        if (now >= deadline) return false;
        const timespec left{time_t((deadline - now) / 1000000000u), long((deadline - now) % 1000000000u)};
        syscall(SYS_futex, word, FUTEX_WAIT, seen, &left, nullptr, 0);  // also ends early, on a change or a signal
    }
}
// Stores value in word and wakes its waiter.
inline void BenchFutexSet(uint32_t* word, uint32_t value) {
    std::atomic_ref<uint32_t>(*word).store(value, std::memory_order_release);
    syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// rounds round trips of bytes (at most kCap) with a forked child through
// shared memory, each side waking the other with a futex of its own (the
// round it sent in one word, the round echoed in the other); the figures
// line as "raw futex ping-pong" in width columns. A round trip that does not
// come back within 2 s or comes back changed, or a child that fails, is a
// failed check.
template <uint32_t kCap>
void BenchRawFutex(uint32_t bytes, int rounds, int width) {
    struct Pair {
        alignas(64) uint32_t ping;  // the round the parent sent
        alignas(64) uint32_t pong;  // the round the child echoed
        uint8_t data[2][kCap];
    };
    void* mem = mmap(nullptr, sizeof(Pair), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        BenchFail("raw futex ping-pong, %u bytes: no shared memory", bytes);
        return;
    }
    Pair* p = static_cast<Pair*>(mem);  // zeroed by the kernel
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        for (uint32_t i = 1; i <= uint32_t(rounds); i++) {
            if (!BenchFutexWaitFor(&p->ping, i, PlatNowNs() + 2000000000u)) _exit(1);
            memcpy(p->data[1], p->data[0], bytes);
            BenchFutexSet(&p->pong, i);
        }
        _exit(0);
    }
    if (child < 0) {
        BenchFail("raw futex ping-pong, %u bytes: no child to echo", bytes);
        munmap(mem, sizeof(Pair));
        return;
    }
    std::vector<uint64_t> ns;
    ns.reserve(size_t(rounds));
    static uint8_t sent[kCap], back[kCap];
    bool ok = true;
    for (uint32_t i = 1; ok && i <= uint32_t(rounds); i++) {
        memset(sent, int(i & 0xFF), bytes);
        memcpy(sent, &i, std::min<size_t>(sizeof i, bytes));
        const uint64_t t0 = PlatNowNs();
        memcpy(p->data[0], sent, bytes);
        BenchFutexSet(&p->ping, i);
        ok = BenchFutexWaitFor(&p->pong, i, t0 + 2000000000u);
        memcpy(back, p->data[1], bytes);
        const uint64_t t1 = PlatNowNs();
        if (!ok) {
            BenchFail("raw futex ping-pong, %u bytes: round trip %u did not come back within 2 s", bytes, i);
        } else if (memcmp(back, sent, bytes) != 0) {
            ok = BenchFail("raw futex ping-pong, %u bytes: round trip %u came back changed", bytes, i);
        } else {
            ns.push_back(t1 - t0);
        }
    }
    int status = 0;
    if (!ok) kill(child, SIGKILL);
    waitpid(child, &status, 0);
    if (ok && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        ok = BenchFail("raw futex ping-pong, %u bytes: the echoing child ended with status 0x%x", bytes, status);
    munmap(mem, sizeof(Pair));
    if (!ok) ns.clear();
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
            memset(out.data(), i & 0xFF, bytes);  // every byte of the message checked when it comes back
            memcpy(out.data(), &i, std::min<size_t>(sizeof i, bytes));
            memset(in.data(), ~i & 0xFF, bytes);  // a receive that leaves a byte out cannot match
            const uint64_t t0 = PlatNowNs();
            if (CommRtXfer(&s) != 0 || CommRtXfer(&r) != 0) {
                rc = 6;
                break;
            }
            const uint64_t t1 = PlatNowNs();
            if (memcmp(in.data(), out.data(), bytes) != 0) {
                rc = 6;
                break;
            }
            ns.push_back(t1 - t0);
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
// for node 1 and node 2; a stand-in that did not start and a subsystem that
// ended with a failure are failed checks.
inline void TransportPair(const char* what, const char* fileName,
                          int (*node)(int, const std::string&, const std::string&, uint32_t, int), uint32_t bytes,
                          int rounds) {
    xelotest::RecordingController ctrl{{"--subsystems", "2", "--timeout", "300"}};
    xelotest::TempDir dir;
    if (ctrl.address.empty()) {
        BenchFail("%s: the controller stand-in did not start", what);
        return;
    }
    fflush(stdout);
    pid_t kids[2];
    for (int n = 1; n <= 2; n++) {
        kids[n - 1] = fork();
        if (kids[n - 1] == 0) _exit(node(n, ctrl.address, dir.File(fileName), bytes, rounds));
    }
    for (int n = 1; n <= 2; n++) {
        const pid_t k = kids[n - 1];
        int st = 0;
        if (k > 0) waitpid(k, &st, 0);
        if (k < 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            BenchFail("%s, %u bytes: node %d ended with status 0x%x", what, bytes, n, st);
    }
    ctrl.Exit();
}
