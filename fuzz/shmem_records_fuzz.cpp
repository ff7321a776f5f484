// Fuzz target: the shared-memory transport's regions (kind 4) as the
// subsystem at the other end leaves them. Each run sets the transport up
// for one send and one receive connection with the peer, plays the peer on
// the two regions and closes it. Either the peer (node 1) has created the
// regions, of the sizes and with the records (length, semaphores, flags)
// and messages the input gives, and the transport (node 2) opens them; or
// the transport (node 1) creates them and the peer (node 2) then writes
// into them. Then the input's operations: the peer writes a word of a
// record or of a message, or posts a semaphore; the transport prepares its
// connections (once, before its first transfer) and sends and receives.
// A transfer runs with the stop flag set and its waits ended by a signal,
// so a slot that never frees costs no time.
//
// Input: a flags byte (bit 0 the transport creates, bit 1 polling mode), the
// totals of the receive and send connections (16 bits each, at most 8191);
// when the peer creates: per region (the transport's receive region, then
// its send region) a 16-bit size and that many bytes of its start; then
// operations, a byte each (modulo 5: write, post, prepare, send, receive)
// with their arguments (write: region, 16-bit offset, 32-bit value; post:
// region and semaphore).
//
// With XELO_FUZZ_WRITE_SEEDS=DIR the program instead lets a second
// transport of this process (node 1) send messages to this one and writes
// the regions its sender left, with a few operations, as the seeds.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CommRt.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "plat/sem.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_nomodel.h"
#include "xelo_fuzz_input.h"

namespace {

using namespace xelofuzz;

enum Op : uint8_t { OP_WRITE, OP_POST, OP_PREPARE, OP_SEND, OP_RECEIVE, OP_COUNT };
constexpr uint32_t kMaxTotal = 8191;
constexpr size_t kMaxRegion = 65536;
constexpr size_t kMaxOps = 32;

// The peer's view of one region.
struct PeerRegion {
    int fd = -1;
    uint8_t* map = nullptr;
    size_t size = 0;
};
PeerRegion gPeer[2];  // 0: what the transport receives, 1: what it sends

// The region names of the connections, as the transport forms them.
std::string Name(int region) {
    const int own = XeloLogicalNode, peer = own == 1 ? 2 : 1;
    char n[64];
    snprintf(n, sizeof n, "S%d_R%d_%d_mem", region == 0 ? peer : own, region == 0 ? own : peer, int(XeloInstanceId));
    return n;
}

void PeerUnmap() {
    for (PeerRegion& r : gPeer) {
        if (r.map) munmap(r.map, r.size);
        if (r.fd >= 0) close(r.fd);
        r = PeerRegion{};
    }
}

// The peer creates the region (with the creator's lock, as the transport
// does) and fills its start from the input.
void PeerCreate(int region, InputReader& in) {
    const size_t size = in.Field(2) % (kMaxRegion + 1);
    PeerRegion& r = gPeer[region];
    void* m = XeloShMemInit(Name(region).c_str(), size ? size : 1, &r.fd, 1);
    if (m == XELO_SHMEM_FAILED) Fail("the peer could not create its region");
    r.map = static_cast<uint8_t*>(m);
    r.size = size ? size : 1;
    const size_t n = r.size < in.size - in.at ? r.size : in.size - in.at;
    memcpy(r.map, in.data + in.at, n);
    in.at += n;
}

// The peer maps what the transport created.
void PeerOpen(int region) {
    PeerRegion& r = gPeer[region];
    const std::string name = "/" + Name(region);
    r.fd = shm_open(name.c_str(), O_RDWR, 0);
    struct stat st;
    if (r.fd < 0 || fstat(r.fd, &st) != 0 || st.st_size <= 0) Fail("the transport's region is not there");
    r.size = size_t(st.st_size);
    void* m = mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, r.fd, 0);
    if (m == MAP_FAILED) Fail("mmap");
    r.map = static_cast<uint8_t*>(m);
}

// ---- The transport's connections ----
std::vector<uint8_t> gRecvData, gSendData;
CommRtBlock gRecvBlock, gSendBlock;
CommRtBlkList gRecvList, gSendList;
RtConn gFrom{}, gTo{};
XferList gRecvs{}, gSends{};
void* gRecvCtx = nullptr;
void* gSendCtx = nullptr;
void* gRecvArgs[2] = {};
void* gSendArgs[2] = {};
bool gOpened = false, gPrepared = false, gUsable = false;

void Connections(uint32_t recvTotal, uint32_t sendTotal) {
    gRecvData.assign(recvTotal, 0);
    gSendData.assign(sendTotal, 0x5A);
    gRecvBlock = {gRecvData.data(), recvTotal};
    gSendBlock = {gSendData.data(), sendTotal};
    gRecvList = {1, recvTotal, &gRecvBlock};
    gSendList = {1, sendTotal, &gSendBlock};
    const int peer = XeloLogicalNode == 1 ? 2 : 1;
    gFrom.peer = uint16_t(peer);
    gTo.peer = uint16_t(peer);
    gRecvs = XferList{};
    gSends = XferList{};
    gRecvs.numXfers = gSends.numXfers = 1;
    gRecvs.total = recvTotal;
    gSends.total = sendTotal;
    gRecvs.xfers[0] = &gFrom;
    gSends.xfers[0] = &gTo;
}

