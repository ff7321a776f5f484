// Round trips between two subsystems (this process node 1, a forked child
// node 2 that echoes every message) through the connection layer's
// transports, beside the raw mechanisms they are built on: shared memory with
// semaphores and with polling, UDP over loopback, a raw futex ping-pong (the
// kernel's futex called directly, independent of the platform's semaphore
// that the shared-memory transport waits on), and a raw UDP ping-pong.
// Messages of 24 and 1459 bytes; prints the median, the 99th percentile and
// the maximum in microseconds. What it checks (exit status 1 when any
// fails): every round trip of each comes back carrying what was sent and the
// echoing side ends cleanly; the times are figures only.
// Usage: bench_commrt [round trips, at least 4] (default 20000; UDP a quarter).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommRt.h"
#include "XeloGlobals.h"
#include "bench_check.h"
#include "plat/clock.h"
#include "transport_bench_support.h"

namespace {

// The figures lines' name column.
constexpr int kWidth = 28;

// ---- Through the connection layer ----
struct Side {
    RtConn send{}, recv{};
    std::vector<uint8_t> buf;
};

int SetUp(Side* s, int node, uint32_t bytes, uint16_t kind, uint16_t* port) {
    XeloLogicalNode = node;
    XeloAutoRunMode = 1;
    logNodeMax = 10;
    subSysSampleTime = 0.001;
    XeloStatusDecimation = 1;
    s->buf.assign(bytes, 0);
    CommRtBlock b{s->buf.data(), bytes};
    CommRtBlkList l{1, bytes, &b};
    const int peer = node == 1 ? 2 : 1;
    CommRtSendInit(&s->send, peer, &l);
    CommRtRecvInit(&s->recv, peer, &l);
    s->send.period = s->recv.period = 0.001;
    s->send.commType = s->recv.commType = kind;
    return CommRtInit(kind, port);
}

// The UDP node table of both ports.
void Table(uint16_t p1, uint16_t p2) {
    uint8_t t[22] = {};
    t[0] = 2;
    t[2] = 1, t[4] = uint8_t(p1), t[5] = uint8_t(p1 >> 8);
    t[12] = 2, t[14] = uint8_t(p2), t[15] = uint8_t(p2 >> 8);
    CommRtSetNodeAddresses(t);
}

void Transport(const char* what, uint16_t kind, int polling, uint32_t bytes, int rounds) {
    XeloCommrtPollingMode = polling;
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) {
        BenchFail("%s, %u bytes: no pipes", what, bytes);
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        Side s;
        uint16_t port = 0;
        if (SetUp(&s, 2, bytes, kind, &port) != 0) _exit(1);
        uint16_t other = 0;
        if (write(toParent[1], &port, 2) != 2 || read(toChild[0], &other, 2) != 2) _exit(1);
        if (kind == COMMRT_TYPE_UDP) Table(other, port);
        for (int i = 0; i < rounds; i++)
            if (CommRtXfer(&s.recv) != 0 || CommRtXfer(&s.send) != 0) _exit(2);
        CommRtClose();
        _exit(0);
    }
    Side s;
    uint16_t port = 0;
    std::vector<uint64_t> ns;
    uint16_t other = 0;
    bool ok = false;
    if (SetUp(&s, 1, bytes, kind, &port) == 0 && read(toParent[0], &other, 2) == 2 && write(toChild[1], &port, 2) == 2) {
        if (kind == COMMRT_TYPE_UDP) Table(port, other);
        usleep(100000);
        ns.reserve(size_t(rounds));
        std::vector<uint8_t> sent(bytes);
        ok = true;
        for (int i = 0; ok && i < rounds; i++) {
            memset(sent.data(), i & 0xFF, bytes);  // the block is sent and received in place
            memcpy(sent.data(), &i, sizeof i);
            memcpy(s.buf.data(), sent.data(), bytes);
            const uint64_t t0 = PlatNowNs();
            bool done = CommRtXfer(&s.send) == 0;
            // the block is refilled between the send and the receive, so that a receive that leaves a byte
            // out cannot match what was sent
            if (done) memset(s.buf.data(), ~i & 0xFF, bytes);
            if (!done || CommRtXfer(&s.recv) != 0)
                ok = BenchFail("%s, %u bytes: round trip %d failed", what, bytes, i);
            else if (memcmp(s.buf.data(), sent.data(), bytes) != 0)
                ok = BenchFail("%s, %u bytes: round trip %d came back changed", what, bytes, i);
            else
                ns.push_back(PlatNowNs() - t0);
        }
    } else {
        BenchFail("%s, %u bytes: the set-up failed", what, bytes);
    }
    int st = 0;
    if (!ok) kill(child, SIGKILL);
    waitpid(child, &st, 0);
    CommRtClose();
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
    if (ok && (!WIFEXITED(st) || WEXITSTATUS(st) != 0))
        ok = BenchFail("%s, %u bytes: the echoing subsystem ended with status 0x%x", what, bytes, st);
    if (!ok) ns.clear();
    BenchReportRoundTrips(what, kWidth, bytes, ns);
}

