// Fuzz target: datagrams that reach the UDP transport (kind 5) from its
// peers' machine, over real loopback sockets. Each run sets the transport up
// as a subsystem with one receive peer (node 2, messages of 24 bytes in two
// blocks) and two send peers (node 3, 24 bytes; node 4, the target's own
// barrier), runs the input's operations and closes it: datagrams sent from
// the peers' address (127.0.0.2) to the receive thread, which checks and
// stores them in the peer's ring or answers their retransmission requests;
// the per-step receive, which takes the expected message from the ring or
// asks for it again; the per-step send to node 3, whose copies a request
// may ask for. Before a receive, a request from node 4 (its own address,
// 127.0.0.1) and its answer show that the thread has taken every datagram
// sent before. A receive's waits are ended by a signal (the run is in its
// reset state, in which an interrupted wait gives up), so a missing message
// costs no real time.
//
// Input: a flags byte (bit 0 the transport's verbose traces), then records:
// an operation byte (modulo 3: a datagram, a receive, a send), a 16-bit
// length and that many bytes (the datagram; ignored by the other two).
//
// With XELO_FUZZ_WRITE_SEEDS=DIR the program instead has the transport's
// own sender and receiver write the datagrams (messages of node 2 and node
// 3's requests) and writes them, in a few orders, as the seeds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommRt.h"
#include "XeloBytes.h"
#include "XeloGlobals.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"
#include "xelo_fuzz_input.h"

namespace {

using namespace xelofuzz;

enum Op : uint8_t { OP_DATAGRAM, OP_RECEIVE, OP_SEND, OP_COUNT };
constexpr size_t kMaxRecords = 32;
constexpr size_t kMaxDatagram = 2048;

// ---- The connections ----
uint8_t gRecvA[8], gRecvB[16];      // node 2's message scatters into these
uint8_t gSendData[24], gBarrier[4];  // node 3's and node 4's messages
CommRtBlock gRecvBlocks[2] = {{gRecvA, 8}, {gRecvB, 16}};
CommRtBlock gSendBlock = {gSendData, 24};
CommRtBlock gBarrierBlock = {gBarrier, 4};
CommRtBlkList gRecvList = {2, 24, gRecvBlocks};
CommRtBlkList gSendList = {1, 24, &gSendBlock};
CommRtBlkList gBarrierList = {1, 4, &gBarrierBlock};
RtConn gFrom2{}, gTo3{}, gTo4{};
XferList gRecvs{}, gSends{};
void* gCtx2 = nullptr;
void* gCtx3 = nullptr;
void* gCtx4 = nullptr;

// ---- The peers' sockets ----
int gPeers = -1;  // 127.0.0.2: sends the datagrams, takes what goes to nodes 2 and 3
int gOwn = -1;    // 127.0.0.1: the barrier's requests and answers (node 4)
uint16_t gThreadPort = 0;

int Bound(uint32_t address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("peer socket");
    return fd;
}
uint16_t PortOf(int fd) {
    sockaddr_in sa{};
    socklen_t n = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &n) != 0) Fail("getsockname");
    return ntohs(sa.sin_port);
}
void SendToThread(int fd, const uint8_t* d, size_t n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(gThreadPort);
    while (sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 && errno == EINTR) {
    }
}
// Takes what waits on fd; the datagrams into got when given.
void Drain(int fd, std::vector<std::vector<uint8_t>>* got = nullptr) {
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (got) got->emplace_back(buf, buf + n);
    }
}

