// Execution monitoring: numbered probes that code all over the program
// brackets its work with (a start and a stop time-stamp each), the logger
// record that holds them, the time origin the subsystems of one machine share,
// and the once-per-step analysis that turns the stamps into durations in
// microseconds for acquisition group 25.
#pragma once
#include <cstddef>
#include <cstdint>

#include "XeloAcquisition.h"
#include "XeloGlobals.h"

extern int32_t mon_compute_id;  // the probe rt_OneStep brackets the model with (12)
extern int32_t mon_logger;      // G_MONITORING_ON at start-up; its address is the logger handle
extern int32_t* pMonLogger;     // &mon_logger while monitoring is on, else null

enum {
    XELO_MON_INTERNAL_PROBES = 18,
    XELO_MON_NAME_SIZE = 256,  // a probe name and its NUL
    XELO_MON_SYNC_SIZE = 16,
    XELO_MON_CARD_WAIT_MS = 1000,  // the bound on the card counter's first 1000 counts
};

// The internal probes' ids.
enum XeloMonitoringProbe : int32_t {
    MON_SYNC_HANDLER_JITTER = 0,
    MON_SYNCHRONIZED_IOS = 1,
    MON_STATUS_UPDATE = 2,
    MON_DATA_ACQUISITION = 3,
    MON_PARAMETER_UPDATE = 4,
    MON_SNAPSHOT_TAKING = 5,
    MON_SIGNALS_CHANGE = 6,
    MON_USER_BLOBS = 7,
    MON_SEND_STATUS = 8,
    MON_MULTI_RECEIVE = 9,
    MON_HANDLE_TARGET_REQUESTS = 10,
    MON_HANDLE_HOST_REQUESTS = 11,
    MON_COMPUTATION_TIME = 12,
    MON_EXECUTION_CYCLE = 13,
    MON_TOTAL_STEP_SIZE = 14,
    MON_REAL_STEP_SIZE = 15,
    MON_IDLE = 16,
    MON_NUMBER_OF_OVERRUNS = 17,
};

// The time origin the boss of a machine publishes to the other subsystems on
// it (shared memory "/VE_MONIT_<original model name>_0", little-endian).
#pragma pack(push, 1)
struct MonitoringSyncMemory {
    uint64_t origin;   // the boss's time-stamp counter at the origin
    int32_t cpuMhz;
    uint8_t unused[4];
};
#pragma pack(pop)
static_assert(sizeof(MonitoringSyncMemory) == XELO_MON_SYNC_SIZE, "MonitoringSyncMemory is 16 bytes");
static_assert(offsetof(MonitoringSyncMemory, origin) == 0 && offsetof(MonitoringSyncMemory, cpuMhz) == 8,
              "MonitoringSyncMemory offsets");

// The logger of this process (private to it).
//
// The monitoring values vector (values, 2 x probeCount doubles) is what group
// 25's dynamic signal ids index: value 2i is probe i's duration in
// microseconds, value 2i + 1 its start time on the machine's shared time
// scale in microseconds (set for "Idle" only, 0 for every other probe).
// Probe 17's duration is the overrun count.
struct MonLoggerRecord {
    uint8_t enabled;
    uint64_t origin;           // time-stamp counter at the time origin
    uint64_t startOffsetUs;    // where the origin lies on the shared time scale
    int32_t commProbes;        // peer send and receive probes registered
    uint64_t analysisCount;
    int32_t probeCount;
    int32_t cpuMhz;
    double* stamps;            // per probe a start and a stop stamp (written by the probes)
    int32_t stampBytes;        // probeCount x 16
    char (*names)[XELO_MON_NAME_SIZE];
    char* concatNames;         // every name with its NUL
    int32_t concatLength;
    int32_t* registrationValues;
    int32_t lastOverruns;
    double* values;            // the monitoring values vector (see above)
    double* analysisStamps;    // the stamps as the step closed them (probeCount x 2)
    void* probeCtrlArea;       // the acquisition's pending parameters that probe control writes
    uint8_t* probeEnabled;     // per probe: group 25's list names it
    uint16_t* sendProbes;      // per logical node: its "Send_RT to" id, 0xFFFF for none
    uint16_t* recvProbes;      // per logical node: its "Recv_RT from" id
    int32_t peerTableSize;
};

