// Fuzz target: the multi-rate region "MRATE_..." of a machine as its other
// programs write it. This program is logical node 2 of a machine whose boss
// (node 1, another program) made the region: each run writes the region from
// the input as the boss and node 1 left it, and the subsystem's set-up joins
// it (the creator's word, both rendezvous, the exchange of the rate records,
// in which the controller relays node 1's record from its slot, the plan,
// this subsystem's slot), then the step's wait on this subsystem's clock and
// a clock's triggers of the machine's subsystems run on it. The input's
// changes are written into the region by a peer at one of the sleeps of the
// set-up (or before the step's wait), as another program writes it while
// this one waits. Every wait is bounded: each look at the clock moves it on
// by 100 ms and a signal ends the blocking waits early.
//
// Input: a flags byte (bit 0 keeps the input's creator mark, else the region
// is marked made; bit 1 keeps the input's creator pid, else it is this
// process, alive; bit 2 keeps the input's boss node and instance, else this
// run's; bit 3 keeps the region's semaphore word, else it is free; bit 4:
// this subsystem runs in QZR mode; bit 5: the boss has ended, its lock on
// the region is not held), a byte choosing this subsystem's and
// the model's sample times from kSteps, a byte naming the sleep at which the
// peer writes (0: after the set-up), an unused byte, then the first
// 2512 bytes of the region (its words, the creator's slot and the slots of
// nodes 1 and 2), then records of a change: a 16-bit offset into the region,
// a length byte and that many bytes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "XeloCommUtil.h"
#include "XeloController.h"
#include "XeloGlobals.h"
#include "XeloMRate.h"
#include "XeloRtShMem.h"
#include "simstruc.h"
#include "xelo_fuzz.h"
#include "xelo_fuzz_input.h"
#include "xelo_fuzz_nomodel.h"

