// The multi-rate region of one machine and the clocking plan of the model:
// the boss creates the region, every subsystem of the machine joins it, the
// rate records of all subsystems are exchanged through the controller, every
// subsystem computes the same plan from them, and during the run a clock
// releases the subsystems it paces through their slots' semaphores or spin
// counters. Every wait on the region is bounded in time on the platform clock
// and ends when the stop flag is set.
#include "XeloMRate.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <unistd.h>

#include "XeloCommUtil.h"
#include "XeloController.h"
#include "XeloIO.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "XeloRtShMem.h"
#include "plat/clock.h"

#define TAG_FILE "XeloRtIf"

MRateShMem* mrate = nullptr;
char mRateShMemName[256];
int mRateHandle = -1;
int XeloSyncType = 0;
MRateSubsysInfo subSysInfo;
int32_t TrigIOAtReception = 0;
int32_t XeloWaitTimerQZR = 0;
XeloMRateServices XeloMRateServ = {SendCommrtExtraInfo};

namespace {

const char* Tag() { return global_print_level <= 3 ? TAG_FILE : ""; }

#define PRINT_AT(level, prefix, ...)                                                   \
    do {                                                                               \
        if (global_print_level <= (level)) XeloPrintDebug(prefix, Tag(), __VA_ARGS__); \
    } while (0)
#define INFO(level, ...) PRINT_AT(level, XELO_PREFIX_INFO, __VA_ARGS__)
#define WARN(...) PRINT_AT(4, XELO_PREFIX_WARNING, __VA_ARGS__)
#define ERR(...) PRINT_AT(4, XELO_PREFIX_ERROR, __VA_ARGS__)
#define LINE() INFO(1, "Line %d", __LINE__)

constexpr const char* kSource = "XeloSubSysRateInit";
constexpr double kSameTime = 1e-7;  // two sample times closer than this are equal
constexpr uint64_t kNsPerMs = 1000000u;
constexpr uint64_t kNsPerSec = 1000000000u;
constexpr uint32_t kPollMs = 100;      // rendezvous poll, and the slice of every wait
constexpr uint32_t kSettleMs = 500;    // after each rendezvous
constexpr uint64_t kStepWaitMinS = 10;        // the bound of a step's wait: at least this,
constexpr uint64_t kStepWaitDebugS = 300;     // with XELO_DEBUG
constexpr double kStepWaitSteps = 100.0;      // or this many of its own steps

// The slots that TrigSubSys visits: the listed logical nodes of this machine
// (1 to 22), set by XeloSubSysRateInit before the second rendezvous.
int32_t gMachineNodes[XELO_MAX_NODES];
int gMachineNodeCount = 0;

template <typename T>
std::atomic_ref<T> Atomic(T& v) {
    return std::atomic_ref<T>(v);
}

bool Paced(void) { return XeloSyncOS == 1 || XeloSimulationMode != 1; }
int Tries(void) { return XeloTimeoutExt ? 90 : 30; }
bool SameTime(double a, double b) { return std::fabs(a - b) < kSameTime; }

// A ratio of sample times rounded to the nearest integer: 1 or more, or 0
// when it rounds to 0, is not a number or does not fit a 32-bit count.
uint32_t RoundedRatio(double num, double den) {
    if (!(den > 0.0)) return 0;
    const double r = num / den;
    if (!(r >= 0.5) || !(r < 2147483647.5)) return 0;
    return uint32_t(std::floor(r + 0.5));
}

// StatusST sits on a 4-byte boundary: it is stored and read as two words.
void StoreStatusST(MRateShMem* r, double v) {
    uint32_t w[2];
    memcpy(w, &v, sizeof w);
    uint32_t* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(r) + offsetof(MRateShMem, StatusST));
    Atomic(dst[0]).store(w[0], std::memory_order_relaxed);
    Atomic(dst[1]).store(w[1], std::memory_order_relaxed);
}

double LoadStatusST(MRateShMem* r) {
    uint32_t* src = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(r) + offsetof(MRateShMem, StatusST));
    uint32_t w[2] = {Atomic(src[0]).load(std::memory_order_relaxed), Atomic(src[1]).load(std::memory_order_relaxed)};
    double v;
    memcpy(&v, w, sizeof v);
    return v;
}

void CopyName(char (&dst)[100], const char* src) {
    snprintf(dst, sizeof dst, "%s", src ? src : "");
}

// Sleeps ms on the platform clock in slices, ending early when the stop
// flag is set. False when it was set.
bool SleepMs(uint32_t ms) {
    const uint64_t end = PlatNowNs() + uint64_t(ms) * kNsPerMs;
    for (;;) {
        if (TestStop()) return false;
        const uint64_t now = PlatNowNs();
        if (now >= end) return true;
        const uint64_t left = end - now;
        PlatSleepNs(left < kPollMs * kNsPerMs ? left : kPollMs * kNsPerMs);
    }
}

