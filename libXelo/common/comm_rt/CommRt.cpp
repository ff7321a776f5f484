// The connection layer. Until the transports land no connection is open, so
// closing has nothing to do.
#include "CommRt.h"

void CommRtClose(RtShMem*) {}
