// The executive's spine: start-up, shut-down, the failed start-up's message
// dump, QZR mode on and off, the CPU assignment of subsystems, the overrun
// report, the redirection of standard output and the simulation-information
// record.
#pragma once
#include <cstdint>

#include "XeloGlobals.h"  // simIcon

struct SimStruct;
struct SystemControlMemory;
struct XeloRtRegistry;
struct SubsystemEntry;

extern SystemControlMemory* sysMem;
extern XeloRtRegistry* xeloRegistry;
extern SubsystemEntry* xeloEntry;
extern int32_t sendProcPid;
extern int32_t ohciInfoPresent;

// Starts the executive and its services. 0 on success, 1 on failure (the
// caller dumps the queued messages and exits with status 1).
int XeloInit(int argc, char** argv, SimStruct** model, int numberOfSampleTimes, int firstTask, int releaseBuild,
             int osRelease);
// Stops every service in order and reports the final state to the host. 0.
int XeloClose(SimStruct** model);
// Writes the messages queued before the host link was up to "<model>.dump".
void XeloSysLogDump(void);
// Writes to standard error as the program was started with (also once the
// run has redirected it to /dev/null) the first error message printed, after
// a failed start-up or at the end of a run that exits with a non-zero status;
// for a refused command line also which argument and the usage of program;
// then hint, when not null.
void XeloWriteExitError(const char* program, const char* hint);
// Formats a text to standard error as the program was started with.
void XeloTerminalError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The exit status of a run, decided before XeloClose: 0 when the step loop
// was reached and the run was stopped by its host (reset), its stop block or
// a signal; 1 when modelFailed (a block that failed to start or a model error
// after the run), when the loop was never reached, when the watchdog's death
// stopped it, or when it ended on an error status.
int XeloRunExitStatus(int modelFailed);

// QZR mode: announce (mask 0) or mask the interrupt controllers (mask 1). 0.
int DisableInterrupts(int mask);
// Leaves QZR mode. 0 when it did, 1 when masking was not in force.
int EnableInterrupts(int n);
// Assigns a CPU to every subsystem of this machine, indexed by rank.
void VeGetSsToCpuAssignment(int32_t* cpuMap);
// The CPU (0 to 31, below XeloNumCpus when that is 1 to 32) a task thread of
// model task task runs on when its subsystem is assigned CPU cpu: cpu moved
// on by the task's distance from the base rate (FIRST_TID), round the CPUs.
int XeloTaskCpu(int cpu, int task);
// The overrun report at close.
void PrintOverrunMsg(void);
// Keeps standard output or reopens standard output, error and input on /dev/null.
void XeloEnableDisablePrintf(int releaseBuild);
// Allocates (release 0) or frees (release non-zero) the simulation-information tables.
void SetSimIconMemory(int subsystemCount, int release);