// The boss of this subsystem's machine: its listed node with the lowest number.
int BossNode(int node) {
    int32_t list[XELO_MAX_NODES];
    const int n = GetLogicalNodeListAssignedToSamePhysNode(node, list);
    int boss = node;
    for (int i = 0; i < n; ++i)
        if (list[i] > 0 && list[i] < boss) boss = list[i];
    return boss;
}

// The listed logical nodes of this machine that have a slot.
void NoteMachineNodes(int node) {
    int32_t list[XELO_MAX_NODES];
    const int n = GetLogicalNodeListAssignedToSamePhysNode(node, list);
    gMachineNodeCount = 0;
    for (int i = 0; i < n && i < XELO_MAX_NODES; ++i)
        if (list[i] >= 1 && list[i] <= XELO_MAX_NODES - 1) gMachineNodes[gMachineNodeCount++] = list[i];
}

enum RegionState { REGION_OURS, REGION_NOT_READY, REGION_STALE };

// What an opened region is: this run's (set up by this machine's boss, which
// still runs, and not past the first rendezvous), not set up yet, or one
// left by another run.
RegionState CheckCreator(MRateShMem* r, int bossNode, int machineCount) {
    if (Atomic(r->creator.magic).load(std::memory_order_acquire) != XELO_MRATE_MAGIC) return REGION_NOT_READY;
    if (r->creator.bossNode != uint32_t(bossNode) || r->creator.instanceId != XeloInstanceId) return REGION_STALE;
    if (!testOneProc(int(r->creator.creatorPid))) return REGION_STALE;
    if (Atomic(r->arrivals1).load(std::memory_order_acquire) >= uint32_t(machineCount)) return REGION_STALE;
    return REGION_OURS;
}

// The boss makes the region in one try; the others open it, one try a
// second. 0 with the region mapped and stored, or 5 after the message.
int JoinRegion(const char* name, MRateShMem** region, int* handle, int node, int machineCount) {
    const bool boss = IsBossOfMachine(node) != 0;
    if (boss) {
        int fd = -1;
        void* p = XeloShMemInit(name, XELO_MRATE_SHMEM_SIZE, &fd, 1);
        if (p == XELO_SHMEM_FAILED) {
            const int e = errno;
            ERR("XeloSubSysRateInit: Cannot %s shared memory MRate", "create");
            ERR("XeloSubSysRateInit: shared memory %s: %s", name, strerror(e));
            XeloSetErrorStatus(1, kSource);
            return 5;
        }
        MRateShMem* r = static_cast<MRateShMem*>(p);
        memset(static_cast<void*>(r), 0, sizeof *r);
        VeSemInit(&r->sem, 1, 1);
        r->creator.creatorPid = uint32_t(getpid());
        r->creator.bossNode = uint32_t(node);
        r->creator.instanceId = XeloInstanceId;
        r->creator.generation = PlatRealtimeNs();
        Atomic(r->creator.magic).store(XELO_MRATE_MAGIC, std::memory_order_release);
        *region = r;
        *handle = fd;
        INFO(3, "Shared memory MRate %s", "created");
        return 0;
    }
    const int bossNode = BossNode(node);
    bool staleReported = false;
    for (int t = 0; t < Tries(); ++t) {
        if (t > 0 && !SleepMs(1000)) break;
        int fd = -1;
        void* p = XeloShMemInit(name, XELO_MRATE_SHMEM_SIZE, &fd, 0);
        if (p == XELO_SHMEM_FAILED) continue;
        MRateShMem* r = static_cast<MRateShMem*>(p);
        const RegionState s = CheckCreator(r, bossNode, machineCount);
        if (s == REGION_OURS) {
            *region = r;
            *handle = fd;
            INFO(3, "Shared memory MRate %s", "opened");
            return SleepMs(1000) ? 0 : 5;
        }
        if (s == REGION_STALE && !staleReported) {
            INFO(3, "Shared memory MRate %s was left by another run (creator %u): not joined", name,
                 unsigned(r->creator.creatorPid));
            staleReported = true;
        }
        munmap(p, XELO_MRATE_SHMEM_SIZE);
        if (fd >= 0) close(fd);
    }
    if (TestStop()) return 5;
    ERR("XeloSubSysRateInit: Cannot %s shared memory MRate", "open");
    XeloSetErrorStatus(1, kSource);
    return 5;
}

