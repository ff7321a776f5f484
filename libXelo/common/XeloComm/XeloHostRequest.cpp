// The host link's receive side. Until the host link lands there is no
// listener: start-up goes on as in auto-run, with no host connected, and
// requests come only from an installed source.
#include "XeloHostRequest.h"

int32_t XeloHostRecvType = 1;

int XeloHostRequest_Init(const XeloHostRequestSettings*) { return 0; }
uint16_t XeloGetHostRequestPort(void) { return 0; }
int XeloHostRequest_FinishInit(void) { return 1; }
int (*XeloHostRequestSource)(void) = nullptr;

int XeloHostRequest_Handle(int, int) { return XeloHostRequestSource ? XeloHostRequestSource() : 11; }
void XeloHostRequest_Close(void) {}
