// The subsystem's real-time shared memory "RT_<model>_<pid>": the step
// counter, the step in force, the default transport kind and the words the
// watchdog program reads.
#pragma once
#include <cstdint>
#include <sys/types.h>

struct RtShMem {
    double stepCounter;     // behind XeloActualStep
    double currentStep;     // step in force, seconds
    int16_t defaultCommType;
    uint8_t ready;          // readiness byte after the transport kind
    uint8_t pad;
    int32_t watchdogPid;
    int32_t heartbeat;      // set to 1 by every loop pass; the watchdog clears it
    int32_t stopWord;       // set when the step loop has ended
    int32_t exchangePending;
    int32_t externalSync;   // set by a synchronisation block outside this subsystem
    int32_t nbSendLinks;    // registered send links
    int32_t nbRecvLinks;    // registered receive links
    int32_t statusSendList[24];  // nodes whose status link this subsystem sends, 0-ended
    int32_t statusPeerList[24];  // status peers, 0-ended
};

extern RtShMem* memRT;

// Creates the memory (and starts the watchdog). No result: failures set the
// error status.
void RT_Init(const char* name, RtShMem** mem, int* handle);
// Stops the watchdog and removes the memory.
void RT_Stop(RtShMem** mem, int* handle);
// Reports the process ids and host-link ports to the controller at address
// ("host:port"); nothing in auto-run. 0, or an error number.
int SendPidPorts(pid_t pid, pid_t companion, int32_t loader, uint16_t* recvPort, uint16_t* sendPort,
                 const char* address);