// Takes the region's semaphore before deadline. False at the deadline or on the stop flag.
bool TakeRegionSem(MRateShMem* r, uint64_t deadline) {
    for (;;) {
        if (VeSemTryWait(&r->sem) == 0) return true;
        if (TestStop() || PlatNowNs() >= deadline) return false;
        PlatSleepMs(1);
    }
}

// Counts this subsystem in and waits until all machineCount subsystems of the
// machine are in, then 500 ms more. 0, or 5 at the bound or on the stop flag.
int Rendezvous(MRateShMem* r, uint32_t& count, int machineCount, uint64_t boundNs) {
    const uint64_t deadline = PlatNowNs() + boundNs;
    if (!TakeRegionSem(r, deadline)) return 5;
    Atomic(count).fetch_add(1, std::memory_order_acq_rel);
    VeSemPost(&r->sem);
    while (Atomic(count).load(std::memory_order_acquire) != uint32_t(machineCount)) {
        if (TestStop() || PlatNowNs() >= deadline) return 5;
        PlatSleepMs(kPollMs);
    }
    return SleepMs(kSettleMs) ? 0 : 5;
}

// Reads this subsystem's links from its real-time shared memory. 0, or 5
// after the message when the memory cannot be opened.
int ReadLinks(MRateSubsysInfo* rec) {
    char name[1100];
    snprintf(name, sizeof name, "%s_%s_%u", "RT", MODEL_NAME ? MODEL_NAME : "", unsigned(getpid()));
    int fd = -1;
    void* p = MODEL_NAME ? XeloShMemInit(name, sizeof(RtShMem), &fd, 0) : XELO_SHMEM_FAILED;
    if (p == XELO_SHMEM_FAILED) {
        const int e = MODEL_NAME ? errno : EINVAL;
        ERR("XeloSubSysRateInit: Cannot open shared memory RT");
        ERR("XeloSubSysRateInit: shared memory %s: %s", name, strerror(e));
        XeloSetErrorStatus(1, kSource);
        return 5;
    }
    const RtShMem* rt = static_cast<const RtShMem*>(p);
    rec->numRecvLinks = 0;
    rec->numSendLinks = 0;
    for (int n = 0; n < XELO_MAX_NODES; ++n) {
        if (rt->nodeRecv[n].inUse) {
            MRateLink& l = rec->recvLinks[rec->numRecvLinks++];
            l.node = uint32_t(n);
            l.period = rt->nodeRecv[n].rtConn.period;
        }
        if (rt->nodeSend[n].inUse) {
            MRateLink& l = rec->sendLinks[rec->numSendLinks++];
            l.node = uint32_t(n);
            l.period = rt->nodeSend[n].rtConn.period;
        }
    }
    munmap(p, sizeof(RtShMem));
    if (fd >= 0) close(fd);
    return 0;
}

// This subsystem's record as it is sent.
void FillRecord(MRateSubsysInfo* rec, int node, double sampleTime, int qzr) {
    memset(static_cast<void*>(rec), 0, sizeof *rec);
    rec->numCpus = uint32_t(XeloNumCpus);
    rec->logicalNode = uint32_t(node);
    rec->numSubsysOnMachine = uint32_t(NumSubsysAssignedToSamePhysNode(node));
    rec->machineAddress = GetBinIpAddrFromLogNode(node);
    rec->IO = XeloIOListHasEntries(XELO_IO_EXECUTE) ? 1 : 0;
    rec->subSysSampleTime = sampleTime;
    rec->VeSyncHard = XeloIOSyncRegistered() ? 1 : 0;
    rec->qzr = qzr ? 1u : 0u;
    rec->XeloWaitTimerQZR = XeloWaitTimerQZR ? 1 : 0;
    rec->typeOfClock = XELO_CLOCK_DATA;
    rec->clockFactor = 1;
    if (MODEL_NAME && !XeloFindSubSysNameN(MODEL_NAME, XeloMaster, rec->subSysName, sizeof rec->subSysName))
        rec->subSysName[0] = '\0';
}

