// Monitoring's logger: probe registration (the 18 internal probes, then a
// send and a receive probe per peer subsystem, then whatever device blocks
// and user code register), the stamps the probes write, and the time origin
// that the subsystems of one machine share through a 16-byte memory the
// machine's boss creates. Registration happens at start-up only; the stamps
// are written from any thread without locks (one slot per probe and edge).
// Across machines the bosses time their origin and CPU speed against counter
// 2 of a KVT-XP card's first chip, which counts microseconds from the moment
// counter 1's toggle is cleared; the wait for its first 1000 counts is bounded
// (XELO_MON_CARD_WAIT_MS) and counts across the counter's wrap.
#include "MonLogger.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plat/clock.h>

#include "Am9513.h"
#include "KVT_List.h"
#include "XeloCommUtil.h"
#include "XeloGlobals.h"
#include "XeloIOUtil.h"
#include "XeloNodeMap.h"
#include "XeloPrint.h"
#include "kvt10plib.h"

#define TAG_FILE "MonLogger"

int32_t mon_compute_id = MON_COMPUTATION_TIME;
int32_t mon_logger = 0;
int32_t* pMonLogger = nullptr;
uint64_t mon_sync_hdl_start = 0;

namespace {

// The logger's settings, from XeloMonitoring_InitLogger.
struct MonLoggerSettings {
    uint8_t boss;
    int32_t subsysOnMachine;
    uint8_t severalMachines;
    uint8_t alone;
    uint8_t single;
    int32_t cpuMhz;
    int32_t logicalNode;
    uint8_t master;
    uint8_t debug;
    char modelName[1024];
    uint32_t cardBase;
    uint8_t closed;
    char shmName[1100];
    MonitoringSyncMemory* shm;
    int shmFd;
};

MonLoggerRecord gLogger;
MonLoggerSettings gSettings;
int32_t* gHandle = nullptr;  // the executive's logger handle (&mon_logger)
bool gInitialised = false;

const char* const kInternal[XELO_MON_INTERNAL_PROBES] = {
    "Sync Handler Jitter", "Synchronized IOs",  "Status Update",  "Data Acquisition",
    "Parameter Update",    "Snapshot Taking",   "Signals Change", "User Blobs",
    "Send Status",         "Multi-Receive",     "Handle target requests", "Handle host requests",
    "Computation time",    "Execution Cycle",   "Total Step Size", "Real Step Size",
    "Idle",                "Number of Overruns"};
const int32_t kInternalValue[XELO_MON_INTERNAL_PROBES] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1};

bool On() { return G_MONITORING_ON && gInitialised && gHandle != nullptr && *gHandle != 0; }

// A probe's start (edge 0) or stop (edge 1) stamp, once the logger's set-up
// finished and while monitoring is on; null otherwise. Asked before the
// clock is read, so that a probe costs no clock read while monitoring is off.
double* Slot(int32_t probe, int edge) {
    if (!On() || gLogger.stamps == nullptr || probe < 0 || probe >= gLogger.probeCount) return nullptr;
    return &gLogger.stamps[2 * probe + edge];
}

void Store(int32_t probe, int edge, double value) {
    if (double* slot = Slot(probe, edge)) std::atomic_ref<double>(*slot).store(value, std::memory_order_relaxed);
}

void PrintStart(const char* how);

// The card's counters: 1 gates 2 through its toggled output, 2 counts F1 up
// from 10 to 65535 (then reloads 10), 3 counts 2's wraps.
constexpr uint16_t kCardMasterMode = 0x00B0;
constexpr uint16_t kCounter1Mode = 0x0B22;
constexpr uint16_t kCounter2Mode = 0xAB2A;
constexpr uint16_t kCounter3Mode = 0x8028;
constexpr uint16_t kCounter2Load = 10;
constexpr uint32_t kCounter2Span = 65536u - kCounter2Load;  // counts from one wrap to the next
constexpr uint16_t kParallelPort = 0x378;
constexpr int kCardPorts = 9;

// Counts of counter 2 from before to now, across its wrap.
uint32_t CardCountsSince(uint32_t before, uint32_t now) {
    return now >= before ? now - before : now + kCounter2Span - before;
}

