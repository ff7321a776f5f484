// The UDP transport (kind 5) between subsystems on different machines.
// Not built yet: its set-up fails with a clear error.
#include "CommRt.h"
#include "XeloGlobals.h"
#include "XeloPrint.h"

#define TAG_FILE "commrt_udp"

int CommRtInitUdp(XferList*, XferList*, uint16_t* udpPortOut) {
    if (udpPortOut) *udpPortOut = 0;
    XELO_ERR("CommRtInit: the UDP transport is not available in this build");
    XeloSetErrorStatus(10, "CommRtInitUdp");
    return 5;
}
void CommRtUdpSetNodeAddresses(const void*) {}
int CommRtRecvPrepUdp(int, void**, CommRtXferFunc*) { return 22; }
int CommRtSendPrepUdp(int, void**, CommRtXferFunc*) { return 22; }
int CommRtBufPrepUdp(void*, CommRtBlkList*, int, void**, void**) { return 7; }
int CommRtRecvUdp(void*, void*, void*) { return 5; }
int CommRtSendUdp(void*, void*, void*) { return 5; }
void CommRtCloseUdp(void) {}