// Turns the controller's reply into the table of records, in reply order.
// 0 with *table (count records) allocated; 5 after the message of a reply
// that does not hold well-formed rate records with this subsystem's among
// them; 12 out of memory.
int TableFromReply(const uint8_t* reply, int node, MRateSubsysInfo** table, int* count) {
    if (XeloCheckExtraInfoReply(reply, XELO_MRATE_RECORD_SIZE, -1, kSource) != 0) return 5;
    const int n = XeloExtraInfoCount(reply);
    const char* why = nullptr;
    if (n < 1 || n > XELO_MAX_NODES - 1) why = "rate records for more subsystems than logical nodes, or none";
    MRateSubsysInfo* t = why ? nullptr : static_cast<MRateSubsysInfo*>(calloc(size_t(n), sizeof(MRateSubsysInfo)));
    if (!why && !t) {
        XeloSetErrorStatus(23, kSource);
        return 12;
    }
    bool seen[XELO_MAX_NODES] = {};
    bool self = false;
    for (int i = 0; !why && i < n; ++i) {
        const ExtraInfoBlock* b = XeloExtraInfoBlockAt(reply, i);
        MRateSubsysInfo* rec = &t[i];
        memcpy(static_cast<void*>(rec), XeloExtraInfoData(b), sizeof *rec);
        // the plan's own fields start as every subsystem sends them
        rec->machineDone = 0;
        rec->machineIO = 0;
        rec->machineQzr = 0;
        rec->localClockSynced = 0;
        rec->typeOfClock = XELO_CLOCK_DATA;
        rec->clockFactor = 1;
        rec->skip = 0;
        rec->clockName[0] = '\0';
        rec->subSysName[sizeof rec->subSysName - 1] = '\0';
        memset(&rec->sem, 0, sizeof rec->sem);
        rec->spin = 0;
        if (rec->logicalNode != b->logicalNode)
            why = "a rate record of another logical node than its block";
        else if (rec->logicalNode < 1 || rec->logicalNode > uint32_t(XELO_MAX_NODES - 1) || seen[rec->logicalNode])
            why = "two rate records of one logical node";
        else if (rec->numRecvLinks > uint32_t(XELO_MAX_NODES) || rec->numSendLinks > uint32_t(XELO_MAX_NODES))
            why = "a rate record with more links than logical nodes";
        else
            seen[rec->logicalNode] = true;
        if (rec->logicalNode == uint32_t(node)) self = true;
    }
    if (!why && !self) why = "no rate record of this subsystem";
    if (why) {
        free(t);
        ERR("Error in initialization data");
        ERR("%s: %s", kSource, why);
        XeloSetErrorStatus(14, kSource);
        return 5;
    }
    *table = t;
    *count = n;
    return 0;
}

// A ratio of sample times that rounds to 0 (or cannot be counted): an invalid model.
void InvalidRatio(const MRateSubsysInfo& rec, double reference, const char* of) {
    ERR("Invalid model: The sample time of %s (%f) must be at least half the sample time of %s. (%f)",
        rec.subSysName, rec.subSysSampleTime, of, reference);
    XeloSetErrorStatus(42, kSource);
}

// Appends one term of a score's text: the first as "%d", each further as "+%d".
void AddTerm(char* text, size_t size, bool first, int value) {
    const size_t len = strlen(text);
    snprintf(text + len, size - len, first ? "%d" : "+%d", value);
}

// Two records of one machine: their addresses when both carry one, else the
// node map's whole host names of their nodes (two missing addresses are not
// one machine by that alone).
bool SameMachine(const MRateSubsysInfo& a, const MRateSubsysInfo& b) {
    if (a.machineAddress != 0 && b.machineAddress != 0) return a.machineAddress == b.machineAddress;
    return XeloSameMachine(int(a.logicalNode), int(b.logicalNode)) != 0;
}

// The score of one record (plan step 1). 0 with *score set, or 5 after the
// message of an invalid model.
int Score(const MRateSubsysInfo& rec, double original, int* score) {
    char text[160] = "( ";
    int total = 0;
    int term;
    if (SameTime(rec.subSysSampleTime, original)) {
        term = 1000;
    } else {
        const uint32_t ratio = RoundedRatio(rec.subSysSampleTime, original);
        if (ratio == 0) {
            InvalidRatio(rec, original, "the original model");
            return 5;
        }
        term = int(75u / ratio);
    }
    total += term;
    AddTerm(text, sizeof text, true, term);
    term = rec.machineQzr ? 5 : 0;
    total += term;
    AddTerm(text, sizeof text, false, term);
    term = rec.IO ? 6 : 0;
    total += term;
    AddTerm(text, sizeof text, false, term);
    term = rec.numCpus > 1 && rec.numCpus <= 1024 ? int(rec.numCpus) : 0;
    total += term;
    AddTerm(text, sizeof text, false, term);
    term = rec.numSubsysOnMachine > 1 && rec.numSubsysOnMachine <= uint32_t(XELO_MAX_NODES)
               ? 2 * int(rec.numSubsysOnMachine)
               : 0;
    total += term;
    AddTerm(text, sizeof text, false, term);
    const bool hardware = rec.VeSyncHard && XeloSyncOS != 1 && XeloSimulationMode == 0;
    term = hardware ? 100 : 0;
    total += term;
    AddTerm(text, sizeof text, false, term);
    if (hardware && total < 1000) {
        ERR("Invalid model: The VeSync icon must be in the fastest subsystem. (%f)", original);
        XeloSetErrorStatus(42, kSource);
        return 5;
    }
    INFO(2, "%s have %d points %s )", rec.subSysName, total, text);
    *score = total;
    return 0;
}

