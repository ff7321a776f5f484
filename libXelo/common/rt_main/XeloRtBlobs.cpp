// The blob service. Placeholder until the service lands: no buffer, every
// request refused.
#include "XeloRtBlobs.h"

int32_t statusBlobs = 0;
uint8_t* pXeloRecvBlobsData = nullptr;

int XeloBlobs_Initialize(void) { return 0; }
int XeloBlobs_MemInit(void) { return 0; }
int XeloBlobs_Close(void) { return 0; }
int XeloBlobs_Recv(void*, const uint8_t*, int32_t) { return -1; }
int XeloBlobs_Hanlde(void) { return 2; }
