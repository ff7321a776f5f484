// The data services that run inside the step: monitoring, probe control,
// acquisition, blobs and snapshots, as start-up and shut-down call them.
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
void XeloMonitoring_Start(int32_t probe);
void XeloMonitoring_Stop(int32_t probe);

// ---- Probe control ----
extern int32_t statusProbe;
extern int32_t probeNbSubsysToWait;

// ---- Acquisition ----
extern void* probeCtrlParam;
int XeloAcq_Init(void** probeCtrl);
void XeloAcq_CloseAll(void);
void XeloAcq_Data(SimStruct* model, int running);

// ---- Blobs ----
extern int32_t statusBlobs;
int XeloBlobs_Initialize(void);
void XeloBlobs_Close(void);

// ---- Snapshots and parameters' status words ----
extern int32_t statusSnapshot;
extern int32_t statusParam;
extern int32_t snapshotPending[2];
extern void* snapshotData;
void XeloSnapshot_FreeData(void);