// The clocking plan (plan steps 2 to 4) over scored records. 0 or 5.
int ChooseClocks(MRateSubsysInfo* t, int n, int self, const int* score, double original, MRateShMem* region) {
    int clock = -1;
    for (int i = 0; i < n; ++i)
        if (clock < 0 || score[i] > score[clock] ||
            (score[i] == score[clock] && t[i].logicalNode < t[clock].logicalNode))
            clock = i;
    if (clock < 0 || score[clock] < 1000) {
        ERR("Invalid model: At least 1 subsystem (SM or SS) must have the same sampleTime as the original model. "
            "(%f)",
            original);
        XeloSetErrorStatus(42, kSource);
        return 5;
    }
    MRateSubsysInfo& c = t[clock];
    if (c.VeSyncHard && XeloSyncOS != 1 && XeloSimulationMode == 0 && c.machineQzr && !XeloWaitTimerQZR) {
        ERR("Hardware synchronized currently not supported on a QZR node");
        XeloSetErrorStatus(35, kSource);
        return 5;
    }

    // the model's clock and its machine
    c.typeOfClock = XELO_CLOCK_MODEL;
    CopyName(c.clockName, c.subSysName);
    for (int i = 0; i < n; ++i) {
        MRateSubsysInfo& r = t[i];
        if (!SameMachine(r, c)) continue;
        r.machineDone = 1;
        if (i == clock) continue;
        r.clockFactor = RoundedRatio(r.subSysSampleTime, c.subSysSampleTime);
        if (r.clockFactor == 0) {
            InvalidRatio(r, c.subSysSampleTime, c.subSysName);
            return 5;
        }
        CopyName(r.clockName, c.subSysName);
        if (r.IO) {
            r.typeOfClock = XELO_CLOCK_MODEL_LOCAL;
            if (clock == self) Atomic(region->NeedSync).store(1, std::memory_order_relaxed);
        } else {
            r.typeOfClock = XELO_CLOCK_DATA;
        }
    }

    // every other machine and its local clock
    for (int m = 0; m < n; ++m) {
        if (t[m].machineDone) continue;
        int best = m;
        uint8_t io = 0;
        for (int i = m; i < n; ++i) {
            if (!SameMachine(t[i], t[m])) continue;
            io |= t[i].IO;
            if (score[i] > score[best]) best = i;
        }
        int local = -1;
        for (int i = m; i < n; ++i) {
            if (!SameMachine(t[i], t[m])) continue;
            t[i].machineIO = io;
            t[i].machineDone = 1;
            if (score[i] == score[best] && (local < 0 || t[i].logicalNode < t[local].logicalNode)) local = i;
        }
        MRateSubsysInfo& l = t[local];
        l.typeOfClock = XELO_CLOCK_REMOTE;
        CopyName(l.clockName, c.subSysName);
        l.clockFactor = RoundedRatio(l.subSysSampleTime, c.subSysSampleTime);
        if (l.clockFactor == 0) {
            InvalidRatio(l, c.subSysSampleTime, c.subSysName);
            return 5;
        }
        for (int i = m; i < n; ++i) {
            MRateSubsysInfo& r = t[i];
            if (i == local || !SameMachine(r, l)) continue;
            r.clockFactor = RoundedRatio(r.subSysSampleTime, l.subSysSampleTime);
            if (r.clockFactor == 0) {
                InvalidRatio(r, l.subSysSampleTime, l.subSysName);
                return 5;
            }
            CopyName(r.clockName, l.subSysName);
            r.typeOfClock = XELO_CLOCK_LOCAL;
            if (local == self) Atomic(region->NeedSync).store(1, std::memory_order_relaxed);
        }
    }
    return 0;
}