// Node 4's request for its message 1, and its answer: every datagram sent
// to the thread before it has been taken. Aborts when no answer comes.
void Barrier() {
    uint8_t req[19] = {};
    XeloPutField<uint16_t>(req, 2, 4);   // source
    XeloPutField<uint16_t>(req, 4, 1);   // code: repeat
    XeloPutField<uint32_t>(req, 12, 1);  // the message asked for
    SendToThread(gOwn, req, sizeof req);
    for (;;) {
        pollfd p{gOwn, POLLIN, 0};
        const int r = poll(&p, 1, 10000);
        if (r < 0 && errno == EINTR) continue;
        if (r != 1) Fail("the receive thread did not answer a repeat request within 10 s");
        uint8_t buf[64];
        const ssize_t n = recv(gOwn, buf, sizeof buf, MSG_DONTWAIT);
        if (n >= 16 && XeloGetField<uint32_t>(buf, 12) == 1) return;
    }
}

// The node address table as the controller sends it: nodes 2 and 3 at the
// peers' socket, node 4 at the own one.
void SetAddresses() {
    uint8_t table[2 + 3 * 10] = {};
    XeloPutField<uint16_t>(table, 0, 3);
    const uint16_t nodes[3] = {2, 3, 4}, ports[3] = {PortOf(gPeers), PortOf(gPeers), PortOf(gOwn)};
    for (int i = 0; i < 3; i++) {
        XeloPutField<uint16_t>(table, 2 + 10 * size_t(i), nodes[i]);
        XeloPutField<uint16_t>(table, 4 + 10 * size_t(i), ports[i]);
    }
    CommRtUdpSetNodeAddresses(table);
}

// Sets the transport up as a run's start-up does. False when it refused.
bool Open(bool verbose) {
    if (verbose)
        setenv("COMMRT_UDP_VERBOSE", "ON", 1);
    else
        unsetenv("COMMRT_UDP_VERBOSE");
    GBLbuf.stop.store(0);
    XeloErrorStatus.store(0);
    XeloExecState.store(XELO_STATE_PAUSED);
    CommRtXferFunc f = nullptr;
    if (CommRtInitUdp(&gSends, &gRecvs, &gThreadPort) != 0 || gThreadPort == 0) return false;
    SetAddresses();
    if (CommRtRecvPrepUdp(2, &gCtx2, &f) != 0 || CommRtSendPrepUdp(3, &gCtx3, &f) != 0 ||
        CommRtSendPrepUdp(4, &gCtx4, &f) != 0)
        Fail("preparation refused");
    CommRtSendUdp(gCtx4, &gBarrierList, nullptr);  // the message the barrier asks for again
    Drain(gOwn);
    return true;
}

void Close() {
    CommRtCloseUdp();
    Drain(gPeers);
    Drain(gOwn);
}

void Receive() {
    Barrier();
    XeloExecState.store(XELO_STATE_RESET);
    WakeEvery(200000);
    CommRtRecvUdp(gCtx2, &gRecvList, nullptr);
    StopWaking();
    XeloExecState.store(XELO_STATE_PAUSED);
}

void Run(Op op, const uint8_t* d, size_t n) {
    switch (op) {
    case OP_DATAGRAM: SendToThread(gPeers, d, n); break;
    case OP_RECEIVE: Receive(); break;
    case OP_SEND:
        for (size_t i = 0; i < sizeof gSendData; i++) gSendData[i] = uint8_t(gSendData[i] + 1);
        CommRtSendUdp(gCtx3, &gSendList, nullptr);
        break;
    default: break;
    }
}

void RunInput(const uint8_t* data, size_t size) {
    if (!Open(size > 0 && (data[0] & 1))) {
        Close();
        Settle();
        return;
    }
    size_t at = 1;
    for (size_t k = 0; k < kMaxRecords && at + 3 <= size; k++) {
        const Op op = Op(data[at] % OP_COUNT);
        size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        if (n > size - at) n = size - at;
        if (n > kMaxDatagram) n = kMaxDatagram;
        Run(op, data + at, n);
        at += n;
    }
    Barrier();
    Close();
    Settle();
}

// ---- Seeds ----
void Record(std::vector<uint8_t>& seed, Op op, const std::vector<uint8_t>& d = {}) {
    seed.push_back(op);
    seed.push_back(uint8_t(d.size()));
    seed.push_back(uint8_t(d.size() >> 8));
    seed.insert(seed.end(), d.begin(), d.end());
}