// ---- The raw mechanisms ----
void RawUdp(uint32_t bytes, int rounds) {
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{}, sb{};
    sa.sin_family = sb.sin_family = AF_INET;
    sa.sin_addr.s_addr = sb.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof sb) != 0) {
        BenchFail("raw UDP ping-pong, %u bytes: the sockets could not be bound", bytes);
        return;
    }
    getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
    len = sizeof sb;
    getsockname(b, reinterpret_cast<sockaddr*>(&sb), &len);
    timeval tv{2, 0};
    setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const size_t size = bytes + 19;
    const pid_t child = fork();
    if (child == 0) {
        uint8_t buf[1500];
        for (int i = 0; i < rounds; i++) {
            const ssize_t n = recv(b, buf, sizeof buf, 0);
            if (n <= 0) _exit(1);
            sendto(b, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        _exit(0);
    }
    std::vector<uint64_t> ns;
    ns.reserve(size_t(rounds));
    uint8_t sent[1500] = {}, buf[1500] = {};
    bool ok = true;
    for (int i = 0; ok && i < rounds; i++) {
        memset(sent, i & 0xFF, size);
        memcpy(sent, &i, sizeof i);
        const uint64_t t0 = PlatNowNs();
        sendto(a, sent, size, 0, reinterpret_cast<sockaddr*>(&sb), sizeof sb);
        const ssize_t n = recv(a, buf, sizeof buf, 0);
        const uint64_t t1 = PlatNowNs();
        if (n <= 0)
            ok = BenchFail("raw UDP ping-pong, %u bytes: round trip %d did not come back within 2 s", bytes, i);
        else if (size_t(n) != size || memcmp(buf, sent, size) != 0)
            ok = BenchFail("raw UDP ping-pong, %u bytes: round trip %d came back changed", bytes, i);
        else
            ns.push_back(t1 - t0);
    }
    int st = 0;
    if (!ok) kill(child, SIGKILL);
    waitpid(child, &st, 0);
    close(a);
    close(b);
    if (ok && (!WIFEXITED(st) || WEXITSTATUS(st) != 0))
        ok = BenchFail("raw UDP ping-pong, %u bytes: the echoing child ended with status 0x%x", bytes, st);
    if (!ok) ns.clear();
    BenchReportRoundTrips("raw UDP ping-pong", kWidth, bytes, ns);
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_commrt [round trips, 4-10000000] (default 20000; UDP a quarter)";
    BenchArgCount(argc, argv, 1, usage);
    const int rounds = int(BenchWholeArg(argc, argv, 1, 20000, 4, 10000000, usage));
    BenchSayCpus("bench_commrt");
    setenv("DISPLAY_PRINTF", "OFF", 1);
    setenv("nODE_mAP_lOG_nAME", "1 hostA 2 hostB", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "hostA 127.0.0.1 hostB 127.0.0.1", 1);
    for (uint32_t bytes : {24u, 1459u}) {
        Transport("shared memory, semaphores", COMMRT_TYPE_SHMEM, 0, bytes, rounds);
        Transport("shared memory, polling", COMMRT_TYPE_SHMEM, 1, bytes, rounds);
        Transport("UDP", COMMRT_TYPE_UDP, 0, bytes, rounds / 4);
        BenchRawFutex<1460>(bytes, rounds, kWidth);
        RawUdp(bytes, rounds / 4);
    }
    return BenchExitStatus("bench_commrt");
}