// Synchronisation of this machine's local clock by communication (plan step 7). 0 or 5.
int SyncByCommunication(MRateSubsysInfo* t, int n, int self, int modelClock, MRateShMem* region, double statusST) {
    int local = -1;
    for (int i = 0; i < n; ++i)
        if (SameMachine(t[i], t[self]) && t[i].typeOfClock == XELO_CLOCK_REMOTE) local = i;
    if (local < 0) return 0;
    MRateSubsysInfo& l = t[local];
    bool synced = true;
    if (l.machineIO) {
        synced = SameTime(l.subSysSampleTime, statusST);
        for (uint32_t k = 0; !synced && k < l.numRecvLinks; ++k)
            synced = modelClock >= 0 && l.recvLinks[k].node == t[modelClock].logicalNode &&
                     SameTime(l.recvLinks[k].period, l.subSysSampleTime);
    }
    for (int i = 0; i < n; ++i)
        if (SameMachine(t[i], l)) t[i].localClockSynced = synced ? 1 : 0;
    if (l.machineIO && !synced) {
        l.typeOfClock = XELO_CLOCK_UNSYNCED;
        if (local == self) {
            ERR("The I/O on this computer cannot be synchronized by communication.");
            INFO(4, "This subsystem sample rate is faster than the status exchange rate (%.6f sec)", statusST);
            INFO(4, "You must connect an external clock to this subSystem.");
            INFO(4, "Currently not supported.");
            XeloSetErrorStatus(35, kSource);
            return 5;
        }
        return 0;
    }
    if (l.machineIO && t[self].IO) {
        TrigIOAtReception = 1;
        WARN("Synchronized I/Os will be executed once data has been received.");
    }
    l.typeOfClock = XELO_CLOCK_DATA;
    for (int i = 0; i < n; ++i)
        if (SameMachine(t[i], l) && t[i].typeOfClock == XELO_CLOCK_LOCAL) t[i].typeOfClock = XELO_CLOCK_DATA;
    Atomic(region->NeedSync).store(0, std::memory_order_relaxed);
    return 0;
}

}  // namespace

MRateSubsysInfo* XeloMRateSlot(MRateShMem* region, int logicalNode) {
    if (!region || logicalNode < 1 || logicalNode > XELO_MAX_NODES - 1) return nullptr;
    return &region->slots[logicalNode - 1];
}

int XeloMRateNeedSync(MRateShMem* region) {
    return region ? int(Atomic(region->NeedSync).load(std::memory_order_relaxed)) : 0;
}

int XeloMRateClockPlan(MRateSubsysInfo* t, int n, int self, double original, MRateShMem* region) {
    if (!t || !region || n < 1 || n > XELO_MAX_NODES - 1 || self < 0 || self >= n) return 5;

    // QZR flags
    uint32_t model = 0;
    for (int i = 0; i < n; ++i) model |= t[i].qzr ? 1u : 0u;
    Atomic(region->qzrModel).store(model, std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
        uint32_t machine = 0;
        for (int j = 0; j < n; ++j)
            if (SameMachine(t[i], t[j]) && t[j].qzr) machine = 1;
        t[i].machineQzr = machine;
    }
    Atomic(region->qzrMachine).store(t[self].machineQzr, std::memory_order_relaxed);
    LINE();

    // the clocking plan
    int modelClock = -1;
    if (Paced()) {
        int score[XELO_MAX_NODES];
        for (int i = 0; i < n; ++i)
            if (Score(t[i], original, &score[i]) != 0) return 5;
        if (ChooseClocks(t, n, self, score, original, region) != 0) return 5;
        for (int i = 0; i < n; ++i)
            if (t[i].typeOfClock == XELO_CLOCK_MODEL) modelClock = i;
    }
    LINE();

    // the status period: logical node 1's (this subsystem's when node 1 has no record)
    int first = self;
    for (int i = 0; i < n; ++i)
        if (t[i].logicalNode == 1) first = i;
    double st = t[first].subSysSampleTime;
    for (uint32_t k = 0; k < t[first].numRecvLinks && k < uint32_t(XELO_MAX_NODES); ++k)
        if (t[first].recvLinks[k].period > st) st = t[first].recvLinks[k].period;
    for (uint32_t k = 0; k < t[first].numSendLinks && k < uint32_t(XELO_MAX_NODES); ++k)
        if (t[first].sendLinks[k].period > st) st = t[first].sendLinks[k].period;
    if (n > 1)
        for (int i = 0; i < n; ++i)
            if (t[i].subSysSampleTime > st) st = t[i].subSysSampleTime;
    StoreStatusST(region, st);
    const uint32_t decimation = RoundedRatio(st, t[self].subSysSampleTime);
    if (decimation == 0) {
        InvalidRatio(t[self], st, "the status exchange");
        return 5;
    }
    XeloStatusDecimation = int32_t(decimation);
    LINE();

    if (Paced() && (t[self].typeOfClock == XELO_CLOCK_LOCAL || t[self].typeOfClock == XELO_CLOCK_REMOTE))
        if (SyncByCommunication(t, n, self, modelClock, region, st) != 0) return 5;
    return 0;
}