namespace {

using namespace xelofuzz;

enum : uint8_t { KEEP_MAGIC = 1, KEEP_PID = 2, KEEP_CREATOR = 4, KEEP_SEM = 8, QZR = 16, BOSS_GONE = 32 };
constexpr size_t kImage = 28 + 3 * XELO_MRATE_RECORD_SIZE;  // the words and slots 0 to 2
constexpr double kSteps[][2] = {{0.001, 0.001}, {0.005, 0.001}, {0.001, 0.0005}, {0.01, 0.01}, {0.0004, 0.001}};

char gModel[] = "xelofuzz_2_ss_slave";
const char kRegion[] = "MRATE_xelofuzz_1";
MRateSubsysInfo gBossRecord;  // node 1's record as the controller relays it

// ---- The peer ----
// Its own mapping of the region, and the changes it writes at sleep gWriteAt.
uint8_t* gPeer = nullptr;
const uint8_t* gChanges = nullptr;
size_t gChangesSize = 0;
unsigned gSleeps = 0, gWriteAt = 0;
bool gWrote = false;

void PeerWrites() {
    if (!gPeer) return;
    InputReader in{gChanges, gChangesSize, 0};
    while (in.at + 3 <= in.size) {
        const size_t at = in.Field(2) % sizeof(MRateShMem), n = in.Byte();
        for (size_t i = 0; i < n; i++) gPeer[(at + i) % sizeof(MRateShMem)] = in.Byte();
    }
    gChanges = nullptr;
    gChangesSize = 0;
    gWrote = true;
}
// The clock's sleep, at which the peer gets on.
void PeerSleep(uint64_t ns) {
    if (++gSleeps == gWriteAt) PeerWrites();
    SkipSleep(ns);
}
const PlatClockOps kPeerClock = {LookMonotonic, LookRealtime, PeerSleep};

// The controller's exchange: the reply holds this subsystem's block and node 1's record.
int Exchange(uint16_t, const ExtraInfoBlock* block, uint8_t** reply) {
    const size_t one = sizeof(ExtraInfoBlock) + XELO_MRATE_RECORD_SIZE;
    uint8_t* r = static_cast<uint8_t*>(calloc(1, 2 + 2 * one));
    if (!r) return 12;
    r[0] = 2;
    ExtraInfoBlock boss = {uint16_t(XELO_MRATE_RECORD_SIZE), 1, 0};
    memcpy(r + 2, &boss, sizeof boss);
    memcpy(r + 2 + sizeof boss, static_cast<const void*>(&gBossRecord), XELO_MRATE_RECORD_SIZE);
    memcpy(r + 2 + one, block, one);
    *reply = r;
    return 0;
}

void Reset() {
    XeloErrorStatus.store(0);
    GBLbuf.stop.store(0);
    XeloWaitTimerQZR = 0;
    TrigIOAtReception = 0;
    XeloStatusDecimation = 1;
}

void Run(const uint8_t* data, size_t size) {
    InputReader in{data, size, 0};
    const uint8_t flags = in.Byte();
    const auto& steps = kSteps[in.Byte() % (sizeof kSteps / sizeof kSteps[0])];
    gWriteAt = in.Byte();
    in.Byte();

    // the region as the boss and node 1 left it
    static MRateShMem image;
    memset(static_cast<void*>(&image), 0, sizeof image);
    uint8_t* raw = reinterpret_cast<uint8_t*>(&image);
    for (size_t i = 0; i < kImage; i++) raw[i] = in.Byte();
    if (!(flags & KEEP_MAGIC)) image.creator.magic = XELO_MRATE_MAGIC;
    if (!(flags & KEEP_PID)) image.creator.creatorPid = uint32_t(getpid());
    if (!(flags & KEEP_CREATOR)) {
        image.creator.bossNode = 1;
        image.creator.instanceId = XeloInstanceId;
    }
    if (!(flags & KEEP_SEM)) image.sem = VeSem{1, 0};
    memcpy(static_cast<void*>(&gBossRecord), &image.slots[0], sizeof gBossRecord);
    const int fd = shm_open("/MRATE_xelofuzz_1", O_CREAT | O_EXCL | O_RDWR, 0666);
    if (fd < 0 || ftruncate(fd, sizeof image) != 0 || pwrite(fd, &image, sizeof image, 0) != ssize_t(sizeof image))
        Fail("the region could not be written");
    // the boss holds its creator's lock while it runs
    if (!(flags & BOSS_GONE) && flock(fd, LOCK_EX) != 0) Fail("the boss's lock");
    void* peer = mmap(nullptr, sizeof image, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (peer == MAP_FAILED) Fail("the peer's mapping");
    gPeer = static_cast<uint8_t*>(peer);
    gChanges = in.at < size ? data + in.at : nullptr;
    gChangesSize = in.at < size ? size - in.at : 0;
    gSleeps = 0;
    gWrote = false;

    WakeEvery(50000);
    MRateShMem* region = nullptr;
    int handle = -1;
    const int rc = XeloSubSysRateInit(kRegion, &region, &handle, 2, steps[0], steps[1], (flags & QZR) ? 1 : 0);
    if (rc != 0 && rc != 5 && rc != 12) Fail("a set-up result it does not give");
    if (rc == 0 && !region) Fail("a set-up without its region");
    if (rc == 0 && !gWrote) {  // the plan as it made it (a peer's writes may have changed the slot)
        if (XeloSyncType < 1 || XeloSyncType > 6) Fail("a clock type out of 1 to 6");
        if (XeloStatusDecimation < 1) Fail("a status decimation below 1");
        if ((subSysInfo.typeOfClock == XELO_CLOCK_MODEL_LOCAL || subSysInfo.typeOfClock == XELO_CLOCK_LOCAL) &&
            subSysInfo.clockFactor < 1)
            Fail("a clock factor below 1");
    }
    if (rc == 0) {
        PeerWrites();  // unless written during the set-up
        const int w = XeloWaitForShMem(&region, 2);
        if (w < -1 || w > 1) Fail("a step wait result it does not give");
        XeloErrorStatus.store(0);
        for (int i = 0; i < 3; i++) TrigSubSys(&region);
    }
    StopWaking();
    if (region) munmap(static_cast<void*>(region), XELO_MRATE_SHMEM_SIZE);
    if (handle > 0) close(handle);
    munmap(gPeer, sizeof image);
    gPeer = nullptr;
    close(fd);
    shm_unlink("/MRATE_xelofuzz_1");
    Reset();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gLookNs = 100000000;
    PlatSetClock(&kPeerClock);
    EnterPrivateDir();
    StartEngine();
    MODEL_NAME = gModel;
    global_print_level = 3;
    setenv("nODE_mAP_lOG_nAME", "1 hosta 2 hosta", 1);
    setenv("nODE_mAP_lOG_sUBsYSnAME", "1 sm_master 2 ss_slave", 1);
    XeloLogicalNode = 2;
    XeloInstanceId = 1;
    XeloMaster = 0;
    nbSubSys = 2;
    XeloSyncOS = 1;
    XeloSimulationMode = 0;
    XeloNumCpus = 2;
    XeloMRateServ.exchange = Exchange;
    // this subsystem's real-time memory, as start-up makes it (no links)
    char name[128];
    snprintf(name, sizeof name, "RT_%s_%u", gModel, unsigned(getpid()));
    int fd = -1;
    if (XeloShMemInit(name, sizeof(RtShMem), &fd, 1) == XELO_SHMEM_FAILED) Fail("no real-time memory");
    shm_unlink("/MRATE_xelofuzz_1");
    Reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    Run(data, size);
    Settle();
    return 0;
}
