// The send side and the target-request engine. Until the host link lands
// there is no send side to feed: the engine finds nothing to do and queued
// messages stay in the system-control memory.
#include "XeloTargetRequest.h"

int32_t XeloHostSendType = 1;

int XeloTargetRequest_Init(const XeloTargetRequestSettings*) { return 0; }
int XeloTargetRequest_FinishInit(void) { return 1; }

int XeloTargetRequest_Handle(int client, int flags) {
    (void)client;
    (void)flags;
    return 3;  // nothing to do: no host link yet
}

void XeloTargetRequest_Close(void) {}