// The card's part of the set-up, for the boss of one of several machines:
// find it, reserve counters 1 to 3 of its first chip and program them. 0, 2
// no card, 16 a counter taken or no memory to reserve it.
int InitCard(MonLoggerSettings* s) {
    XELO_INFO(4, "Monitoring: using KVT-XP card to synchronize events");
    VeInitIOAccess();
    VeInitPciFunc();
    const uint32_t base = XeloLocateKvtXpPCI(1, 0);
    if (base == 0) {
        VeClosePciFunc();
        s->severalMachines = 0;
        return 2;
    }
    XELO_INFO(3, "Monitoring: KVT-XP card found at address 0x%x", unsigned(base));
    VeInitPortAccess(int32_t(base), kCardPorts);
    VeInitPortAccess(kParallelPort, 1);
    VeClosePciFunc();
    // The counters are reserved before the chip is touched: a taken counter
    // belongs to another user of the card, whose counters a reset would stop.
    const uint16_t b = uint16_t(base);
    for (int8_t counter = 1; counter <= 3; counter++) {
        const int r = Counter9513Used(b, 1, counter);
        if (r == -1) {
            XELO_ERR("Monitoring init: KVT memory allocation error!");
            return 16;
        }
        if (r != 0) {
            XELO_ERR("Monitoring init: counter %d on chip %d is already in use!", int(counter), 1);
            return 16;
        }
    }
    Reset9513(b);
    for (int8_t counter = 1; counter <= 3; counter++) Disarm9513Counter(b, counter);
    Set9513_MMRegister(b, kCardMasterMode);
    Set9513_CMRegister(b, AM9513_MODE_REG + 1, kCounter1Mode);
    Load9513Counter(b, 1, 0);
    SetToggleOutput(b, 1);
    Set9513_CMRegister(b, AM9513_MODE_REG + 2, kCounter2Mode);
    Load9513Counter(b, 2, kCounter2Load);
    LoadAndArm9513Counter(b, 2);
    Set9513_CMRegister(b, AM9513_MODE_REG + 3, kCounter3Mode);
    Load9513Counter(b, 3, 0);
    LoadAndArm9513Counter(b, 3);
    s->cardBase = base;
    return 0;
}

// Starts the card's counters and measures the CPU speed over 1000 of its
// counts. 0, or 11 when the counter does not advance within the bound.
int StartCard(MonLoggerSettings* s) {
    const uint16_t b = uint16_t(s->cardBase);
    VeInitIOAccess();  // the step loop's thread reads the counter from now on
    XeloPrint("\n*** Monitoring: Starting counters ...\n");
    ClearToggleOutput(b, 1);
    XELO_INFO(2, "Monitoring: computing CPU speed ...");
    const uint64_t t0 = ClockCycles();
    const uint32_t c0 = XeloMonitoring_ReadCounter();
    const uint64_t end = PlatNowNs() + uint64_t(XELO_MON_CARD_WAIT_MS) * 1000000u;
    uint32_t last = c0, counted = 0, c1 = c0;
    uint64_t t1 = t0;
    for (;;) {
        c1 = XeloMonitoring_ReadCounter();
        t1 = ClockCycles();
        counted += CardCountsSince(last, c1);
        last = c1;
        if (counted >= 1000) break;
        if (PlatNowNs() >= end) {
            XELO_WARN("Monitoring start: the KVT-XP card's counter does not advance!");
            return 11;
        }
    }
    gLogger.origin = t1;
    gLogger.startOffsetUs = c1;
    gLogger.cpuMhz = int32_t((t1 - t0) * 1000000u / counted / 1000000u);
    PrintStart("computed");
    return 0;
}

void PrintStart(const char* how) {
    XELO_INFO(4, "Monitoring: start time = %d ms, %s CPU speed = %d MHz", int(gLogger.startOffsetUs / 1000), how,
              int(gLogger.cpuMhz));
}

}  // namespace

MonLoggerRecord* XeloMonitoring_GetLogger(void) { return gInitialised ? &gLogger : nullptr; }

int XeloMonitoring_InitLogger(XeloMonLoggerSetup* setup) {
    if (setup == nullptr || setup->logger == nullptr) return 22;
    XeloMonitoring_CloseLogger();
    gHandle = setup->logger;
    MonLoggerSettings* s = &gSettings;
    memset(s, 0, sizeof *s);
    s->shmFd = -1;
    s->boss = setup->boss ? 1 : 0;
    s->subsysOnMachine = setup->subsysOnMachine;
    s->severalMachines = setup->subsysOnMachine != setup->nbSubSys;
    s->alone = setup->subsysOnMachine < 2;
    s->single = setup->nbSubSys < 2;
    s->cpuMhz = int32_t(setup->cpuMhz);
    s->logicalNode = setup->logicalNode;
    s->master = setup->master ? 1 : 0;
    s->debug = setup->timeoutExt ? 1 : 0;
    snprintf(s->modelName, sizeof s->modelName, "%s", setup->baseModelName ? setup->baseModelName : "");
    // a model name too long for the field is cut: every process of the model cuts it alike
    constexpr int kNameRoom = int(sizeof s->shmName) - int(sizeof "/VE_MONIT__0");
    snprintf(s->shmName, sizeof s->shmName, "/%s_%.*s_%d", "VE_MONIT", kNameRoom, s->modelName, 0);
    gLogger.enabled = 1;
    gLogger.cpuMhz = s->cpuMhz;
    gInitialised = true;
    // The boss of one of several machines times the origin against the card.
    if (s->boss && !s->single && s->severalMachines) return InitCard(s);
    return 0;
}