// The connections' preparation, once, before the first transfer, as the
// connection layer makes it after a set-up that succeeded.
void Prepare() {
    if (gPrepared || !gOpened) return;
    gPrepared = true;
    CommRtXferFunc f = nullptr;
    gUsable = CommRtRecvPrepShmem(gFrom.peer, &gRecvCtx, &f) == 0 && CommRtSendPrepShmem(gTo.peer, &gSendCtx, &f) == 0 &&
              CommRtBufPrepShmem(gRecvCtx, &gRecvList, 0, &gRecvArgs[0], &gRecvArgs[1]) == 0 &&
              CommRtBufPrepShmem(gSendCtx, &gSendList, 1, &gSendArgs[0], &gSendArgs[1]) == 0;
}

// One transfer, bounded.
void Transfer(bool send) {
    Prepare();
    if (!gUsable) return;
    GBLbuf.stop.store(1);
    WakeEvery(200000);
    if (send)
        CommRtSendShmem(gSendCtx, gSendArgs[0], gSendArgs[1]);
    else
        CommRtRecvShmem(gRecvCtx, gRecvArgs[0], gRecvArgs[1]);
    StopWaking();
    GBLbuf.stop.store(0);
}

void RunOp(Op op, InputReader& in) {
    switch (op) {
    case OP_WRITE: {
        PeerRegion& r = gPeer[in.Field(1) & 1];
        const size_t off = in.Field(2) & ~size_t(3);
        const uint32_t v = in.Field(4);
        if (r.map && off + 4 <= r.size) __atomic_store_n(reinterpret_cast<uint32_t*>(r.map + off), v, __ATOMIC_RELEASE);
        break;
    }
    case OP_POST: {
        const uint32_t which = in.Field(1);
        PeerRegion& r = gPeer[which & 1];
        const size_t off = (which & 2) ? 16 : 8;  // the done or the available semaphore
        if (r.map && off + sizeof(VeSem) <= r.size) VeSemPost(reinterpret_cast<VeSem*>(r.map + off));
        break;
    }
    case OP_PREPARE: Prepare(); break;
    case OP_SEND: Transfer(true); break;
    case OP_RECEIVE: Transfer(false); break;
    default: break;
    }
}

void RunInput(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint32_t flags = in.Field(1);
    const bool creates = flags & 1;
    XeloCommrtPollingMode = (flags >> 1) & 1;
    XeloLogicalNode = creates ? 1 : 2;
    XeloErrorStatus.store(0);
    const uint32_t recvTotal = in.Field(2) % (kMaxTotal + 1), sendTotal = in.Field(2) % (kMaxTotal + 1);
    Connections(recvTotal, sendTotal);
    gPrepared = gUsable = false;
    if (!creates) {
        PeerCreate(0, in);
        PeerCreate(1, in);
    }
    gOpened = CommRtInitShmem(&gSends, &gRecvs) == 0;
    if (gOpened && creates) {
        PeerOpen(0);
        PeerOpen(1);
    }
    for (size_t k = 0; k < kMaxOps && in.at < size; k++) RunOp(Op(in.Field(1) % OP_COUNT), in);
    CommRtCloseShmem();
    PeerUnmap();
    // the peer's names, when the transport never opened them
    for (int region = 0; region < 2; region++) shm_unlink(("/" + Name(region)).c_str());
    Settle();
}

// ---- Seeds ----
// The region the peer's transport left after sending count messages of
// total bytes to node 2: its whole bytes.
void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void WriteSeeds(const std::string& dir) {
    struct Seed {
        const char* name;
        uint8_t flags;
        uint32_t recvTotal, sendTotal;
        std::vector<uint8_t> ops;  // operations without arguments
    };
    const std::vector<Seed> seeds = {
        {"receive_send", 0, 24, 16, {OP_RECEIVE, OP_SEND, OP_RECEIVE}},
        {"polling", 2, 40, 8, {OP_PREPARE, OP_RECEIVE, OP_SEND, OP_SEND}},
        {"empty_messages", 0, 0, 0, {OP_RECEIVE, OP_SEND}},
    };
    for (const Seed& s : seeds) {
        // node 1 creates the regions and sends one message to node 2
        XeloLogicalNode = 1;
        XeloCommrtPollingMode = (s.flags >> 1) & 1;
        Connections(s.sendTotal, s.recvTotal);  // node 1 receives what node 2 sends
        gOpened = CommRtInitShmem(&gSends, &gRecvs) == 0;
        if (!gOpened) Fail("the sender was not set up");
        gPrepared = false;
        Prepare();
        if (!gUsable) Fail("the sender was not prepared");
        for (size_t i = 0; i < gSendData.size(); i++) gSendData[i] = uint8_t(i * 7 + 1);
        if (CommRtSendShmem(gSendCtx, gSendArgs[0], gSendArgs[1]) != 0) Fail("the sender did not send");
        XeloLogicalNode = 2;  // the names as node 2 forms them
        PeerOpen(0);
        PeerOpen(1);
        std::vector<uint8_t> seed = {s.flags};
        Put16(seed, s.recvTotal);
        Put16(seed, s.sendTotal);
        for (const PeerRegion& r : gPeer) {
            Put16(seed, uint32_t(r.size));
            seed.insert(seed.end(), r.map, r.map + r.size);
        }
        seed.insert(seed.end(), s.ops.begin(), s.ops.end());
        PeerUnmap();
        XeloLogicalNode = 1;
        CommRtCloseShmem();
        WriteFile(dir + "/" + s.name + ".seed", seed);
        Settle();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseSkipClock();
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    XeloInstanceId = 1;
    logNodeMax = 8;
    gFrom.dataDescr = CommRtPointerHandle(&gRecvList);
    gTo.dataDescr = CommRtPointerHandle(&gSendList);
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