int XeloSubSysRateInit(const char* name, MRateShMem** region, int* handle, int logicalNode, double sampleTime,
                       double originalSampleTime, int qzr) {
    XeloSyncType = XELO_CLOCK_DATA;
    subSysInfo.typeOfClock = XELO_CLOCK_DATA;
    gMachineNodeCount = 0;
    if (!name || !region || !handle) return 5;
    if (logicalNode < 1 || logicalNode > XELO_MAX_NODES - 1) {
        ERR("XeloSubSysRateInit: Invalid logical node (%d)", logicalNode);
        XeloSetErrorStatus(2, kSource);
        return 5;
    }
    const int machineCount = NumSubsysAssignedToSamePhysNode(logicalNode);
    const uint64_t tries = uint64_t(Tries());
    LINE();

    // 1. the region and the first rendezvous
    int rc = JoinRegion(name, region, handle, logicalNode, machineCount);
    if (rc != 0) return rc;
    MRateShMem* r = *region;
    if (Rendezvous(r, r->arrivals1, machineCount, 2 * tries * kNsPerSec) != 0) return 5;
    LINE();

    // 2. this subsystem's record
    MRateSubsysInfo* own = static_cast<MRateSubsysInfo*>(malloc(sizeof(MRateSubsysInfo)));
    if (!own) {
        XeloSetErrorStatus(23, kSource);
        return 12;
    }
    FillRecord(own, logicalNode, sampleTime, qzr);
    if (ReadLinks(own) != 0) {
        free(own);
        return 5;
    }

    // 3. the exchange
    MRateSubsysInfo* table = nullptr;
    int count = 0;
    if (nbSubSys == 1 || XeloAutoRunMode) {
        table = own;
        count = 1;
    } else {
        alignas(8) uint8_t buffer[sizeof(ExtraInfoBlock) + sizeof(MRateSubsysInfo)];
        ExtraInfoBlock head = {uint16_t(XELO_MRATE_RECORD_SIZE), uint16_t(logicalNode), 0};
        memcpy(buffer, &head, sizeof head);
        memcpy(buffer + sizeof head, static_cast<const void*>(own), sizeof *own);
        free(own);
        uint8_t* reply = nullptr;
        rc = XeloMRateServ.exchange(0, reinterpret_cast<const ExtraInfoBlock*>(buffer), &reply);
        if (rc == 0) rc = TableFromReply(reply, logicalNode, &table, &count);
        free(reply);
        if (rc != 0) return rc == 12 ? 12 : 5;
    }
    int self = 0;
    for (int i = 0; i < count; ++i) {
        if (table[i].logicalNode == uint32_t(logicalNode)) self = i;
        if (table[i].XeloWaitTimerQZR) XeloWaitTimerQZR = 1;
    }
    LINE();

    // 4. to 7. the plan
    rc = XeloMRateClockPlan(table, count, self, originalSampleTime, r);
    if (rc != 0) {
        free(table);
        return rc;
    }
    LINE();

    // 8. this subsystem's slot
    MRateSubsysInfo* slot = XeloMRateSlot(r, logicalNode);
    memcpy(static_cast<void*>(slot), &table[self], sizeof *slot);
    char modelClock[100] = "";
    for (int i = 0; i < count; ++i)
        if (table[i].typeOfClock == XELO_CLOCK_MODEL) memcpy(modelClock, table[i].subSysName, sizeof modelClock);
    free(table);
    if (Paced() && slot->typeOfClock != XELO_CLOCK_DATA) {
        if (!slot->qzr) VeSemInit(&slot->sem, 1, 0);
        Atomic(slot->spin).store(0, std::memory_order_relaxed);
        Atomic(slot->skip).store(slot->clockFactor, std::memory_order_relaxed);
    }
    NoteMachineNodes(logicalNode);

    // 9. the second rendezvous
    if (Rendezvous(r, r->arrivals2, machineCount, tries * kNsPerSec) != 0) return 5;
    LINE();

    // 10. (the machine's other programs could write the slot meanwhile: its
    // names are cut to their fields)
    memcpy(static_cast<void*>(&subSysInfo), slot, sizeof subSysInfo);
    subSysInfo.subSysName[sizeof subSysInfo.subSysName - 1] = '\0';
    subSysInfo.clockName[sizeof subSysInfo.clockName - 1] = '\0';
    XeloSyncType = int(subSysInfo.typeOfClock);
    if (Paced()) {
        if (XeloMRateNeedSync(r)) INFO(3, "otherSubSysNeedSync");
        if (Atomic(r->qzrMachine).load(std::memory_order_relaxed))
            INFO(3, "PC in QZR because one or more subsys is in QZR");
        if (subSysInfo.typeOfClock != XELO_CLOCK_DATA) INFO(3, "BossClk : %s", modelClock);
        if (subSysInfo.typeOfClock == XELO_CLOCK_MODEL_LOCAL)
            INFO(3, "%s internally Clocked by %s at every %d step", subSysInfo.subSysName, subSysInfo.clockName,
                 int(subSysInfo.clockFactor));
        else if (subSysInfo.typeOfClock == XELO_CLOCK_LOCAL)
            INFO(3, "%s externally Clocked by %s at every %d step", subSysInfo.subSysName, subSysInfo.clockName,
                 int(subSysInfo.clockFactor));
    }
    INFO(3, "Status sample time: %f", LoadStatusST(r));
    return 0;
}

