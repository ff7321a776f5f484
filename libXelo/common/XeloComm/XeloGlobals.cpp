// Definitions of the executive's process-wide state and of the error-status
// convention shared by every part of the target program.
#include "XeloGlobals.h"

#include <cstdio>
#include <cstring>

#include "XeloPrint.h"
#include "plat/clock.h"

// Gives the shared variables their values before start-up and implements two latches on top of
// them. The stop flag goes from 0 to 1 through XeloSetStop, and XeloSleepUnlessStopped polls it
// through TestStop so that a waiting thread notices a stop early. The error status leaves 0
// through XeloSetErrorStatus, which keeps the first non-zero code and reads the step counter for
// its message.
char* MODEL_NAME = nullptr;
char originalModelName[1024];
char originalModelPath[1024];
SimStruct* pModelSimStruct = nullptr;
void* ModelBaseIOPtr = nullptr;
double subSysSampleTime = 0.0;

double calcStep = 0.0;
double initialCalcStep = 0.0;
int32_t XeloLogicalNode = 0;
uint16_t XeloInstanceId = 0;
int32_t XeloMaster = 0;
int32_t XeloSimulationMode = 0;
int32_t XeloSyncOS = 0;
int32_t argXeloSimMode = 0;
int32_t bFromModelExec = 0;

int32_t nbSubSys = 1;
int32_t logNodeMax = 0;

uint32_t cpuType = 0;
uint32_t cpuSpeedHz = 0;
uint32_t cpuSpeedMhz = 0;
int32_t XeloNumCpus = 1;
SimIcon simIcon;
int32_t assignedCpuMap[XELO_MAX_NODES];

int32_t NUMST = 1;
int32_t FIRST_TID = -1;
double* sampleTimeInterval = nullptr;
int16_t XeloMultiTaskingMode = 0;
int16_t XeloMultiThreadMode = 0;
pthread_t baseRatePid;
pthread_t fireWirePid;
int32_t desiredPrio = 10;
int32_t desiredAlgo = 0;

std::atomic<int32_t> XeloExecState{XELO_STATE_PAUSED};
int32_t XeloSwitchState = 0;
SubsysStatus StatusLocal;
SubsysStatus StatusRequest;
SubsysStatus StatusAcqSync;
int32_t previousState[XELO_MAX_NODES];

XeloGlobalFlags GBLbuf;
// A signal handler may interrupt a thread in the middle of an access, so an atomic built on a lock
// could deadlock there.
static_assert(std::atomic<int16_t>::is_always_lock_free, "the stop flag is set from signal handlers");

// The release store pairs with the acquire load in TestStop: a thread that sees 1 also sees what
// was written before the stop.
void XeloSetStop(void) { GBLbuf.stop.store(1, std::memory_order_release); }
int TestStop(void) { return GBLbuf.stop.load(std::memory_order_acquire); }

int XeloSleepUnlessStopped(uint32_t ms) {
    constexpr uint64_t kSliceNs = 20u * 1000000u;
    // Widening ms first keeps the product in 64 bits; in 32 bits it would wrap from 4295 ms on.
    const uint64_t end = PlatNowNs() + uint64_t(ms) * 1000000u;
    for (;;) {
        // Tested before the deadline, so a stop already set gives 1 even when ms is 0.
        if (TestStop()) return 1;
        const uint64_t now = PlatNowNs();
        if (now >= end) return 0;
        // The last slice is cut to the time left: 50 ms sleeps as about 20, 20 and 10, and a stop
        // waits for one slice at most.
        PlatSleepNs(end - now < kSliceNs ? end - now : kSliceNs);
    }
}

std::atomic<pid_t> pidChildDied{0};
std::atomic<int32_t> baseSig{0};
std::atomic<int32_t> subSig{0};

double XeloCalculationStep = 0.0;
int32_t XeloCalculationStep_us = 0;
XeloStepDouble* XeloActualStep = nullptr;
int32_t XeloStatusDecimation = 1;
int32_t XeloCommrtPollingMode = 0;
int32_t XeloLocalQzrMode = 0;
int32_t XeloQzrMode = 0;

int32_t XeloDisableInt = 0;
std::atomic<int32_t> XeloIntDisabled{0};
int32_t QzrInitDone = 0;
int32_t XeloQzrState = 0;
uint8_t savePIC1 = 0;
uint8_t savePIC2 = 0;

int32_t XeloStopOnOverrun = -1;
int32_t XeloNbOverrun = 0;
std::atomic<int64_t> XeloNbStepsLost{0};
double XeloLastOverrunStep = -1.0;
OverrunRecord* Overrun = nullptr;
int32_t XeloOverrunCapacity = 0;

int32_t XeloTimeoutExt = 0;
uint8_t XeloAutoRunMode = 0;
int32_t XeloAutoStart = 0;
int32_t callAcq = 1;
int32_t snapshotEnabled = 1;
int32_t G_MONITORING_ON = 0;
int32_t timing_outp = 0;
int32_t cacheInitLoop = 0;
int32_t TCPIP_time = 0;
int32_t TCPIP_ready = 0;
int32_t hiPrioSimulation = 0;
int32_t XeloMessagePrecisionFactor = 0;
int32_t displayPrintfEnabled = 1;
int32_t sendStateFirst = 0;

std::atomic<int32_t> XeloErrorStatus{0};
char XeloSourceError[128];

int XeloSetErrorStatus(int32_t code, const char* source) {
    int32_t expected = 0;
    // The exchange succeeds only from 0, so of several threads failing at once one stores its code
    // and the others leave the source text alone. A code of 0 would leave the status open to the
    // next caller.
    if (!XeloErrorStatus.compare_exchange_strong(expected, code)) return 0;
    // Text beyond 127 characters is cut, and a null source becomes an empty text.
    snprintf(XeloSourceError, sizeof XeloSourceError, "%s", source ? source : "");
    // A missing counter or a negative step is reported as 0.
    double step = XeloActualStep && *XeloActualStep > 0 ? *XeloActualStep : 0.0;
    XeloPrint("ERROR:    [%.f] ERROR_STATUS\n", step);
    return 1;
}
