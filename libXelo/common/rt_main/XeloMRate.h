// The multi-rate region "MRATE_<base>_<instance>" that the subsystems of one
// machine share, created and removed by the machine's boss: the rate records
// of the model's subsystems, the clocking plan computed from them, and the
// per-step trigger through which a clock releases the subsystems it paces.
#pragma once
#include <cstddef>
#include <cstdint>

#include "XeloGlobals.h"
#include "plat/sem.h"

struct ExtraInfoBlock;

// ---- Layouts (little-endian; 4-byte packing gives the offsets of the shared layout) ----
#pragma pack(push, 4)
// One link of a rate record: the peer's logical node and the link's period.
struct MRateLink {
    uint32_t node;
    double period;  // seconds; 0 for a status link
};

// The rate record of one subsystem, 828 bytes: the slot of the region and the
// data of the rate block exchanged through the controller.
struct MRateSubsysInfo {
    uint32_t numCpus;             // XeloNumCpus
    uint32_t logicalNode;
    uint32_t numSubsysOnMachine;  // NumSubsysAssignedToSamePhysNode
    uint32_t machineAddress;      // GetBinIpAddrFromLogNode, network order
    uint8_t machineDone;          // working mark of the plan (machine handled); 0 when sent
    uint8_t IO;                   // has execute-I/O callbacks
    uint8_t machineIO;            // some subsystem of the machine has IO; 0 when sent
    uint8_t unused19;
    double subSysSampleTime;      // seconds
    uint8_t VeSyncHard;           // has a wait-for-timer callback
    uint8_t unused29[3];
    uint32_t qzr;                 // runs in QZR mode
    uint32_t machineQzr;          // some subsystem of its machine runs in QZR mode; 0 when sent
    MRateLink recvLinks[XELO_MAX_NODES];
    MRateLink sendLinks[XELO_MAX_NODES];
    uint32_t numRecvLinks;
    uint32_t numSendLinks;
    uint8_t XeloWaitTimerQZR;     // waits for its timer in QZR mode
    uint8_t localClockSynced;     // the machine's local clock is synchronised by communication; 0 when sent
    uint8_t unused602[2];
    uint32_t typeOfClock;         // 1 when sent; 1 to 6 after the plan
    uint32_t clockFactor;         // steps of the clock per step of this one; 1 when sent
    uint32_t skip;                // trigger counter (written by the clock only)
    char clockName[100];          // name of the clocking subsystem; empty when sent
    char subSysName[100];         // name of this subsystem
    VeSem sem;                    // released by the clock (initial value 0)
    int8_t spin;                  // released by the clock in QZR mode (atomic)
    uint8_t unused825[3];
};

// Slot 0 of the region belongs to no subsystem (logical nodes start at 1):
// the boss keeps there the word that names the region's creator, so that a
// region left by a crashed run is told from the one of this run.
struct MRateCreator {
    uint32_t magic;         // XELO_MRATE_MAGIC once the boss has set the region up (written last)
    uint32_t creatorPid;    // process id of the boss that created it
    uint32_t bossNode;      // logical node of that boss
    uint32_t instanceId;    // XeloInstanceId of that run
    uint64_t generation;    // wall-clock nanoseconds of the creation
    uint8_t unused[804];
};

// The multi-rate region, 19080 bytes.
struct MRateShMem {
    uint32_t arrivals1;   // arrivals at the first rendezvous (under sem)
    uint32_t arrivals2;   // arrivals at the second rendezvous (under sem)
    uint32_t qzrMachine;  // some subsystem of this machine runs in QZR mode: triggers spin
    uint32_t qzrModel;    // some subsystem of the model runs in QZR mode
    uint32_t NeedSync;    // a subsystem of this machine is triggered by the one that wrote it last
    double StatusST;      // the status sample time, seconds
    MRateCreator creator;                       // slot 0
    MRateSubsysInfo slots[XELO_MAX_NODES - 1];  // slots of logical nodes 1 to 22
    VeSem sem;            // guards the arrival counts (initial value 1)
};
#pragma pack(pop)

