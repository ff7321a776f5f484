// The host link's send side and the target-request engine: frames to the
// host and to files, emptied from the request lists.
#pragma once
#include <cstdint>

struct RtShMem;

// Settings of the send side, in the order start-up fills them.
struct XeloTargetRequestSettings {
    void* sysMem;
    RtShMem* memRT;
    uint16_t* sendPort;        // the registry entry's send-port word
    uint8_t* companion;        // the registry entry's companion byte
    int32_t protocolKind;      // XeloHostSendType
    int32_t hostThread;        // 1 send thread, 0 the calling thread
    int32_t fileThread;        // 1 send thread, 0 the calling thread
    int32_t threadPriority;
    int32_t autoRun;
    int32_t timeoutExt;
    uint32_t cpuMhz;
    RtShMem* memRT2;
};
extern int32_t XeloHostSendType;

// Creates the send side. 0, or an error number.
int XeloTargetRequest_Init(const XeloTargetRequestSettings* settings);
// Waits for the host's send connection (not in auto-run) and lets the engine
// pump. Non-zero when connected.
int XeloTargetRequest_FinishInit(void);
// Runs the engine once for client (-1: every client). 0 done, 3 nothing to
// do, 11 nothing pending yet, 16 busy (the send side holds entries), or an
// error number.
int XeloTargetRequest_Handle(int client, int flags);
// Stops the send side.
void XeloTargetRequest_Close(void);