int XeloMonitoring_Register(const char* name, int32_t value) {
    if (!gInitialised || !G_MONITORING_ON || !gLogger.enabled) return -1;
    if (name == nullptr || name[0] == '\0') {
        XELO_ERR("Invalid event name. Event names cannot be NULL or empty!");
        return -2;
    }
    if (gSettings.closed) {
        XELO_ERR("Cannot register event \"%s\". It is too late!", name);
        return -3;
    }
    for (int32_t i = 0; i < gLogger.probeCount; ++i) {
        if (strncmp(gLogger.names[i], name, XELO_MON_NAME_SIZE) == 0) {
            XELO_WARN("Monitoring: event \"%s\" will be registered only once.", name);
            return -1;
        }
    }
    const size_t length = strlen(name) + 1;
    if (length > XELO_MON_NAME_SIZE) {
        XELO_ERR("Even name \"%s\" is too long. Maximum is %d characters", name, int(XELO_MON_NAME_SIZE));
        return -4;
    }
    const int32_t id = gLogger.probeCount;
    auto* names = static_cast<char(*)[XELO_MON_NAME_SIZE]>(realloc(gLogger.names, size_t(id + 1) * XELO_MON_NAME_SIZE));
    if (names) gLogger.names = names;
    char* concat = names ? static_cast<char*>(realloc(gLogger.concatNames, size_t(gLogger.concatLength) + length)) : nullptr;
    if (concat) gLogger.concatNames = concat;
    int32_t* values = concat ? static_cast<int32_t*>(realloc(gLogger.registrationValues, size_t(id + 1) * 4)) : nullptr;
    if (values) gLogger.registrationValues = values;
    if (values == nullptr) {
        XELO_ERR("Memory allocation error while registering event \"%s\"", name);
        return -3;
    }
    memset(names[id], 0, XELO_MON_NAME_SIZE);
    memcpy(names[id], name, length);
    memcpy(concat + gLogger.concatLength, name, length);
    gLogger.concatLength += int32_t(length);
    values[id] = value;
    gLogger.probeCount = id + 1;
    XELO_INFO(id <= MON_NUMBER_OF_OVERRUNS ? 2 : 3, "id %2d given to event \"%s\"", int(id), name);
    return id;
}

int XeloMonitoring_RegisterInternalProbes(void) {
    XELO_INFO(3, "Registering internal probes ...");
    if (!gInitialised || !G_MONITORING_ON || !gLogger.enabled) {
        XELO_ERR("The Monitoring has not been initialized yet!");
        return -1;
    }
    for (int32_t i = 0; i < XELO_MON_INTERNAL_PROBES; ++i) {
        const int id = XeloMonitoring_Register(kInternal[i], kInternalValue[i]);
        if (id != i) {
            XELO_ERR("Please report monitoring internal error 1");
            return id == -3 ? -3 : -2;
        }
    }
    if (gLogger.probeCount != XELO_MON_INTERNAL_PROBES) {
        XELO_ERR("Please report monitoring internal error 1");
        return -2;
    }
    // The peer pairs: every other listed subsystem; the first listed (the
    // master) only when this subsystem is not the master.
    const LogicalNodeList list = GetAllLogicalNodesOfModel();
    int32_t highest = 0;
    for (int i = 0; i < XELO_MAX_NODES && list.node[i] != 0; ++i)
        if (list.node[i] > highest) highest = list.node[i];
    gLogger.peerTableSize = highest + 1;
    gLogger.sendProbes = static_cast<uint16_t*>(malloc(size_t(gLogger.peerTableSize) * 2));
    gLogger.recvProbes = static_cast<uint16_t*>(malloc(size_t(gLogger.peerTableSize) * 2));
    if (gLogger.sendProbes == nullptr || gLogger.recvProbes == nullptr) {
        XELO_ERR("Memory allocation error registering comm_rt events");
        return -4;
    }
    for (int32_t n = 0; n < gLogger.peerTableSize; ++n) gLogger.sendProbes[n] = gLogger.recvProbes[n] = 0xFFFF;
    for (int i = 0; i < XELO_MAX_NODES && list.node[i] != 0; ++i) {
        const int node = list.node[i];
        if (node == gSettings.logicalNode || (i == 0 && gSettings.master)) continue;
        char peer[XELO_MON_NAME_SIZE];
        const char* sub = GetSubSysNameFromLogNode(node);
        snprintf(peer, sizeof peer, "%s", sub ? sub : "");
        char name[XELO_MON_NAME_SIZE + 16];
        snprintf(name, sizeof name, "Send_RT to %s", peer);
        const int send = XeloMonitoring_Register(name, 1);
        snprintf(name, sizeof name, "Recv_RT from %s", peer);
        const int recv = XeloMonitoring_Register(name, 1);
        if (send >= 0) {
            gLogger.sendProbes[node] = uint16_t(send);
            gLogger.commProbes++;
        }
        if (recv >= 0) {
            gLogger.recvProbes[node] = uint16_t(recv);
            gLogger.commProbes++;
        }
    }
    XELO_INFO(3, "Done registering %d internal probes.", int(XELO_MON_INTERNAL_PROBES));
    return 0;
}