static_assert(sizeof(MRateLink) == 12 && offsetof(MRateLink, period) == 4);
static_assert(sizeof(MRateSubsysInfo) == 828, "rate record is 828 bytes");
static_assert(offsetof(MRateSubsysInfo, logicalNode) == 4 && offsetof(MRateSubsysInfo, numSubsysOnMachine) == 8);
static_assert(offsetof(MRateSubsysInfo, machineAddress) == 12 && offsetof(MRateSubsysInfo, machineDone) == 16);
static_assert(offsetof(MRateSubsysInfo, IO) == 17 && offsetof(MRateSubsysInfo, machineIO) == 18);
static_assert(offsetof(MRateSubsysInfo, subSysSampleTime) == 20 && offsetof(MRateSubsysInfo, VeSyncHard) == 28);
static_assert(offsetof(MRateSubsysInfo, qzr) == 32 && offsetof(MRateSubsysInfo, machineQzr) == 36);
static_assert(offsetof(MRateSubsysInfo, recvLinks) == 40 && offsetof(MRateSubsysInfo, sendLinks) == 316);
static_assert(offsetof(MRateSubsysInfo, numRecvLinks) == 592 && offsetof(MRateSubsysInfo, numSendLinks) == 596);
static_assert(offsetof(MRateSubsysInfo, XeloWaitTimerQZR) == 600 && offsetof(MRateSubsysInfo, localClockSynced) == 601);
static_assert(offsetof(MRateSubsysInfo, typeOfClock) == 604 && offsetof(MRateSubsysInfo, clockFactor) == 608);
static_assert(offsetof(MRateSubsysInfo, skip) == 612 && offsetof(MRateSubsysInfo, clockName) == 616);
static_assert(offsetof(MRateSubsysInfo, subSysName) == 716 && offsetof(MRateSubsysInfo, sem) == 816);
static_assert(offsetof(MRateSubsysInfo, spin) == 824);
static_assert(sizeof(MRateCreator) == sizeof(MRateSubsysInfo), "the creator word fills slot 0");
static_assert(sizeof(MRateShMem) == 19080, "multi-rate region is 19080 bytes");
static_assert(offsetof(MRateShMem, arrivals2) == 4 && offsetof(MRateShMem, qzrMachine) == 8);
static_assert(offsetof(MRateShMem, qzrModel) == 12 && offsetof(MRateShMem, NeedSync) == 16);
static_assert(offsetof(MRateShMem, StatusST) == 20 && offsetof(MRateShMem, creator) == 28);
static_assert(offsetof(MRateShMem, slots) == 28 + 828, "slot n at 28 + 828 x n");
static_assert(offsetof(MRateShMem, sem) == 19072);

enum : uint32_t { XELO_MRATE_MAGIC = 0x4554524Du };  // "MRTE"
enum { XELO_MRATE_RECORD_SIZE = 828, XELO_MRATE_SHMEM_SIZE = 19080 };

// typeOfClock values.
enum XeloClockType : uint32_t {
    XELO_CLOCK_DATA = 1,         // steps follow the arrival of data (or run free)
    XELO_CLOCK_MODEL_LOCAL = 2,  // triggered by the model's clock on this machine
    XELO_CLOCK_MODEL = 3,        // the model's clock: its own timer
    XELO_CLOCK_LOCAL = 4,        // triggered by its machine's local clock
    XELO_CLOCK_REMOTE = 5,       // a local clock following data from the model clock's machine
    XELO_CLOCK_UNSYNCED = 6,     // a local clock that cannot be synchronised
};

// ---- Process-wide values ----
extern MRateShMem* mrate;          // the region's mapping (null when there is none)
extern char mRateShMemName[256];   // "MRATE_<base>_<instance>", built by the pre-run set-up
extern int mRateHandle;            // the region's descriptor (-1 when there is none)
extern int XeloSyncType;           // this subsystem's type of synchronisation (typeOfClock of its record)
extern MRateSubsysInfo subSysInfo; // this subsystem's rate record after XeloSubSysRateInit
extern int32_t TrigIOAtReception;  // run the time-0 execute-I/O callbacks once the step's data is in
extern int32_t XeloWaitTimerQZR;   // this subsystem waits for its timer in QZR mode

// The controller exchange the set-up uses, filled with SendCommrtExtraInfo;
// a test may point it elsewhere to stand in for the controller.
struct XeloMRateServices {
    int (*exchange)(uint16_t stage, const ExtraInfoBlock* block, uint8_t** reply);
};
extern XeloMRateServices XeloMRateServ;

// Joins (the boss: creates) the region, exchanges the rate records through
// the controller, computes the clocking plan, writes this subsystem's slot
// and meets the machine's other subsystems twice. On success also copies the
// slot into subSysInfo and its typeOfClock into XeloSyncType (1 on failure).
// 0; 5 on a failed rendezvous, exchange or invalid model (or the stop flag);
// 12 when the records cannot be allocated.
int XeloSubSysRateInit(const char* name, MRateShMem** region, int* handle, int logicalNode, double sampleTime,
                       double originalSampleTime, int qzr);
// Destroys the region's semaphore, unmaps it, removes its name (when given)
// and closes the descriptor. The machine's boss only. Never fails.
void XeloSubSysRateClose(const char* name, MRateShMem** region, int* handle);

// The clocking plan over table[0..count-1] (records as received), for the
// record at index self: QZR flags, clock types and factors, the status
// period (StatusST of region, XeloStatusDecimation) and the synchronisation
// by communication. 0, or 5 after the message and error status of an invalid
// model (42), an unsupported clock (35) or a record that cannot be planned.
int XeloMRateClockPlan(MRateSubsysInfo* table, int count, int self, double originalSampleTime, MRateShMem* region);

// Waits for this subsystem's release by its clock (the slot's semaphore, or
// its spin counter with QZR on this machine). 0 when released; 1 when the
// stop flag was set; -1 without a region or slot, or when no release came
// within the larger of 100 of its steps and 10 s (300 s with XELO_DEBUG),
// then with error status 31.
int XeloWaitForShMem(MRateShMem** region, int logicalNode);
// Counts one step of this clock for every subsystem of the model it paces
// (typeOfClock 2 or 4) and releases those whose count reaches clockFactor.
// Nothing without a region.
void TrigSubSys(MRateShMem** region);
// The region's NeedSync word (0 without a region).
int XeloMRateNeedSync(MRateShMem* region);
// The slot of a logical node (1 to 22); null outside that range or without a region.
MRateSubsysInfo* XeloMRateSlot(MRateShMem* region, int logicalNode);