void XeloSubSysRateClose(const char* name, MRateShMem** region, int* handle) {
    if (!region || !*region) return;
    VeSemDestroy(&(*region)->sem);
    munmap(static_cast<void*>(*region), XELO_MRATE_SHMEM_SIZE);
    *region = nullptr;
    if (name && name[0] != '\0') {
        char objName[1100];
        snprintf(objName, sizeof objName, "/%s", name);
        shm_unlink(objName);
    }
    if (handle) {
        if (*handle > 0) close(*handle);
        *handle = -1;
    }
    gMachineNodeCount = 0;
}

int XeloWaitForShMem(MRateShMem** region, int logicalNode) {
    MRateSubsysInfo* slot = XeloMRateSlot(region ? *region : nullptr, logicalNode);
    if (!slot) return -1;
    const bool spinning = Atomic((*region)->qzrMachine).load(std::memory_order_relaxed) != 0;
    std::atomic_ref<int8_t> spin(slot->spin);

    // released already: no clock is read
    if (spinning) {
        int8_t v = spin.load(std::memory_order_acquire);
        if (v >= 1 && spin.compare_exchange_strong(v, int8_t(v - 1), std::memory_order_acquire)) return 0;
    } else if (VeSemTryWait(&slot->sem) == 0) {
        return 0;
    }

    const uint64_t start = PlatNowNs();
    double steps = slot->subSysSampleTime * kStepWaitSteps;
    if (!(steps > 0.0) || steps > 1e6) steps = 0.0;
    uint64_t bound = uint64_t(steps * 1e9);
    const uint64_t least = (XeloTimeoutExt ? kStepWaitDebugS : kStepWaitMinS) * kNsPerSec;
    if (bound < least) bound = least;
    if (spinning) {
        for (uint32_t turn = 1;; ++turn) {
            int8_t v = spin.load(std::memory_order_acquire);
            if (v >= 1 && spin.compare_exchange_weak(v, int8_t(v - 1), std::memory_order_acquire)) return 0;
            if ((turn & 0x3FFu) == 0) {
                if (TestStop()) return 1;
                if (PlatNowNs() - start >= bound) break;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    } else {
        for (;;) {
            const uint64_t at = PlatRealtimeNs() + uint64_t(kPollMs) * kNsPerMs;
            const struct timespec deadline = {time_t(at / kNsPerSec), long(at % kNsPerSec)};
            if (VeSemTimedWait(&slot->sem, &deadline) == 0) return 0;
            if (TestStop()) return 1;
            if (PlatNowNs() - start >= bound) break;
        }
    }
    ERR("XeloWaitForShMem: no step from %.*s within %d s", int(sizeof slot->clockName), slot->clockName,
        int(bound / kNsPerSec));
    XeloSetErrorStatus(31, "XeloWaitForShMem");
    return -1;
}

void TrigSubSys(MRateShMem** region) {
    MRateShMem* r = region ? *region : nullptr;
    if (!r) return;
    const bool spinning = Atomic(r->qzrMachine).load(std::memory_order_relaxed) != 0;
    for (int i = 0; i < gMachineNodeCount; ++i) {
        MRateSubsysInfo* s = &r->slots[gMachineNodes[i] - 1];
        const uint32_t type = s->typeOfClock;
        if (type != XELO_CLOCK_MODEL_LOCAL && type != XELO_CLOCK_LOCAL) continue;
        std::atomic_ref<uint32_t> skip(s->skip);
        uint32_t k = skip.load(std::memory_order_relaxed) + 1;
        if (k >= s->clockFactor) {
            k = 0;
            if (spinning) {
                std::atomic_ref<int8_t> spin(s->spin);
                int8_t v = spin.load(std::memory_order_relaxed);
                while (v < 127 && !spin.compare_exchange_weak(v, int8_t(v + 1), std::memory_order_release)) {
                }
            } else {
                VeSemPost(&s->sem);
            }
        }
        skip.store(k, std::memory_order_relaxed);
    }
}