int XeloMonitoring_FinishLoggerInit(AcqGroupParams* description) {
    if (!On()) return 0;
    const int32_t P = gLogger.probeCount;
    gLogger.stampBytes = P * 16;
    gLogger.stamps = static_cast<double*>(calloc(size_t(P) * 2, sizeof(double)));
    gLogger.analysisStamps = static_cast<double*>(calloc(size_t(P) * 2, sizeof(double)));
    gLogger.values = static_cast<double*>(calloc(size_t(P) * 2, sizeof(double)));
    gLogger.probeEnabled = static_cast<uint8_t*>(calloc(size_t(P), 1));
    if (!gLogger.stamps || !gLogger.analysisStamps || !gLogger.values || !gLogger.probeEnabled) {
        XELO_ERR("Monitoring: no memory for the tables of %d probes", int(P));
        return -1;
    }
    XELO_INFO(3, "Acq source memory created for monitoring, %d probes, %d signals", int(P), int(2 * P));
    const int r = XeloAcq_MonitoringInit(description);
    if (r != 0) return r;
    gSettings.closed = 1;
    XELO_INFO(3, "Monitoring Logger initialization completed.");
    return 0;
}

int XeloMonitoring_StartLogger(void) {
    if (!On()) return 0;
    MonLoggerSettings* s = &gSettings;
    if (s->boss) {
        if (s->cardBase != 0) {
            if (StartCard(s) != 0) {
                // monitoring off for this run; the model runs on
                G_MONITORING_ON = 0;
                if (gHandle) *gHandle = 0;
                return 11;
            }
        } else {
            gLogger.cpuMhz = s->cpuMhz;
            gLogger.startOffsetUs = 0;
            gLogger.origin = ClockCycles();
            PrintStart("using");
        }
        if (s->alone) return 0;
        const int probe = shm_open(s->shmName, O_RDWR, 0666);
        if (probe >= 0) {
            close(probe);
            XELO_WARN("Monitoring start: synchronization memory already exists!");
            return 7;
        }
        s->shmFd = shm_open(s->shmName, O_CREAT | O_EXCL | O_RDWR, 0666);
        void* m = MAP_FAILED;
        // its space is had before it is mapped (a full /dev/shm is then this error, not a fault)
        if (s->shmFd >= 0 && XeloShMemReserve(s->shmFd, s->shmName, sizeof(MonitoringSyncMemory)) == 0)
            m = mmap(nullptr, sizeof(MonitoringSyncMemory), PROT_READ | PROT_WRITE, MAP_SHARED, s->shmFd, 0);
        if (m == MAP_FAILED) {
            if (s->shmFd >= 0) {
                close(s->shmFd);
                shm_unlink(s->shmName);
                s->shmFd = -1;
            }
            XELO_ERR("Monitoring start: cannot create memory!");
            return 12;
        }
        s->shm = static_cast<MonitoringSyncMemory*>(m);
        s->shm->cpuMhz = gLogger.cpuMhz;
        std::atomic_ref<uint64_t>(s->shm->origin).store(gLogger.origin, std::memory_order_release);
        XELO_INFO(2, "Monitoring shmem created");
        return 0;
    }
    // Not the boss: the boss's origin, once its memory exists.
    XELO_INFO(2, "Monitoring: finding synchronization data from other subsys on this machine ...");
    const int tries = s->debug ? 30000 : 1000;
    for (int i = 0; i < tries && !TestStop(); ++i) {
        const int fd = shm_open(s->shmName, O_RDONLY, 0);
        struct stat st;
        // the boss sizes and fills it right after creating it
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= off_t(sizeof(MonitoringSyncMemory))) {
            void* m = mmap(nullptr, sizeof(MonitoringSyncMemory), PROT_READ, MAP_SHARED, fd, 0);
            const MonitoringSyncMemory* view = static_cast<const MonitoringSyncMemory*>(m);
            if (m != MAP_FAILED &&
                std::atomic_ref<const uint64_t>(view->origin).load(std::memory_order_acquire) != 0) {
                s->shmFd = fd;
                s->shm = static_cast<MonitoringSyncMemory*>(m);
                break;
            }
            if (m != MAP_FAILED) munmap(m, sizeof(MonitoringSyncMemory));
        }
        if (fd >= 0) close(fd);
        PlatSleepMs(10);
    }
    if (s->shm == nullptr) {
        XELO_WARN("Monitoring start: timed out waiting for synchronization data!");
        return 11;
    }
    const uint64_t now = ClockCycles();
    const uint64_t shared = std::atomic_ref<uint64_t>(s->shm->origin).load(std::memory_order_acquire);
    gLogger.origin = now;
    gLogger.cpuMhz = s->shm->cpuMhz;
    gLogger.startOffsetUs = gLogger.cpuMhz > 0 ? (now - shared) / uint64_t(gLogger.cpuMhz) : 0;
    XELO_INFO(2, "Monitoring: synchronization data found.");
    PrintStart("using");
    return 0;
}

