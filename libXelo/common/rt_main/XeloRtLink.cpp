// The per-step exchange of the subsystem link. Until the link lands no link
// is registered (every rig model runs alone), so there is nothing to send or
// receive.
#include "XeloRtLink.h"

void XeloMultiSend(RtShMem*) {}
void XeloSendStatus(RtShMem*, const int32_t*) {}
void XeloMultiReceive(RtShMem*, int) {}
int XeloInitMultiRecvLists(RtShMem*) { return 0; }
int XeloSendRt(RtShMem*, int) { return 0; }
int XeloRecvRt(RtShMem*, int) { return 0; }