void WriteSeeds(const std::string& dir) {
    if (!Open(false)) Fail("the transport was not set up");
    // node 2's messages 1 to 3, as node 2's sender writes them
    std::vector<std::vector<uint8_t>> messages, requests;
    XeloLogicalNode = 2;
    for (int i = 0; i < 3; i++) Run(OP_SEND, nullptr, 0);
    Drain(gPeers, &messages);
    // node 3's request for its message 1, as node 3's receiver writes it
    // when message 2 comes first
    XeloLogicalNode = 3;
    Run(OP_DATAGRAM, messages[1].data(), messages[1].size());
    Receive();
    Drain(gPeers, &requests);
    XeloLogicalNode = 1;
    Close();
    if (messages.size() != 3 || requests.empty()) Fail("the transport wrote no seeds");
    const std::vector<uint8_t>& m1 = messages[0], &m2 = messages[1], &m3 = messages[2], &r1 = requests[0];
    struct Seed {
        const char* name;
        std::vector<std::pair<Op, std::vector<uint8_t>>> records;
    };
    const std::vector<Seed> seeds = {
        {"in_order", {{OP_DATAGRAM, m1}, {OP_RECEIVE, {}}, {OP_DATAGRAM, m2}, {OP_RECEIVE, {}}}},
        {"reordered", {{OP_DATAGRAM, m2}, {OP_DATAGRAM, m1}, {OP_RECEIVE, {}}, {OP_RECEIVE, {}}}},
        {"duplicate", {{OP_DATAGRAM, m1}, {OP_DATAGRAM, m1}, {OP_RECEIVE, {}}, {OP_RECEIVE, {}}}},
        {"ring_full", {{OP_DATAGRAM, m3}, {OP_DATAGRAM, m2}, {OP_DATAGRAM, m3}, {OP_DATAGRAM, m1}, {OP_RECEIVE, {}}}},
        {"lost_and_asked", {{OP_DATAGRAM, m2}, {OP_RECEIVE, {}}, {OP_SEND, {}}, {OP_DATAGRAM, r1}, {OP_DATAGRAM, m1},
                            {OP_RECEIVE, {}}, {OP_RECEIVE, {}}}},
        {"repeats", {{OP_SEND, {}}, {OP_SEND, {}}, {OP_DATAGRAM, r1}, {OP_DATAGRAM, r1}}},
    };
    for (const Seed& s : seeds) {
        std::vector<uint8_t> bytes = {0};
        for (auto& [op, d] : s.records) Record(bytes, op, d);
        WriteFile(dir + "/" + s.name + ".seed", bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseBriefSleepClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    XeloLogicalNode = 1;
    logNodeMax = 8;
    setenv("nODE_mAP_lOG_nAME", "1 here 2 peers 3 peers 4 here", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "here 127.0.0.1 peers 127.0.0.2", 1);
    gPeers = Bound(INADDR_LOOPBACK + 1);
    gOwn = Bound(INADDR_LOOPBACK);
    gFrom2.peer = 2;
    gFrom2.dataDescr = CommRtPointerHandle(&gRecvList);
    gTo3.peer = 3;
    gTo3.dataDescr = CommRtPointerHandle(&gSendList);
    gTo4.peer = 4;
    gTo4.dataDescr = CommRtPointerHandle(&gBarrierList);
    gRecvs.numXfers = 1;
    gRecvs.total = 24;
    gRecvs.xfers[0] = &gFrom2;
    gSends.numXfers = 2;
    gSends.total = 28;
    gSends.xfers[0] = &gTo3;
    gSends.xfers[1] = &gTo4;
    Settle();
    if (const char* seeds = getenv("XELO_FUZZ_WRITE_SEEDS")) {
        WriteSeeds(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunInput(data, size);
    return 0;
}