int32_t XeloMonitoring_GetProbeId(const char* name) {
    if (!On() || name == nullptr) return 0xFFFF;
    for (int32_t i = 0; i < gLogger.probeCount; ++i)
        if (strcmp(gLogger.names[i], name) == 0) return i;
    return 0xFFFF;
}

void XeloMonitoring_StampNow(int32_t probe, int edge) {
    if (double* slot = Slot(probe, edge))
        std::atomic_ref<double>(*slot).store(double(ClockCycles()), std::memory_order_relaxed);
}
void XeloMonitoring_StoreStart(int32_t probe, double value) { Store(probe, 0, value); }
void XeloMonitoring_Clear(int32_t probe) {
    Store(probe, 0, 0.0);
    Store(probe, 1, 0.0);
}

uint64_t XeloMonitoring_ReadCpuClock(void) { return ClockCycles(); }
uint32_t XeloMonitoring_ReadCounter(void) {
    if (gSettings.cardBase == 0) return 0;
    return Read9513Counter(uint16_t(gSettings.cardBase), 2);
}

double* XeloMonitoring_Values(void) { return On() ? gLogger.values : nullptr; }

void XeloMonitoring_CloseLogger(void) {
    MonLoggerSettings* s = &gSettings;
    if (s->cardBase != 0) {
        const uint16_t b = uint16_t(s->cardBase);
        Reset9513(b);
        for (int8_t counter = 1; counter <= 3; counter++) Disarm9513Counter(b, counter);
        s->cardBase = 0;
    }
    if (s->shm) munmap(s->shm, sizeof(MonitoringSyncMemory));
    if (s->shm || s->shmFd >= 0) shm_unlink(s->shmName);  // every user removes it
    if (s->shmFd >= 0) close(s->shmFd);
    s->shm = nullptr;
    s->shmFd = -1;
    free(gLogger.stamps);
    free(gLogger.analysisStamps);
    free(gLogger.values);
    free(gLogger.names);
    free(gLogger.concatNames);
    free(gLogger.registrationValues);
    free(gLogger.probeEnabled);
    free(gLogger.sendProbes);
    free(gLogger.recvProbes);
    memset(&gLogger, 0, sizeof gLogger);
    s->closed = 0;
    gInitialised = false;
}

void MON_LOG_TEST(void) {
    printf("Cpu speed MHz = %d\n", int(gLogger.cpuMhz));
    for (int i = 0; i < 50; ++i) {
        const uint64_t t0 = ClockCycles();
        const uint32_t c = XeloMonitoring_ReadCounter();
        const uint64_t ticks = ClockCycles() - t0;
        printf("%3d - duree = %d, (%d) (%d)\n", i, int(ticks), gLogger.cpuMhz > 0 ? int(ticks / uint64_t(gLogger.cpuMhz)) : 0,
               int(c));
    }
}
