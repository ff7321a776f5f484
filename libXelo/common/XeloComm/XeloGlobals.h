// The executive's process-wide state: identity, command line, execution
// control, switches from the environment. Every part of the target program
// reads these; start-up (XeloInit) sets them. Flags written by signal
// handlers or read across threads are atomics.
#pragma once
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

struct SimStruct;

enum { XELO_MAX_NODES = 23 };  // entries of every per-node table

// ---- Identity ----
extern char* MODEL_NAME;                 // heap copy of the model's name, freed at close
extern char originalModelName[1024];     // base model name
extern char originalModelPath[1024];     // working directory at start-up
extern SimStruct* pModelSimStruct;
extern void* ModelBaseIOPtr;
extern double subSysSampleTime;

// ---- Command line ----
extern double calcStep;
extern double initialCalcStep;
extern int32_t XeloLogicalNode;
extern uint16_t XeloInstanceId;
extern int32_t XeloMaster;
extern int32_t XeloSimulationMode;
extern int32_t XeloSyncOS;
extern int32_t argXeloSimMode;
extern int32_t bFromModelExec;

// ---- Node map ----
extern int32_t nbSubSys;
extern int32_t logNodeMax;

// ---- Machine ----
extern uint32_t cpuType;
extern uint32_t cpuSpeedHz;
extern uint32_t cpuSpeedMhz;
extern int32_t XeloNumCpus;
extern int32_t assignedCpuMap[XELO_MAX_NODES];

// ---- Model tasking ----
extern int32_t NUMST;
extern int32_t FIRST_TID;
extern double* sampleTimeInterval;
extern int16_t XeloMultiTaskingMode;
extern int16_t XeloMultiThreadMode;
extern pthread_t baseRatePid;
extern pthread_t fireWirePid;
extern int32_t desiredPrio;
extern int32_t desiredAlgo;

// ---- Execution control ----
// Six 32-bit status words exchanged between subsystems.
struct SubsysStatus {
    uint32_t word[6];
};
static_assert(sizeof(SubsysStatus) == 24, "status record is six words");

enum ExecState : int32_t {
    XELO_STATE_STOPPING = 0,
    XELO_STATE_PAUSED = 1,
    XELO_STATE_RUNNING = 3,
    XELO_STATE_SINGLE_STEP = 4,
    XELO_STATE_RESET = 5,
    XELO_STATE_MODEL_STOP = 6,
};

extern std::atomic<int32_t> XeloExecState;
extern int32_t XeloSwitchState;
extern SubsysStatus StatusLocal;
extern SubsysStatus StatusRequest;
extern SubsysStatus StatusAcqSync;
extern int32_t previousState[XELO_MAX_NODES];

// Process flags; word 0 is the stop flag (0 running, 1 stop), set by the
// signal handlers and the step loop. Read it with TestStop().
struct XeloGlobalFlags {
    std::atomic<int16_t> stop;
    int16_t reserved[7];
};
extern XeloGlobalFlags GBLbuf;
void XeloSetStop(void);  // sets the stop flag (async-signal-safe)
int TestStop(void);      // the stop flag
// Sleeps ms on the platform clock in short slices and ends as soon as the
// stop flag is set: 1 when it was set (then or before), else 0.
int XeloSleepUnlessStopped(uint32_t ms);

extern std::atomic<pid_t> pidChildDied;
extern std::atomic<int32_t> baseSig;
extern std::atomic<int32_t> subSig;

// ---- Step ----
extern double XeloCalculationStep;
extern int32_t XeloCalculationStep_us;
// The step counter lies 4-aligned in the real-time memory's layout.
typedef double XeloStepDouble __attribute__((aligned(4)));
extern XeloStepDouble* XeloActualStep;  // the step counter in the real-time memory; null before it exists
extern int32_t XeloStatusDecimation;
extern int32_t XeloCommrtPollingMode;
extern int32_t XeloLocalQzrMode;
extern int32_t XeloQzrMode;  // some subsystem of the model runs in QZR mode: snapshots are refused

// The current step number: 0 before the step counter exists.
static inline double XeloStepNumber(void) { return XeloActualStep ? *XeloActualStep : 0.0; }

// ---- QZR mode ----
extern int32_t XeloDisableInt;
extern std::atomic<int32_t> XeloIntDisabled;
extern int32_t QzrInitDone;
extern int32_t XeloQzrState;
extern uint8_t savePIC1;
extern uint8_t savePIC2;

// ---- Overruns ----
struct OverrunRecord {
    double step;
    int32_t word1;
    int32_t word2;
};
static_assert(sizeof(OverrunRecord) == 16, "overrun record is 16 bytes");
extern int32_t XeloStopOnOverrun;
extern int32_t XeloNbOverrun;  // late steps of the base rate (one each) and sub-rate overruns
// The steps lost to late steps of the base rate: the deadlines between a late
// step's own and the one it ran on, for the whole run (also in the grace after
// a pause, in which no overrun is counted; never while paused).
extern std::atomic<int64_t> XeloNbStepsLost;
static inline long long XeloStepsLostCount(void) { return (long long)XeloNbStepsLost.load(std::memory_order_relaxed); }
extern double XeloLastOverrunStep;
extern OverrunRecord* Overrun;
extern int32_t XeloOverrunCapacity;  // records the log has room for

// ---- Switches from the environment ----
extern int32_t XeloTimeoutExt;
extern uint8_t XeloAutoRunMode;
extern int32_t XeloAutoStart;
extern int32_t callAcq;
extern int32_t snapshotEnabled;
extern int32_t G_MONITORING_ON;
extern int32_t timing_outp;
extern int32_t cacheInitLoop;
extern int32_t TCPIP_time;
extern int32_t TCPIP_ready;
extern int32_t hiPrioSimulation;
extern int32_t XeloMessagePrecisionFactor;
extern int32_t displayPrintfEnabled;
extern int32_t sendStateFirst;

// ---- Error status ----
extern std::atomic<int32_t> XeloErrorStatus;
extern char XeloSourceError[128];
// The error-status convention: the first failure of a run wins. When no
// error status is set, stores code and source and prints the error-status
// line; otherwise changes nothing. Returns 1 when it set the status.
int XeloSetErrorStatus(int32_t code, const char* source);

// The simulation-information record. Nothing in these programs sets its
// enable word, so it stays inactive.
#pragma pack(push, 1)
// Named words of stamps: the cycle-mark time stamp (64-bit time-stamp
// counter, low then high) and the cycle-mark word the OHCI interrupt
// handler sets.
enum { SIMICON_CYCLE_MARK_STAMP_LO = 0, SIMICON_CYCLE_MARK_STAMP_HI = 1, SIMICON_CYCLE_MARK_WORD = 2 };
struct SimIconStep {
    uint8_t cycleMarkPeriod;
    uint32_t stamps[34];
    uint32_t sends;
    uint32_t rtSends;
    uint32_t rtRecvs;
};
struct SimIcon {
    int32_t enable;
    int32_t switches[10];
    int32_t subsystemCount;
    SimIconStep current;
    void* currentTable[9];
    SimIconStep previous;
    void* previousTable[9];
    void* currentBase;
    void* previousBase;
};
#pragma pack(pop)
extern SimIcon simIcon;