// The logger's set-up, as start-up gives it.
struct XeloMonLoggerSetup {
    int32_t* logger;
    int32_t boss;
    int32_t subsysOnMachine;
    int32_t nbSubSys;
    uint32_t cpuMhz;
    int32_t logicalNode;
    int32_t master;
    int32_t timeoutExt;
    const char* baseModelName;
};

// The logger record (null until XeloMonitoring_InitLogger).
MonLoggerRecord* XeloMonitoring_GetLogger(void);
// Records the set-up; the boss of one of several machines finds the KVT-XP
// card (the first PCI card of type 1), reserves counters 1 to 3 of its first
// chip and programs them. 0; 2 the card is needed but absent (monitoring
// stays on, unsynchronised); 16 a counter already reserved or no memory to
// reserve it; 22 no logger.
int XeloMonitoring_InitLogger(XeloMonLoggerSetup* setup);
// Registers a probe: its id; -1 monitoring off or the name already
// registered; -2 empty name; -3 registration closed or no memory; -4 a name of
// 256 characters or more.
int XeloMonitoring_Register(const char* name, int32_t value);
// Registers the 18 internal probes and the peer pairs. 0; -1 not
// initialised; -2/-3 an internal probe did not get its id; -4 no memory.
int XeloMonitoring_RegisterInternalProbes(void);
// Allocates the stamp tables and the values vector, hands the monitoring
// group's description to acquisition group 25 and closes registration. 0,
// -1 no memory, or the acquisition's error.
int XeloMonitoring_FinishLoggerInit(AcqGroupParams* description);
// Fixes the time origin and the CPU speed before the first pass (with the
// card: against its counter, from the calling thread, which then reads it).
// 0; 7 the machine's time-origin memory already exists; 11 timed out waiting
// for the boss's, or the card's counter did not advance within
// XELO_MON_CARD_WAIT_MS (monitoring is then off); 12 the memory cannot be
// created.
int XeloMonitoring_StartLogger(void);
// The id of a registered name; 0xFFFF when absent or monitoring is off.
int32_t XeloMonitoring_GetProbeId(const char* name);
// Stamps a probe's start (edge 0) or stop (edge 1) with the time-stamp
// counter, or stores value in its start slot, once the logger is set up and
// while monitoring is on (the calls below ask G_MONITORING_ON first).
void XeloMonitoring_StampNow(int32_t probe, int edge);
void XeloMonitoring_StoreStart(int32_t probe, double value);
// Stamp a probe's start or stop with the time-stamp counter. While
// monitoring is off they cost no clock read and no call; before the logger
// is set up they do nothing.
inline void XeloMonitoring_LogStart(int32_t probe) {
    if (G_MONITORING_ON) XeloMonitoring_StampNow(probe, 0);
}
inline void XeloMonitoring_LogStop(int32_t probe) {
    if (G_MONITORING_ON) XeloMonitoring_StampNow(probe, 1);
}
// Stores a value in a probe's start slot ("Number of Overruns" carries the
// step); no call while monitoring is off.
inline void XeloMonitoring_SetStartValue(int32_t probe, double value) {
    if (G_MONITORING_ON) XeloMonitoring_StoreStart(probe, value);
}
// Clears a probe's start and stop stamps.
void XeloMonitoring_Clear(int32_t probe);
uint64_t XeloMonitoring_ReadCpuClock(void);
// The card's shared time scale (counter 2, latched); 0 without the card.
uint32_t XeloMonitoring_ReadCounter(void);
// Unmaps and removes the time-origin memory and frees every table.
void XeloMonitoring_CloseLogger(void);
// A diagnostic of the time-stamp and counter reads (no caller).
void MON_LOG_TEST(void);
// The monitoring values vector (see MonLoggerRecord); null without monitoring.
double* XeloMonitoring_Values(void);

// ---- Analysis ----
// Remembers the logger. 0.
int XeloMonitoring_InitAnalyzer(int32_t* logger);
// Turns the closed step's stamps into the values vector. 0, or -1 without a
// logger, its stamps or its values.
int XeloMonitoring_Analyze(int32_t* logger);
// Closes one monitoring cycle at the top of a running pass (after the wait):
// timer says whether a timer stamped the sync handler.
void XeloMonitoring_CloseCycle(int timer);
// The sync handler's start stamp (written by the timer's handler or polling wait).
extern uint64_t mon_sync_hdl_start;
