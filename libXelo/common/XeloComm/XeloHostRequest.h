// The host link's receive side: the listener the host connects to, and the
// requests it sends, dispatched from the step loop.
#pragma once
#include <cstdint>

// Settings of the receive side, in the order start-up fills them.
struct XeloHostRequestSettings {
    int32_t protocolKind;      // XeloHostRecvType
    int32_t threadLocation;    // 1 own thread, 0 served from the step loop
    int32_t threadPriority;
    int32_t autoRun;           // XeloAutoRunMode: do not wait for the host
    int32_t timeoutExt;
    uint8_t* loopStarted;      // the registry entry's loop-started byte
    uint32_t cpuMhz;
};
extern int32_t XeloHostRecvType;

// Creates the receive side. 0, or an error number.
int XeloHostRequest_Init(const XeloHostRequestSettings* settings);
// The port the receive side listens on.
uint16_t XeloGetHostRequestPort(void);
// Waits for the host's connection (not in auto-run). Non-zero when connected.
int XeloHostRequest_FinishInit(void);
// Hands at most one queued host message to its client's handler. 0, or 11
// when none was queued.
int XeloHostRequest_Handle(int client, int flags);
// A source of host requests that stands in for the host link (tests): called
// by XeloHostRequest_Handle in the step loop's thread; returns what the
// handler would (11 when no request was queued). Null: no requests.
extern int (*XeloHostRequestSource)(void);
// Stops the receive side.
void XeloHostRequest_Close(void);
