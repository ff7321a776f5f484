// The data services that run inside the step, as start-up and shut-down call
// them: monitoring here; probe control, acquisition, blobs and snapshots have
// their own headers, included below.
#pragma once
#include <cstdint>

struct SimStruct;

// ---- Monitoring ----
extern int32_t mon_compute_id;
extern int32_t mon_logger;
extern int32_t* pMonLogger;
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
    void* probeCtrl;
};
int XeloMonitoring_InitLogger(XeloMonLoggerSetup* setup);
int XeloMonitoring_InitAnalyzer(int32_t* logger);
int XeloMonitoring_RegisterInternalProbes(void);
int XeloMonitoring_InitController(int32_t* logger);
void XeloMonitoring_CloseLogger(void);
// Stamp a probe's start or stop with the time-stamp counter.
void XeloMonitoring_LogStart(int32_t probe);
void XeloMonitoring_LogStop(int32_t probe);
// Starts the logger before the first pass. 0, or non-zero when the nodes' values
// cannot be synchronised.
int XeloMonitoring_StartLogger(void);
// Closes one monitoring cycle at the top of a running pass (after the wait):
// timer says whether a timer stamped the sync handler.
void XeloMonitoring_CloseCycle(int timer);
// Finishes the controller's and the logger's set-up once the model started:
// 0, or non-zero when it fails (placeholders: 0).
struct XeloMonCtrlInit {
    int32_t pending;
};
extern XeloMonCtrlInit mon_ctrl_init;
int XeloMonitoring_FinishCtrlInit(XeloMonCtrlInit* init);
int XeloMonitoring_FinishLoggerInit(XeloMonCtrlInit* init);
// The sync handler's start stamp (written by the timer's handler or polling wait).
extern uint64_t mon_sync_hdl_start;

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
// Stores a value in a probe's start slot ("Number of Overruns" carries the step).
void XeloMonitoring_SetStartValue(int32_t probe, double value);
// Clears a probe's start and stop stamps.
void XeloMonitoring_Clear(int32_t probe);

// The monitoring values vector (two doubles per probe: its start stamp and
// its duration), the base of group 25's dynamic signals; null without
// monitoring (placeholder: null).
double* XeloMonitoring_Values(void);

// ---- Probe control and acquisition ----
#include "XeloAcquisition.h"
#include "XeloSync.h"

#include "XeloParameters.h"
#include "XeloRtBlobs.h"
#include "XeloRtSnapshot.h"
