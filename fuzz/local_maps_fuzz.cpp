// Fuzz target: the IEEE 1394 transport's local map "OHCI_LOCAL_MAP_<id>" as
// the machine's boss (another program) writes it. This program is logical
// node 2 of a machine whose boss is node 1; it sends to and receives from
// node 3 on another machine. Each run writes the map as the boss made it,
// then the subsystem's first stage opens it, finds its entry and publishes
// its connections; the boss then writes its assignment over the map, and the
// second stage waits for the assignment, takes the cards of its connections
// from its entry and opens them (two simulated cards), up to the exchange
// with the controller, which there is none of. Every wait is bounded: each
// look at the clock moves it on by 100 ms.
//
// Input: a flags byte (bit 0: the boss never made the map; bit 1: the boss
// has ended, its lock on the map is not held; bit 2: the boss writes no
// assignment), then the map as the boss made it (its count byte and three
// 135-byte entries), then the map as its assignment leaves it (the same
// bytes, written over the whole map once the first stage is done).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommRt.h"
#include "XeloBytes.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "commrt_ohci.h"
#include "plat/ohci_model.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

enum : uint8_t { NO_MAP = 1, BOSS_GONE = 2, NO_ASSIGNMENT = 4 };
constexpr size_t kMapBytes = 1 + 3 * COMMRT_MAP_SUBSYS_BYTES;
const char kMapName[] = "/OHCI_LOCAL_MAP_7";

// node 2's two connections with node 3
uint8_t gIn[8], gOut[8];
CommRtBlock gBlockIn{gIn, 8}, gBlockOut{gOut, 8};
CommRtBlkList gListIn{1, 8, &gBlockIn}, gListOut{1, 8, &gBlockOut};
RtConn gRecv{}, gSend{};
XferList gSends{}, gRecvs{};

// The controller's reply to stage 0: the GUID of the boss's card.
uint8_t gReply[2 + 6 + 8];

void Run(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint8_t flags = in.Byte();
    uint8_t made[kMapBytes], assigned[kMapBytes];
    for (uint8_t& b : made) b = in.Byte();
    for (uint8_t& b : assigned) b = in.Byte();

    int fd = -1;
    uint8_t* map = nullptr;
    if (!(flags & NO_MAP)) {
        fd = shm_open(kMapName, O_CREAT | O_EXCL | O_RDWR, 0666);
        if (fd < 0 || ftruncate(fd, kMapBytes) != 0 || pwrite(fd, made, kMapBytes, 0) != ssize_t(kMapBytes))
            Fail("the local map could not be written");
        if (!(flags & BOSS_GONE) && flock(fd, LOCK_EX) != 0) Fail("the boss's lock");
        void* m = mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) Fail("the boss's mapping");
        map = static_cast<uint8_t*>(m);
    }

    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    const int first = CommRtInitOhci(&gSends, &gRecvs, &block, &func);
    free(block);
    if (first == 0) {
        if (func != OhciExtraInitFunc) Fail("a first stage without the second");
        if (map && !(flags & NO_ASSIGNMENT)) memcpy(map, assigned, kMapBytes);
        int done = 0;
        const int second = OhciExtraInitFunc(gReply, &done);
        if (second == 0 || done) Fail("a second stage that passed without its controller");
    } else if (first != 5 && first != 12 && first != 22) {
        Fail("a first stage result it does not give");
    }
    CommRtCloseOhci();
    if (map) munmap(map, kMapBytes);
    if (fd >= 0) close(fd);
    shm_unlink(kMapName);
    XeloErrorStatus.store(0);
    GBLbuf.stop.store(0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    UseLookClock(100000000);
    EnterPrivateDir();
    StartEngine();
    global_print_level = 3;
    setenv("nODE_mAP_lOG_nAME", "1 hosta 2 hosta 3 hostb", 1);
    setenv("nODE_mAP_nAME_iPaDDR", "hosta 10.0.0.1 hostb 10.0.0.2", 1);
    XeloLogicalNode = 2;
    XeloInstanceId = 7;
    XeloMaster = 0;
    XeloAutoRunMode = 0;
    nbSubSys = 3;
    logNodeMax = 8;
    tmpCtrlSock = 0;
    // this machine's two cards
    const std::string bus = gDir + "/bus";
    for (uint64_t guid : {0x00A1ull, 0x00A2ull}) {
        PlatOhciCardDesc d = {0x104C, 0x8023, uint8_t(9 + guid % 2), guid, bus.c_str()};
        if (!PlatOhciAddCard(&d)) Fail("no card model");
    }
    gRecv.commType = gSend.commType = COMMRT_TYPE_OHCI;
    if (CommRtRecvInit(&gRecv, 3, &gListIn) != 0 || CommRtSendInit(&gSend, 3, &gListOut) != 0)
        Fail("the connections were not registered");
    gSends.numXfers = gRecvs.numXfers = 1;
    gSends.total = gRecvs.total = 8;
    gSends.xfers[0] = &gSend;
    gRecvs.xfers[0] = &gRecv;
    XeloPutU16(gReply, 0, 1);
    XeloPutU16(gReply, 2, 8);
    XeloPutU16(gReply, 4, 1);
    XeloPutField<uint32_t>(gReply, 8, 0);
    XeloPutField<uint32_t>(gReply, 12, 0x00A1);
    shm_unlink(kMapName);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    Run(data, size);
    Settle();
    return 0;
}
