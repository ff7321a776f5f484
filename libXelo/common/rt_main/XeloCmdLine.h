// The target program's command line and the environment switches that
// start-up reads: the six arguments, the simulation-mode mapping and every
// start-up variable, with the comparison each one takes.
#pragma once
#include <cstdint>

// Parses the six arguments into the executive's globals (calcStep,
// XeloLogicalNode, XeloInstanceId, XeloMaster, the simulation mode). Prints
// "Invalid number of arguments received" or "Invalid argument" as an error
// and returns 1 on the first failure; 0 when all are valid.
int XeloParseCommandLine(int argc, char** argv);
// Why the last XeloParseCommandLine refused its command line: which argument,
// what it held and what it takes (or how many were given); null when it
// accepted the line or was not called.
const char* XeloCmdLineProblem(void);
// The one-line usage of the target program named program (a path or a name).
const char* XeloCmdLineUsage(const char* program);

// Maps the given simulation mode to XeloSimulationMode / XeloSyncOS and
// prints the notes of mode 3.
void XeloMapSimulationMode(int32_t given);

// Helpers of the variables' comparisons (also used by the tests).
// Value of name when it equals text exactly (case included).
int XeloEnvIs(const char* name, const char* text);
// Value of name when it equals text in any case.
int XeloEnvIsAnyCase(const char* name, const char* text);
// atoi of the variable; dflt when it is unset.
int XeloEnvInt(const char* name, int dflt);
// 1 when the blank-separated list holds model (any case, as a whole name).
int XeloNameInList(const char* list, const char* model);

// The start-up reads, each at its step of start-up.
void XeloReadDisableInt(void);       // DISABLE_INT -> XeloDisableInt
void XeloReadTimeoutExt(void);       // XELO_DEBUG -> XeloTimeoutExt
int XeloReadDebugMainProc(void);     // DEBUG_MAIN_PROC
void XeloReadAutoRun(void);          // XeLoAuToRuN -> XeloAutoRunMode, XeloAutoStart
void XeloReadCacheInitLoop(void);    // CACHE_INIT_LOOP -> cacheInitLoop
int16_t XeloReadCommRt(void);        // COMM_RT -> transport kind 5, 8 or 6
void XeloReadMonitoring(void);       // MONITORING, MONITORING_BLOCK -> G_MONITORING_ON
int XeloThreadFlag(const char* name);  // RECV_FROM_HOST etc.: 0 for "main_thread" (any case), else 1
void XeloReadSnapshot(void);         // SNAPSHOT -> snapshotEnabled
void XeloReadTcpip(void);            // TCPIP_DELAY, TCPIP_PERIOD
int XeloReadMaxOverruns(void);       // MAX_OVERRUNS -> XeloStopOnOverrun and the log; 0, or 1 out of memory
void XeloReadTimingOutp(void);       // TIMING_OUTP -> timing_outp
void XeloReadNoAcq(void);            // NO_ACQ -> callAcq
void XeloReadHighPrio(void);         // HIGH_PRIO -> hiPrioSimulation
void XeloSetMessagePrecisionFactor(void);  // MSG_PRECISION_FACTOR

// The largest MAX_OVERRUNS honoured: the log holds twice that many records.
enum { XELO_MAX_OVERRUNS_CAP = 1000000 };
