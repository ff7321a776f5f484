// Fuzz target: the local map of the IEEE 1394 transport ("OHCI_LOCAL_MAP_<id>")
// or of the Lumeric transport ("LUMERIC_LOCAL_MAP_<id>") as the machine's
// boss (another program) writes it. This program is logical node 2 of a
// machine whose boss is node 1; it sends to and receives from node 3 on
// another machine. Each run writes the map as the boss made it, then the
// subsystem's first stage opens it, finds its entry and publishes its
// connections; the boss then writes its assignment over the map, and the
// second stage waits for the assignment, takes the cards (boards) of its
// connections from its entry and the controller's reply and opens them (two
// simulated IEEE 1394 cards; no Lumeric board), up to the exchange with the
// controller, which there is none of. Every wait is bounded: each look at
// the clock moves it on by 100 ms.
//
// Input: a flags byte (bit 0: the boss never made the map; bit 1: the boss
// has ended, its lock on the map is not held; bit 2: the boss writes no
// assignment; bit 3: the Lumeric transport), then the map as the boss made
// it (its count byte and three 135-byte entries), then the map as its
// assignment leaves it (the same bytes, written over the whole map once the
// first stage is done).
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
#include "XeloNodeMap.h"
#include "commrt_lumeric.h"
#include "commrt_ohci.h"
#include "plat/ohci_model.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

enum : uint8_t { NO_MAP = 1, BOSS_GONE = 2, NO_ASSIGNMENT = 4, LUMERIC = 8 };
constexpr size_t kMapBytes = 1 + 3 * COMMRT_MAP_SUBSYS_BYTES;

// node 2's two connections with node 3, over each transport
struct Links {
    uint8_t in[8], out[8];
    CommRtBlock blockIn{in, 8}, blockOut{out, 8};
    CommRtBlkList listIn{1, 8, &blockIn}, listOut{1, 8, &blockOut};
    RtConn recv{}, send{};
    XferList sends{}, recvs{};
    void Register(uint16_t kind) {
        recv.commType = send.commType = kind;
        if (CommRtRecvInit(&recv, 3, &listIn) != 0 || CommRtSendInit(&send, 3, &listOut) != 0)
            Fail("the connections were not registered");
        sends.numXfers = recvs.numXfers = 1;
        sends.total = recvs.total = 8;
        sends.xfers[0] = &send;
        recvs.xfers[0] = &recv;
    }
};
Links gOhci, gLumeric;

// The controller's replies to stage 0: the GUID of the boss's IEEE 1394
// card; the Lumeric boss's block (its boards: board 0's port 0 and board 1's
// port 1 lead to node 3's boards 0 and 1; its map, empty).
uint8_t gOhciReply[2 + 6 + 8];
uint8_t gLumericReply[2 + 6 + sizeof(LumericCardMap) + 1];

void Run(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint8_t flags = in.Byte();
    uint8_t made[kMapBytes], assigned[kMapBytes];
    for (uint8_t& b : made) b = in.Byte();
    for (uint8_t& b : assigned) b = in.Byte();

    const bool lumeric = flags & LUMERIC;
    const char* name = lumeric ? "/LUMERIC_LOCAL_MAP_7" : "/OHCI_LOCAL_MAP_7";
    Links& l = lumeric ? gLumeric : gOhci;
    int fd = -1;
    uint8_t* map = nullptr;
    if (!(flags & NO_MAP)) {
        fd = shm_open(name, O_CREAT | O_EXCL | O_RDWR, 0666);
        if (fd < 0 || ftruncate(fd, kMapBytes) != 0 || pwrite(fd, made, kMapBytes, 0) != ssize_t(kMapBytes))
            Fail("the local map could not be written");
        if (!(flags & BOSS_GONE) && flock(fd, LOCK_EX) != 0) Fail("the boss's lock");
        void* m = mmap(nullptr, kMapBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) Fail("the boss's mapping");
        map = static_cast<uint8_t*>(m);
    }

    ExtraInfoBlock* block = nullptr;
    CommRtExtraFunc func = nullptr;
    const int first = lumeric ? CommRtInitLumeric(&l.sends, &l.recvs, &block, &func)
                              : CommRtInitOhci(&l.sends, &l.recvs, &block, &func);
    free(block);
    if (first == 0) {
        if (func != (lumeric ? LumericExtraInitFunc : OhciExtraInitFunc)) Fail("a first stage without the second");
        if (map && !(flags & NO_ASSIGNMENT)) memcpy(map, assigned, kMapBytes);
        int done = 0;
        const int second = func(lumeric ? gLumericReply : gOhciReply, &done);
        if (second == 0 || done) Fail("a second stage that passed without its controller or boards");
    } else if (first != 5 && first != 11 && first != 12 && first != 22) {
        Fail("a first stage result it does not give");
    }
    if (lumeric)
        CommRtCloseLumeric();
    else
        CommRtCloseOhci();
    if (map) munmap(map, kMapBytes);
    if (fd >= 0) close(fd);
    shm_unlink(name);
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
    gOhci.Register(COMMRT_TYPE_OHCI);
    gLumeric.Register(COMMRT_TYPE_LUMERIC);
    XeloPutU16(gOhciReply, 0, 1);
    XeloPutU16(gOhciReply, 2, 8);
    XeloPutU16(gOhciReply, 4, 1);
    XeloPutField<uint32_t>(gOhciReply, 8, 0);
    XeloPutField<uint32_t>(gOhciReply, 12, 0x00A1);
    XeloPutU16(gLumericReply, 0, 1);
    XeloPutU16(gLumericReply, 2, uint16_t(sizeof(LumericCardMap) + 1));
    XeloPutU16(gLumericReply, 4, 1);
    LumericCardMap* boards = reinterpret_cast<LumericCardMap*>(gLumericReply + 8);
    const uint32_t node3 = GetBinIpAddrFromLogNode(3);
    for (int b = 0; b < 2; b++) XeloPutField<uint64_t>(boards->slot[b].remoteGid[b], 0, uint64_t(b) << 32 | node3);
    shm_unlink("/OHCI_LOCAL_MAP_7");
    shm_unlink("/LUMERIC_LOCAL_MAP_7");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    Run(data, size);
    Settle();
    return 0;
}
