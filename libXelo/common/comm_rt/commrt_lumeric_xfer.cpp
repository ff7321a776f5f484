// Lumeric transport, per step: the connections' preparation, the send into
// a port's window and the receive out of the board's DMA ring.
#include "commrt_lumeric.h"

double prevActualStep = 0.0;
int32_t g_timeoutrecv = 0;

// Not yet available: every preparation fails.
int CommRtRecvPrepLumeric(int, void**, CommRtXferFunc*) { return 22; }
int CommRtSendPrepLumeric(int, void**, CommRtXferFunc*) { return 22; }
int CommRtBufPrepLumeric(void*, CommRtBlkList*, int, void**, void**) { return 12; }
int CommRtRecvLumeric(void*, void*, void*) { return 5; }
int CommRtSendLumeric(void*, void*, void*) { return 5; }
